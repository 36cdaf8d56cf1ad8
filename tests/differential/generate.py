# SPDX-License-Identifier: GPL-2.0-or-later
"""Random i386 programs for the differential test, one per (category, seed).

A program is a list of units of assembly (GNU as, AT&T syntax) between a
fixed start, which loads every register and the flags, and a fixed finish,
which stores the registers, the flags and the program's data into the
mapped scratch file. The same text is linked once for Vardek and once for
Linux (layout.ld); only the platform's start-up and exit differ.

The generator keeps every result defined: it tracks which status flags the
processor leaves undefined after each instruction (UNDEFINED_FLAGS below) and
never lets an instruction read them; a destination the processor leaves
undefined is overwritten at once. Only the final flags word is compared under
a mask, the flags still undefined when the program ends.
"""

import dataclasses
import itertools
import random

# Where things are. Both platforms map the scratch file at FILE.
FILE = 0x20000000
FILE_SIZE = 0x4000
DATA_A = FILE  # the file's first page: random bytes, read and written
STACK_LOW, STACK_TOP = FILE + 0x1000, FILE + 0x1C00  # ESP starts at STACK_TOP
DUMP = FILE + 0x2000  # EAX ECX EDX EBX ESP EBP ESI EDI, EFLAGS, then DATA_B
DUMP_FLAGS = DUMP + 32
DUMP_B = DUMP + 0x800
EDGE = FILE + 0x3000  # the last page; the next one is never mapped
DATA_B = 0x08100000  # the program's own data segment
DATA_B_SIZE = 0x800
BODY = 0x08049000  # the common code starts here on both platforms
PLATFORM_EXIT = 0x08070000

CF, PF, AF, ZF, SF, OF = 0x1, 0x4, 0x10, 0x40, 0x80, 0x800
ARITH = CF | PF | AF | ZF | SF | OF
DF = 0x400

# The status flags the processor leaves undefined, by instruction, and why
# they are not compared: the manuals leave them undefined, and processors
# (this host's among them) differ there.
UNDEFINED_FLAGS = {
    "and/or/xor/test": (AF, "AF is undefined after the logical operations"),
    "shift by n != 1": (OF, "OF is defined only for 1-bit shifts and rotates"),
    "shift by n != 0": (AF, "AF is undefined after a shift of a non-zero count"),
    "shl/shr 8/16 by >= width": (CF, "CF is undefined when the count reaches the operand size"),
    "mul/imul": (PF | AF | ZF | SF, "only CF and OF are defined after a multiply"),
    "div/idiv": (ARITH, "every status flag is undefined after a division"),
    "bt/bts/btr/btc": (PF | AF | SF | OF, "only CF is defined; ZF is kept"),
    "bsf/bsr": (CF | PF | AF | SF | OF, "only ZF is defined"),
    "shld/shrd": (AF, "AF is undefined after a double shift"),
    "shld/shrd by n != 1": (AF | OF, "OF is defined only for a 1-bit double shift"),
    "daa/das": (OF, "OF is undefined after a decimal adjust"),
    "aaa/aas": (PF | ZF | SF | OF, "only AF and CF are defined"),
    "aam/aad": (CF | AF | OF, "only SF, ZF and PF are defined"),
}

REG32 = ["eax", "ecx", "edx", "ebx", "esi", "edi", "ebp"]
REG16 = {r: r[1:] for r in REG32}
REG8 = {"eax": ["al", "ah"], "ecx": ["cl", "ch"], "edx": ["dl", "dh"], "ebx": ["bl", "bh"]}
CONDITIONS = ["o", "no", "b", "ae", "e", "ne", "be", "a", "s", "ns", "p", "np", "l", "ge", "le", "g"]
# The flags each condition reads.
CONDITION_READS = {
    "o": OF, "no": OF, "b": CF, "ae": CF, "e": ZF, "ne": ZF, "be": CF | ZF, "a": CF | ZF,
    "s": SF, "ns": SF, "p": PF, "np": PF, "l": SF | OF, "ge": SF | OF,
    "le": ZF | SF | OF, "g": ZF | SF | OF,
}
SUFFIX = {8: "b", 16: "w", 32: "l"}

# The categories: what each adds to the common instructions. A category that
# waits for an open defect is left out of the fixed set (see WAITING).
CATEGORIES = [
    "alu",          # arithmetic, logic, shifts, multiply, divide, bits, BCD
    "flags",        # every flag consumer after every producer
    "addressing",   # every addressing mode, addresses that wrap past 2^32, 16-bit lea
    "partial",      # 8- and 16-bit registers, movzx/movsx, xchg, bswap
    "strings",      # movs/stos/lods/cmps/scas, rep/repe/repne, both directions
    "control",      # calls, returns, jump tables, indirect calls, enter/leave
    "loops",        # every loop shape, faults inside a pass
    "lock",         # lock prefixes on the read-modify-write forms that allow them
    "long-blocks",  # loops whose pass is one straight block of 40-260 groups
    "loopz-ecx0",   # loopz/loopnz reaching ECX 0, the flags after
    "lock-neg",     # lock neg on memory, the flags after
    "cmpxchg8b",    # cmpxchg8b and the flags it keeps
    "lock-refused", # lock where the processor refuses it: invalid opcode
    "faulting",     # what faults at CPL 3: privileged, I/O, int n, int3, into, bound, ud2
    "io",           # in, out, ins, outs at IOPL 0
    "fault-kind",   # ins/outs with an unmapped operand, loads of a kernel selector, iret with NT
    "extensions",   # integer instructions beyond the base set (lzcnt, movbe, BMI, crc32)
    "bmi",          # blsi's CF, bzhi and bextr reaching bit 31
    "fp",           # x87, MMX and SSE: a fault at the instruction (see FP_RULE)
    "mixed",        # the first nine categories together
]

# The categories left out of the fixed set while the defect they show is
# open, with that defect. Empty when every category matches the processor,
# as now.
WAITING = {}

FP_RULE = (
    "Vardek's guest CPU has no floating point: every x87, MMX and SSE instruction "
    "(and fwait) must fault at its own address before it reads or writes anything, "
    "as on a processor with CR0.EM set (fwait included). Natively the host runs "
    "them, so the native run stops at that address instead, and everything the "
    "program did before it is compared."
)

def U(name):  # noqa: N802 (the table's own short name)
    return UNDEFINED_FLAGS[name][0]


INTERESTING = [0, 1, 2, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000,
               0xFFFFFFFF, 0xFFFFFFFE, 0x55555555, 0xAAAAAAAA]


def mask(width):
    return (1 << width) - 1


@dataclasses.dataclass
class Unit:
    """One piece of a program: its text, the flags it reads before defining them
    and its effect on the undefined flags (for shrinking)."""

    lines: list
    needs: int = 0
    # The undefined flags after the unit, as a function of those before:
    # (before & keep) | add.
    keep: int = ARITH
    add: int = 0
    fp: list = dataclasses.field(default_factory=list)  # labels of refused instructions
    functions: list = dataclasses.field(default_factory=list)  # text of its callees
    tables: list = dataclasses.field(default_factory=list)  # text of its tables


@dataclasses.dataclass
class Program:
    name: str
    units: list
    data_b: bytes
    file_init: bytes
    start: list  # the register and flag loads
    copy_data: bool = True  # the finish copies the program's data into the file

    def undefined_at_end(self, selected=None):
        """The flags the processor may leave undefined at the finish."""
        undef = 0
        for i, unit in enumerate(self.units):
            if selected is None or i in selected:
                undef = (undef & unit.keep) | unit.add
        return undef

    def valid(self, selected):
        undef = 0
        for i, unit in enumerate(self.units):
            if i in selected:
                if unit.needs & undef:
                    return False
                undef = (undef & unit.keep) | unit.add
        return True

    def fp_labels(self, selected=None):
        return [label for i, unit in enumerate(self.units)
                if selected is None or i in selected for label in unit.fp]

    def source(self, selected=None):
        """The common part of both executables, as assembly text."""
        out = [".section .body,\"ax\"", ".globl body", "body:"]
        out += ["  " + line for line in self.start]
        for i, unit in enumerate(self.units):
            if selected is None or i in selected:
                out.append(f"# unit {i}")
                out += ["  " + line if not line.endswith(":") else line for line in unit.lines]
        out += ["  jmp finish", "finish:"]
        out += ["  " + line for line in FINISH if self.copy_data or line not in COPY_DATA]
        chosen = [u for i, u in enumerate(self.units) if selected is None or i in selected]
        out += [line if line.endswith(":") else "  " + line for u in chosen for line in u.functions]
        out += [".section .tables,\"a\""] + [line for u in chosen for line in u.tables]
        out += [".section .bdata,\"aw\"", ".globl data_b", "data_b:"]
        for k in range(0, len(self.data_b), 16):
            out.append("  .byte " + ",".join(str(b) for b in self.data_b[k:k + 16]))
        out += [".data", ".balign 16", "  .space 64", "finish_stack:"]
        return "\n".join(out) + "\n"


# The finish: every register and the flags into the dump, the program's data
# after them, then the platform's exit with the low byte of EAX as status. It
# moves ESP to a stack of its own first, so that its pushf lands outside
# everything compared.
FINISH = [
    f"movl %eax, {DUMP:#x}", f"movl %ecx, {DUMP + 4:#x}", f"movl %edx, {DUMP + 8:#x}",
    f"movl %ebx, {DUMP + 12:#x}", f"movl %esp, {DUMP + 16:#x}", f"movl %ebp, {DUMP + 20:#x}",
    f"movl %esi, {DUMP + 24:#x}", f"movl %edi, {DUMP + 28:#x}",
    "movl $finish_stack, %esp", "pushfl", f"popl {DUMP_FLAGS:#x}",
    "cld", f"movl ${DATA_B:#x}, %esi", f"movl ${DUMP_B:#x}, %edi", f"movl ${DATA_B_SIZE // 4}, %ecx",
    "rep movsl", f"movzbl {DUMP:#x}, %ebx", "jmp platform_exit",
]
COPY_DATA = FINISH[11:16]


class NoRegister(Exception):
    """Every register an instruction could use holds a loop's counter or pointer."""


class Context:
    """What the generator knows at the current point of the code."""

    def __init__(self, rng, names=None, tables=None, functions=None, fp_labels=None):
        self.rng = rng
        self.names = names if names is not None else itertools.count(1)
        self.tables = tables if tables is not None else []  # text of the read-only tables
        self.functions = functions if functions is not None else []  # callees' text
        self.fp_labels = fp_labels if fp_labels is not None else []
        self.undef = ARITH  # flags the processor may have left undefined
        self.fresh = 0  # flags the current unit has written
        self.relied = 0  # flags the current unit read from the units before it
        self.reserved = set()  # registers that hold a loop's counter or pointer
        self.depth = 0  # bytes pushed in the current block
        self.esp_known = True  # ESP = STACK_TOP - depth (false inside functions)
        self.function_depth = 0
        self.lines = []
        self.single_step = False
        self.no_branches = False  # one straight block, as long as it comes
        self.pending_prefix = ""  # a pseudo-prefix the next memory operand asked for

    def label(self):
        return f".L{next(self.names)}"

    def callee(self):
        """The context of a function called from here."""
        inner = Context(self.rng, self.names, self.tables, self.functions, self.fp_labels)
        inner.reserved = set(self.reserved)
        inner.esp_known = False
        inner.function_depth = self.function_depth + 1
        inner.single_step = self.single_step
        inner.no_branches = self.no_branches
        return inner

    # Flags bookkeeping.
    def read_flags(self, flags):
        if flags & self.undef:
            self.define_all()
        self.relied |= flags & ~self.fresh

    def set_undef(self, flags):
        """After a join or a call: FLAGS may be undefined, the others are not."""
        self.undef = flags
        self.fresh = ARITH

    def define_all(self):
        # A compare defines all six status flags and writes no register, so an
        # operand's address registers loaded before it stay as they were.
        w = self.rng.choice([8, 16, 32])
        choices = [r for r in self.free() if w != 8 or r in REG8]
        r = self.rng.choice(choices or (list(REG8) if w == 8 else REG32))  # only read
        name = self.rng.choice(REG8[r]) if w == 8 else REG16[r] if w == 16 else r
        self.emit(f"cmp{SUFFIX[w]} ${self.imm(w):#x}, %{name}")
        self.wrote_flags()

    def produced(self, name, kept=0):
        """After an instruction of UNDEFINED_FLAGS[NAME]: the status flags it
        leaves undefined are, KEPT are as they were, the others defined."""
        undefined = UNDEFINED_FLAGS[name][0]
        self.wrote_flags(ARITH & ~undefined & ~kept, undefined)

    def wrote_flags(self, defined=ARITH, undefined=0):
        self.undef = (self.undef & ~(defined | undefined)) | undefined
        self.fresh |= defined | undefined

    def emit(self, line):
        self.lines.append(line)

    # Operands.
    def free(self, exclude=()):
        return [r for r in REG32 if r not in self.reserved and r not in exclude]

    def reg(self, width, exclude=()):
        choices = self.free(exclude)
        if width == 8:
            choices = [b for r in choices if r in REG8 for b in REG8[r]]
        if not choices:
            raise NoRegister()
        if width == 8:
            return self.rng.choice(choices)
        r = self.rng.choice(choices)
        return REG16[r] if width == 16 else r

    def imm(self, width):
        if self.rng.random() < 0.5:
            value = self.rng.choice(INTERESTING)
        else:
            value = self.rng.getrandbits(32)
        if self.rng.random() < 0.3:
            value = (value + self.rng.choice([-1, 1])) & 0xFFFFFFFF
        return value & mask(width)

    def target(self, width, region=None):
        """An address where WIDTH bits can be read and written."""
        size = width // 8
        region = region or self.rng.choice(["a", "a", "b", "b", "stack", "edge"])
        if region == "a":
            low, high = DATA_A, DATA_A + 0x1000
        elif region == "b":
            low, high = DATA_B, DATA_B + DATA_B_SIZE
        elif region == "stack":
            low, high = STACK_LOW, STACK_LOW + 0x800  # below any stack the program uses
        else:
            low, high = EDGE + 0xF00, EDGE + 0x1000
        address = self.rng.randrange(low, high - size + 1)
        if self.rng.random() < 0.5:
            address &= ~(size - 1)
        return max(address, low)

    def mem(self, width, exclude=(), address=None):
        """A memory operand for WIDTH bits, its registers loaded first."""
        t = self.target(width) if address is None else address
        rng = self.rng
        seg = rng.choice(["", "", "", "", "%ds:", "%ss:", "%es:"])
        mode = rng.choice(["abs", "base", "base8", "base32", "index", "index8", "index32",
                           "scaled", "same", "esp"])
        free = self.free(exclude)
        if mode == "esp" and not self.esp_known:
            mode = "base32"
        if len(free) < 2 and mode in ("index", "index8", "index32", "same"):
            mode = "base32"
        if not free:
            mode = "abs"
        if mode == "abs":
            return f"{seg}{t:#x}"
        if mode == "esp":
            esp = STACK_TOP - self.depth
            return f"{seg}{(t - esp) & 0xFFFFFFFF:#x}(%esp)"
        base = rng.choice(free)
        if mode == "base":
            self.emit(f"movl ${t:#x}, %{base}")
            return f"{seg}(%{base})"
        if mode in ("base8", "base32"):
            disp = rng.randrange(-128, 128) if mode == "base8" else rng.getrandbits(32)
            self.emit(f"movl ${(t - disp) & 0xFFFFFFFF:#x}, %{base}")
            prefix = "{disp32} " if mode == "base32" else ""
            return prefix, f"{seg}{disp & 0xFFFFFFFF:#x}(%{base})"
        scale = rng.choice([1, 2, 4, 8])
        if mode == "same":
            # (%r,%r,s): r * (1 + s) = t; 1 + s is odd for s = 2, 4, 8.
            scale = rng.choice([2, 4, 8])
            value = t * pow(1 + scale, -1, 1 << 32) & 0xFFFFFFFF
            self.emit(f"movl ${value:#x}, %{base}")
            return f"{seg}(%{base},%{base},{scale})"
        index = rng.choice([r for r in free if r != base])
        y = rng.getrandbits(32)
        if mode == "scaled":
            disp = (t - y * scale) & 0xFFFFFFFF
            self.emit(f"movl ${y:#x}, %{index}")
            return f"{seg}{disp:#x}(,%{index},{scale})"
        disp = {"index": 0, "index8": rng.randrange(-128, 128), "index32": rng.getrandbits(32)}[mode]
        x = (t - y * scale - disp) & 0xFFFFFFFF
        self.emit(f"movl ${x:#x}, %{base}")
        self.emit(f"movl ${y:#x}, %{index}")
        text = f"{disp & 0xFFFFFFFF:#x}" if disp else ""
        return f"{seg}{text}(%{base},%{index},{scale})"

    def operand(self, width, exclude=()):
        """A register or memory operand: (text, is_memory)."""
        if self.rng.random() < 0.45:
            return self.memop(width, exclude), True
        return "%" + self.reg(width, exclude), False

    def memop(self, width, exclude=(), address=None):
        m = self.mem(width, exclude, address)
        if isinstance(m, tuple):
            self.pending_prefix = m[0]
            return m[1]
        self.pending_prefix = ""
        return m

    def op(self, text):
        """Emits an instruction, with the pseudo-prefix its memory operand asked for."""
        prefix, self.pending_prefix = self.pending_prefix, ""
        self.emit(prefix + text)


# Instruction groups. Each takes a Context and emits one instruction with its
# set-up, keeping the flag bookkeeping.

def g_alu(c):
    w = c.rng.choice([8, 16, 32, 32])
    s = SUFFIX[w]
    op = c.rng.choice(["add", "or", "adc", "sbb", "and", "sub", "xor", "cmp", "test"])
    form = c.rng.choice(["rr", "ir", "im", "rm", "mr"])
    if op == "test" and form == "mr":
        form = "rm"
    if form == "rr":
        dst, src = "%" + c.reg(w), "%" + c.reg(w)
    elif form == "ir":
        dst, src = "%" + c.reg(w), f"${c.imm(w):#x}"
    elif form == "im":
        src, dst = f"${c.imm(w):#x}", c.memop(w)
    elif form == "rm":
        dst = c.memop(w)
        src = "%" + c.reg(w)
    else:
        src = c.memop(w)
        dst = "%" + c.reg(w)
    if op in ("adc", "sbb"):
        c.read_flags(CF)
    c.op(f"{op}{s} {src}, {dst}")
    if op in ("and", "or", "xor", "test"):
        c.produced("and/or/xor/test")
    else:
        c.wrote_flags()


def g_unary(c):
    w = c.rng.choice([8, 16, 32])
    op = c.rng.choice(["inc", "dec", "neg", "not"])
    dst, _ = c.operand(w)
    c.op(f"{op}{SUFFIX[w]} {dst}")
    if op in ("inc", "dec"):
        c.wrote_flags(ARITH & ~CF)
    elif op == "neg":
        c.wrote_flags()


def g_shift(c):
    w = c.rng.choice([8, 16, 32])
    op = c.rng.choice(["shl", "shr", "sar", "rol", "ror", "rcl", "rcr"])
    how = c.rng.choice(["1", "imm", "cl"])
    if how == "cl" and "ecx" in c.reserved:
        how = "imm"
    dst, _ = c.operand(w, exclude=("ecx",) if how == "cl" else ())
    rotate = op in ("rol", "ror", "rcl", "rcr")
    if op in ("rcl", "rcr"):
        c.read_flags(CF)
    if how == "cl":
        c.emit(f"movb ${c.rng.randrange(0, 40)}, %cl")
        c.op(f"{op}{SUFFIX[w]} %cl, {dst}")
        # Any count: some flags defined, some kept, OF (and AF, CF) undefined.
        undefined = U("shift by n != 1")
        if not rotate:
            undefined |= U("shift by n != 0")
            if w < 32 and op in ("shl", "shr"):
                undefined |= U("shl/shr 8/16 by >= width")
        c.wrote_flags(0, undefined)
        return
    count = 1 if how == "1" else c.rng.randrange(0, 40)
    c.op(f"{op}{SUFFIX[w]} ${count}, {dst}" if how == "imm" else f"{op}{SUFFIX[w]} {dst}")
    masked = count & 31
    if masked == 0:
        return
    if rotate:
        # OF is undefined for any count but 1, even one that rotates by nothing
        # (an 8- or 16-bit rotate through carry by a multiple of w + 1 keeps CF).
        keeps_cf = op in ("rcl", "rcr") and masked % (w + 1) == 0
        defined = (0 if keeps_cf else CF) | (OF if masked == 1 else 0)
        c.wrote_flags(defined, 0 if masked == 1 else U("shift by n != 1"))
        return
    undefined = U("shift by n != 0") | (U("shift by n != 1") if masked != 1 else 0)
    if w < 32 and masked >= w and op in ("shl", "shr"):
        undefined |= U("shl/shr 8/16 by >= width")
    c.wrote_flags(ARITH & ~undefined, undefined)


def g_muldiv(c):
    if {"eax", "edx"} & c.reserved:
        return g_alu(c)
    w = c.rng.choice([8, 16, 32])
    s = SUFFIX[w]
    op = c.rng.choice(["mul", "imul", "imul2", "imul3", "div", "idiv"])
    if op in ("mul", "imul"):
        src, _ = c.operand(w)
        c.op(f"{op}{s} {src}")
        c.produced("mul/imul")
        return
    if op in ("imul2", "imul3"):
        w = c.rng.choice([16, 32])
        s = SUFFIX[w]
        src, _ = c.operand(w)
        dst = "%" + c.reg(w)
        if op == "imul2":
            c.op(f"imul{s} {src}, {dst}")
        else:
            c.op(f"imul{s} ${c.imm(w):#x}, {src}, {dst}")
        c.produced("mul/imul")
        return
    # A division whose quotient fits: the divisor made non-zero, the high half
    # of the dividend cleared or sign-extended.
    divisor, _ = c.operand(w, exclude=("eax", "edx"))
    c.op(f"or{s} $1, {divisor}")
    if op == "div":
        c.emit({8: "movb $0, %ah", 16: "movw $0, %dx", 32: "movl $0, %edx"}[w])
    else:
        c.emit({8: "cbtw", 16: "cwtd", 32: "cltd"}[w])
    c.emit(f"{op}{s} {divisor}")  # a memory operand's registers are still loaded
    c.produced("div/idiv")


def g_bits(c):
    op = c.rng.choice(["bt", "bts", "btr", "btc", "bsf", "bsr", "popcnt", "shld", "shrd"])
    w = c.rng.choice([16, 32])
    s = SUFFIX[w]
    if op.startswith("bt"):
        if c.rng.random() < 0.5:
            dst, _ = c.operand(w)
            c.op(f"{op}{s} ${c.rng.randrange(0, 256)}, {dst}")
        else:
            offset = c.reg(32)
            r = REG16[offset] if w == 16 else offset
            dst, memory = c.operand(w, exclude=(offset,))
            if memory:
                # The bit offset reaches past the operand: keep it inside the target.
                c.emit(f"and{s} $7, %{r}")
            c.op(f"{op}{s} %{r}, {dst}")
        c.produced("bt/bts/btr/btc", kept=ZF)
    elif op in ("bsf", "bsr"):
        src, _ = c.operand(w)
        dst = c.reg(w)
        c.op(f"{op}{s} {src}, %{dst}")
        # The destination is undefined for a zero source: replace it then.
        c.emit(f"cmovz{s} %{c.reg(w)}, %{dst}")
        c.produced("bsf/bsr")
    elif op == "popcnt":
        src, _ = c.operand(w)
        c.op(f"popcnt{s} {src}, %{c.reg(w)}")
        c.wrote_flags()
    else:
        dst, _ = c.operand(w, exclude=("ecx",))
        src = c.reg(w)
        count = c.rng.randrange(0, 32 if w == 32 else 17)
        if c.rng.random() < 0.3 and "ecx" not in c.reserved and src not in ("cx", "ecx"):
            c.emit(f"movb ${count + c.rng.choice([0, 32, 64])}, %cl")
            c.op(f"{op}{s} %cl, %{src}, {dst}")
        else:
            c.op(f"{op}{s} ${count}, %{src}, {dst}")
        if count == 0:
            return
        if count == w and w == 16:
            c.wrote_flags(0, ARITH)  # undefined results beyond 16: count at most 16
            return
        c.produced("shld/shrd" if count == 1 else "shld/shrd by n != 1")


def g_bcd(c):
    if "eax" in c.reserved:
        return g_alu(c)
    op = c.rng.choice(["daa", "das", "aaa", "aas", "aam", "aad"])
    if op in ("daa", "das", "aaa", "aas"):
        c.read_flags(CF | AF)
    c.emit(f"movw ${c.imm(16):#x}, %ax")
    if op in ("daa", "das", "aaa", "aas"):
        c.emit(op)
    else:
        c.emit(f"{op} ${c.rng.choice([10, 16, 1, 255, 7])}")
    c.produced({"daa": "daa/das", "das": "daa/das", "aaa": "aaa/aas", "aas": "aaa/aas",
                "aam": "aam/aad", "aad": "aam/aad"}[op])


def g_consumer(c):
    kind = c.rng.choice(["setcc", "cmovcc", "adc", "pushf", "lahf", "sahf", "cmc", "popf",
                         "setcc" if c.no_branches else "jcc"])
    cond = c.rng.choice(CONDITIONS)
    if kind == "setcc":
        c.read_flags(CONDITION_READS[cond])
        dst, _ = c.operand(8)
        c.op(f"set{cond} {dst}")
    elif kind == "cmovcc":
        w = c.rng.choice([16, 32])
        src, _ = c.operand(w)
        c.read_flags(CONDITION_READS[cond])
        c.op(f"cmov{cond}{SUFFIX[w]} {src}, %{c.reg(w)}")
    elif kind == "adc":
        g_alu(c)
    elif kind == "pushf" and not c.single_step:
        c.read_flags(ARITH)
        c.emit("pushfl")
        c.depth += 4
        if c.rng.random() < 0.7:
            c.emit(f"popl %{c.reg(32)}")
            c.depth -= 4
    elif kind in ("lahf", "pushf"):
        if "eax" in c.reserved:
            return
        c.read_flags(SF | ZF | AF | PF | CF)
        c.emit("lahf")
    elif kind == "sahf":
        if "eax" in c.reserved:
            return
        c.emit(f"movb ${c.imm(8):#x}, %ah")
        c.emit("sahf")
        c.wrote_flags(SF | ZF | AF | PF | CF)
    elif kind == "cmc":
        op = c.rng.choice(["cmc", "clc", "stc"])
        if op == "cmc":
            c.read_flags(CF)
        c.emit(op)
        c.wrote_flags(CF)
    elif kind == "popf":
        value = c.rng.getrandbits(12) & (ARITH | DF) | 0x2
        if c.rng.random() < 0.2:
            value |= c.rng.choice([0x200000, 0x4000, 0x3000])  # ID, NT, IOPL (kept at CPL 3)
        c.emit(f"pushl ${value:#x}")
        c.emit("popfl")
        c.wrote_flags()
    else:
        c.read_flags(CONDITION_READS[cond])
        label = c.label()
        c.emit(f"j{cond} {label}")
        before, depth = c.undef, c.depth
        for _ in range(c.rng.randrange(1, 4)):
            straight(c)
        balance(c, depth)
        c.emit(f"{label}:")
        c.set_undef(c.undef | before)


def g_move(c):
    kind = c.rng.choice(["mov", "movimm", "movzx", "movsx", "xchg", "xadd", "cmpxchg", "bswap",
                         "cwd", "lea", "lea16", "push", "pushpop"])
    rng = c.rng
    if kind == "mov":
        w = rng.choice([8, 16, 32])
        if rng.random() < 0.5:
            c.op(f"mov{SUFFIX[w]} %{c.reg(w)}, {c.memop(w)}")
        else:
            src, _ = c.operand(w)
            c.op(f"mov{SUFFIX[w]} {src}, %{c.reg(w)}")
    elif kind == "movimm":
        w = rng.choice([8, 16, 32])
        dst, _ = c.operand(w)
        c.op(f"mov{SUFFIX[w]} ${c.imm(w):#x}, {dst}")
    elif kind in ("movzx", "movsx"):
        sw, dw = rng.choice([(8, 16), (8, 32), (16, 32)])
        src, _ = c.operand(sw)
        mnemonic = ("movz" if kind == "movzx" else "movs") + SUFFIX[sw] + SUFFIX[dw]
        c.op(f"{mnemonic} {src}, %{c.reg(dw)}")
    elif kind in ("xchg", "xadd", "cmpxchg"):
        w = rng.choice([8, 16, 32])
        if kind == "cmpxchg" and "eax" in c.reserved:
            return
        dst, _ = c.operand(w)
        c.op(f"{kind}{SUFFIX[w]} %{c.reg(w)}, {dst}")
        if kind != "xchg":
            c.wrote_flags()
    elif kind == "bswap":
        c.emit(f"bswap %{c.reg(32)}")
    elif kind == "cwd":
        if {"eax", "edx"} & c.reserved:
            return
        c.emit(rng.choice(["cbtw", "cwtl", "cwtd", "cltd"]))
    elif kind == "lea":
        w = rng.choice([16, 32])
        m = c.memop(32)
        c.op(f"lea{SUFFIX[w]} {m.split(':')[-1]}, %{c.reg(w)}")
    elif kind == "lea16":
        free16 = [r for r in ("ebx", "ebp", "esi", "edi") if r not in c.reserved]
        for r in free16:
            c.emit(f"movl ${rng.getrandbits(32):#x}, %{r}")
        forms = ["(%bx,%si)", "(%bx,%di)", "(%bp,%si)", "(%bp,%di)", "(%si)", "(%di)", "(%bx)",
                 "(%bp)"]
        forms = [f for f in forms if all(("e" + p) not in c.reserved
                                         for p in f.strip("()").replace("%", "").split(","))]
        disp = rng.choice(["", f"{rng.randrange(-128, 128)}", f"{rng.getrandbits(16):#x}"])
        form = rng.choice(forms) if forms and rng.random() < 0.9 else ""
        if not form:
            disp = f"{rng.getrandbits(16):#x}"
        c.emit(f"addr16 lea{rng.choice(['w', 'l'])} {disp}{form}, %PLACEHOLDER")
        w = 16 if "leaw" in c.lines[-1] else 32
        c.lines[-1] = c.lines[-1].replace("PLACEHOLDER", c.reg(w))
    elif kind == "push":
        what = rng.choice(["reg", "imm", "mem"])
        if what == "reg":
            c.emit(f"pushl %{c.reg(32)}")
        elif what == "imm":
            c.emit(f"pushl ${c.imm(32):#x}")
        else:
            c.op(f"pushl {c.memop(32)}")
        c.depth += 4
    else:
        if c.depth >= 4:
            if rng.random() < 0.5:
                c.emit(f"popl %{c.reg(32)}")
            else:
                c.op(f"popl {c.memop(32)}")
            c.depth -= 4


def g_partial(c):
    rng = c.rng
    kind = rng.choice(["mov8", "mov16", "xchg8", "alu8", "movzx", "inc8"])
    if kind == "mov8":
        c.emit(f"movb %{c.reg(8)}, %{c.reg(8)}")
    elif kind == "mov16":
        c.emit(f"movw %{c.reg(16)}, %{c.reg(16)}")
    elif kind == "xchg8":
        c.emit(f"xchgb %{c.reg(8)}, %{c.reg(8)}")
    elif kind == "alu8":
        op = rng.choice(["add", "sub", "and", "or", "xor", "adc", "sbb", "cmp"])
        if op in ("adc", "sbb"):
            c.read_flags(CF)
        c.emit(f"{op}b %{c.reg(8)}, %{c.reg(8)}")
        c.produced("and/or/xor/test") if op in ("and", "or", "xor") else c.wrote_flags()
    elif kind == "movzx":
        src = c.reg(8)
        c.emit(f"movzbl %{src}, %{c.reg(32)}")
    else:
        c.emit(f"{rng.choice(['inc', 'dec'])}b %{c.reg(8)}")
        c.wrote_flags(ARITH & ~CF)


def g_string(c):
    if {"esi", "edi", "ecx", "eax"} & c.reserved:
        return g_alu(c)
    rng = c.rng
    op = rng.choice(["movs", "stos", "lods", "cmps", "scas"])
    w = rng.choice([8, 16, 32])
    size = w // 8
    prefix = rng.choice(["", "rep ", "rep ", "repe ", "repne "])
    if op in ("movs", "stos", "lods"):
        prefix = {"repe ": "rep ", "repne ": "rep "}.get(prefix, prefix)
    n = rng.randrange(0, 24) if prefix else 1
    down = rng.random() < 0.4
    span = max(n, 1) * size

    def place(region):
        low, high = {"a": (DATA_A, DATA_A + 0x1000), "b": (DATA_B, DATA_B + DATA_B_SIZE),
                     "edge": (EDGE, EDGE + 0x1000)}[region]
        if down:
            return rng.randrange(low + span - size, high - size + 1)
        return rng.randrange(low, high - span + 1)

    c.emit(f"movl ${place(rng.choice(['a', 'b', 'edge'])):#x}, %esi")
    c.emit(f"movl ${place(rng.choice(['a', 'b', 'edge'])):#x}, %edi")
    c.emit(f"movl ${n}, %ecx")
    if op in ("stos", "scas") or rng.random() < 0.3:
        c.emit(f"movl ${c.imm(32):#x}, %eax")
    c.emit("std" if down else "cld")
    c.emit(f"{prefix}{op}{SUFFIX[w]}")
    if op in ("cmps", "scas"):
        if n == 0 and prefix:
            return  # nothing compared: the flags stay as they were
        c.wrote_flags()


def attempt(c, group):
    """GROUP's instructions, or none when it finds no free register."""
    saved = (len(c.lines), c.undef, c.fresh, c.relied, c.depth, len(c.tables), len(c.functions),
             len(c.fp_labels), set(c.reserved), c.esp_known)
    try:
        group(c)
    except NoRegister:
        lines, c.undef, c.fresh, c.relied, c.depth, tables, functions, labels, c.reserved, \
            c.esp_known = saved
        del c.lines[lines:], c.tables[tables:], c.functions[functions:], c.fp_labels[labels:]


def straight(c):
    """One instruction group of the common mix."""
    group = c.rng.choices([g_alu, g_unary, g_shift, g_muldiv, g_bits, g_bcd, g_consumer, g_move,
                           g_partial],
                          weights=[6, 2, 3, 2, 2, 1, 4, 4, 2])[0]
    attempt(c, group)


# The categories' own groups.

def g_addressing(c):
    w = c.rng.choice([8, 16, 32])
    op = c.rng.choice(["mov", "add", "xor", "cmp", "lea"])
    m = c.memop(w)
    if op == "lea":
        c.op(f"leal {m.split(':')[-1]}, %{c.reg(32)}")
    elif op == "mov":
        c.op(f"mov{SUFFIX[w]} {m}, %{c.reg(w)}")
    else:
        c.op(f"{op}{SUFFIX[w]} %{c.reg(w)}, {m}")
        c.produced("and/or/xor/test") if op == "xor" else c.wrote_flags()


def g_crossing(c):
    """A store, load, push, call or rep stos that runs into the never-mapped
    page past the file: the processor faults and stores none of its bytes."""
    if c.single_step:
        return
    w = c.rng.choice([16, 32, 64])
    end = FILE + FILE_SIZE
    address = end - c.rng.randrange(1, w // 8)
    kind = c.rng.choice(["store", "load", "push", "call", "rep"] if w != 64 else ["cmpxchg8b"])
    if kind in ("push", "call"):
        if not c.esp_known:
            return
        # ESP just past the end, so that the word pushed straddles it.
        c.emit(f"movl ${end + c.rng.randrange(1, 4):#x}, %esp")
        c.emit(f"push{SUFFIX[w]} $0x1234" if kind == "push" else "call .+5")
        return
    if kind == "rep":
        if {"esi", "edi", "ecx", "eax"} & c.reserved:
            return
        c.emit(f"movl ${end - 4 * c.rng.randrange(1, 6) - c.rng.randrange(0, 4):#x}, %edi")
        c.emit(f"movl ${c.rng.randrange(4, 12)}, %ecx")
        c.emit("cld")
        c.emit(f"rep stos{c.rng.choice('bwl')}")
        return
    if kind == "cmpxchg8b":
        if {"eax", "ebx", "ecx", "edx"} & c.reserved:
            return
        c.emit(f"cmpxchg8b {address:#x}")
        return
    m = c.memop(w, address=address)
    if kind == "store":
        c.op(f"mov{SUFFIX[w]} %{c.reg(w)}, {m}")
    else:
        c.op(f"add{SUFFIX[w]} {m}, %{c.reg(w)}")
        c.wrote_flags()


LOCKABLE = ["add", "adc", "and", "or", "sbb", "sub", "xor", "inc", "dec", "not", "bts", "btr",
            "btc", "xadd", "cmpxchg", "xchg"]


def g_lock(c):
    op = c.rng.choice(LOCKABLE)
    w = c.rng.choice([8, 16, 32]) if not op.startswith("bt") else c.rng.choice([16, 32])
    s = SUFFIX[w]
    m = c.memop(w, exclude=("eax",) if op == "cmpxchg" else ())
    if op in ("add", "adc", "and", "or", "sbb", "sub", "xor"):
        if op in ("adc", "sbb"):
            c.read_flags(CF)
        src = f"${c.imm(w):#x}" if c.rng.random() < 0.5 else "%" + c.reg(w)
        c.op(f"lock {op}{s} {src}, {m}")
        c.produced("and/or/xor/test") if op in ("and", "or", "xor") else c.wrote_flags()
    elif op in ("inc", "dec", "not"):
        c.op(f"lock {op}{s} {m}")
        if op != "not":
            c.wrote_flags(ARITH & ~CF)
    elif op.startswith("bt"):
        c.op(f"lock {op}{s} ${c.rng.randrange(0, w)}, {m}")
        c.produced("bt/bts/btr/btc", kept=ZF)
    else:
        if op == "cmpxchg" and "eax" in c.reserved:
            return
        c.op(f"lock {op}{s} %{c.reg(w)}, {m}")
        if op != "xchg":
            c.wrote_flags()


def g_lock_neg(c):
    w = c.rng.choice([8, 16, 32])
    c.emit(f"mov{SUFFIX[w]} ${c.imm(w):#x}, %{c.reg(w)}") if c.rng.random() < 0.2 else None
    c.op(f"lock neg{SUFFIX[w]} {c.memop(w)}")
    c.wrote_flags()
    g_flag_dump(c)


def g_flag_dump(c):
    # The flags as they are, into a register and memory.
    c.read_flags(ARITH)
    c.emit("pushfl")
    c.emit(f"popl %{c.reg(32)}")


def g_cmpxchg8b(c):
    if {"eax", "ebx", "ecx", "edx"} & c.reserved:
        return
    address = c.target(64) & ~7 if c.rng.random() < 0.7 else c.target(64)
    # A cmpxchg8b after a producer: only ZF changes.
    for _ in range(c.rng.randrange(0, 3)):
        straight(c)
    c.read_flags(ARITH)
    if c.rng.random() < 0.5:
        c.emit(f"movl {address:#x}, %eax")
        c.emit(f"movl {address + 4:#x}, %edx")
    free = c.free(exclude=("eax", "ebx", "ecx", "edx"))
    base = c.rng.choice(free) if free else None
    if base:
        c.emit(f"movl ${address:#x}, %{base}")
    lock = "lock " if c.rng.random() < 0.5 else ""
    c.emit(f"{lock}cmpxchg8b " + (f"(%{base})" if base else f"{address:#x}"))
    c.wrote_flags(ZF)
    g_flag_dump(c)


def g_loopz(c):
    """loopz/loopnz whose ECX runs out, and the flags afterwards."""
    if {"ecx", "eax"} & c.reserved:
        return
    top = c.label()
    op = c.rng.choice(["loopz", "loopnz", "loope", "loopne"])
    c.emit(f"movl ${c.rng.randrange(1, 6)}, %ecx")
    c.emit(f"{top}:")
    c.reserved.add("ecx")
    c.emit(f"incl %{c.reg(32, exclude=('eax',))}")
    c.emit(f"movb ${c.imm(8):#x}, %ah")
    c.emit("sahf")
    # Keep the loop going until ECX is 0: the compare gives the loop's own answer.
    want_zero = op in ("loopz", "loope")
    r = c.reg(32, exclude=("eax",))
    if want_zero:
        c.emit(f"cmpl %{r}, %{r}")
    else:
        c.emit(f"movl ${c.rng.randrange(0, 1 << 31):#x}, %{r}")  # not -1: never equal
        c.emit(f"cmpl $-1, %{r}")
    c.emit(f"{op} {top}")
    c.reserved.discard("ecx")
    c.set_undef(0)
    g_flag_dump(c)


REFUSED_LOCK = [
    "lock movl %eax, {m}", "lock movl {m}, %eax", "lock movb %al, {m}", "lock movb {m}, %cl",
    "lock testl %eax, {m}", "lock testb $1, {m}", "lock btl %ecx, %edx", "lock btl $3, {m}",
    "lock pushl {m}", "lock pushl %eax", "lock leal {m}, %eax", "lock movzbl {m}, %eax",
    "lock movswl {m}, %ecx", "lock imull {m}, %eax", "lock shll {m}", "lock sete {m}",
    "lock cmovel {m}, %eax", "lock bsfl {m}, %eax", "lock cpuid", "lock xchgl %eax, %ecx",
    "lock addl %eax, %ecx", "lock cmpl %eax, {m}", "lock nop", "lock xorl {m}, %eax",
    "lock incl %eax", "lock notl %edx", "lock popl {m}", "lock cmpxchgl %ecx, %edx",
    "lock xaddl %eax, %ebx", "lock negl %esi", "lock movl $1, {m}", "lock btsl %eax, %ecx",
    "lock adcl $1, %eax", "lock orb {m}, %al", "lock movsb", "lock stosl",
    "lock xchgl %eax, %eax", "lock sarl {m}", "lock bswap %eax", "lock pushfl", "lock lahf",
    # The processor refuses the prefix first: invalid opcode, as for any lock misuse.
    "lock movd %eax, %xmm0", "lock fldl {m}",
]


def g_lock_refused(c):
    for _ in range(c.rng.randrange(0, 4)):
        straight(c)
    form = c.rng.choice(REFUSED_LOCK).removeprefix("lock ")
    address = c.target(32, "a")
    c.emit(".byte 0xf0")  # the assembler refuses these prefixes itself
    c.emit(form.format(m=f"{address:#x}"))
    for _ in range(c.rng.randrange(0, 3)):
        straight(c)


# Instructions the processor faults on at CPL 3, each with what it raises.
FAULTING = [
    "ud2", "hlt", "cli", "sti", "int3", "int $0x21", "int $0xff", "movl %cr0, %eax", "lgdt {m}",
    "movl %eax, %dr7", "wbinvd", "rdmsr", "clts", "ljmp *{m}", "pushl $0x300; popfl; cli", "into",
    "boundl %eax, {m}", "lcall *{m}", "pushl $0x202; popfl; iret", "retw", "jmpw *%ax",
    "pushl $0x1234; lret",
]
# Port I/O at IOPL 0: #GP before anything of it or after it happens.
IO = ["inb $0x60, %al", "outb %al, $0x80", "inl %dx, %eax", "outw %ax, %dx",
      "movl {a}, %esi; outsl", "movl {a}, %edi; insb", "movl {a}, %edi; rep insw"]
# Faults of one kind, #GP, before anything else: the processor checks the I/O
# permission before the string operand's address, a selector's descriptor
# privilege before anything is read, and an iret with NT set is a task return.
FAULT_KIND = [
    "outsl", "insb", "movw $0x13, %ax; movw %ax, %ds", "movw $0x8, %ax; movw %ax, %ss",
    "movw $0x10, %ax; movw %ax, %es", "pushl $0x4202; popfl; iret",
]


def g_faulting(c):
    fault(c, FAULTING)


def g_fault_kind(c):
    fault(c, FAULT_KIND)


def g_io(c):
    fault(c, IO)


def fault(c, forms):
    for _ in range(c.rng.randrange(0, 4)):
        straight(c)
    form = c.rng.choice(forms)
    address = c.target(32, "a") & ~7
    if form == "into":
        c.emit("movb $0x7f, %al")
        c.emit("addb $1, %al")  # OF set
    if form.startswith("bound"):
        c.emit("movl $0x7fffffff, %eax")
    for line in form.split("; "):
        c.emit(line.format(m=f"{address:#x}", a=f"${address:#x}"))
    for _ in range(c.rng.randrange(0, 3)):
        straight(c)


# Integer instructions beyond the base set, run where the guest CPU has them,
# with the status flags each defines and leaves undefined. Left out: adcx and
# adox (the guest CPU's cpuid reports no ADX, and it raises invalid opcode as
# such a processor does) and rdrand (its result is random).
LOGIC = (ARITH & ~(AF | PF), AF | PF)
EXTENSIONS = {
    "lzcntl {r}, {r2}": (CF | ZF, OF | SF | PF | AF), "tzcntl {r}, {r2}": (CF | ZF, OF | SF | PF | AF),
    "lzcntw {r16}, {r216}": (CF | ZF, OF | SF | PF | AF),
    "tzcntw {m}, {r216}": (CF | ZF, OF | SF | PF | AF), "popcntl {m}, {r2}": (ARITH, 0),
    "movbel {m}, {r2}": (0, 0), "movbew {r216}, {m}": (0, 0), "andnl {r}, {r2}, {r3}": LOGIC,
    "blsrl {m}, {r2}": LOGIC,
    "blsmskl {r}, {r2}": LOGIC, "pdepl {r}, {r2}, {r3}": (0, 0), "pextl {r}, {r2}, {r3}": (0, 0),
    "rorxl $5, {r}, {r2}": (0, 0), "sarxl {r}, {r2}, {r3}": (0, 0),
    "shlxl {r}, {m}, {r3}": (0, 0), "shrxl {r}, {r2}, {r3}": (0, 0), "crc32b {r8}, {r2}": (0, 0),
    "crc32l {m}, {r2}": (0, 0), "xaddl {r}, {m}": (ARITH, 0), "cmovbl {m}, {r2}": (0, 0),
    "prefetcht0 {m}": (0, 0), "clflush {m}": (0, 0), "nopw {m}": (0, 0), "pause": (0, 0),
    "lfence": (0, 0), "mfence": (0, 0), "sfence": (0, 0), ".byte 0xd6": (0, 0),  # salc
    "xlatb": (0, 0),
}
# blsi, bzhi and bextr, bzhi's index and bextr's length often at the
# operand's width or past it (see extension()).
BMI = {"blsil {r}, {r2}": LOGIC, "blsil {m}, {r2}": LOGIC, "bzhil {r}, {r2}, {r3}": LOGIC,
       "bzhil {r}, {m}, {r3}": LOGIC, "bextrl {r}, {r2}, {r3}": (ZF | CF | OF, AF | SF | PF),
       "bextrl {r}, {m}, {r3}": (ZF | CF | OF, AF | SF | PF)}
# What an extension reads: salc CF, cmovb CF.
READS = {".byte 0xd6": CF, "cmovbl {m}, {r2}": CF}


def g_bmi(c):
    extension(c, BMI)


def g_extension(c):
    extension(c, EXTENSIONS)


def extension(c, forms):
    form = c.rng.choice(sorted(forms))
    if form in (".byte 0xd6", "xlatb") and {"eax", "ebx"} & c.reserved:
        return
    regs = [c.reg(32) for _ in range(3)]
    if form.startswith("bzhi") and c.rng.random() < 0.5:
        # bzhi's index around and past the operand's width.
        c.emit(f"movl ${c.rng.choice([31, 32, 33, 0xFF, 0x120, 0x1F]):#x}, %{regs[0]}")
    if form.startswith("bextr") and c.rng.random() < 0.5:
        # bextr's field reaching bit 31 and past it.
        c.emit(f"movl ${c.rng.choice([0x2000, 0x1F01, 0x2001, 0x1010, 0xFF00, 0x0820]):#x}, "
               f"%{regs[0]}")
    if form == "xlatb":
        c.emit(f"movl ${DATA_A + 0x100:#x}, %ebx")
        c.emit("movzbl %al, %eax")
    c.read_flags(READS.get(form, 0))
    m = c.memop(32, exclude=(regs[0],)) if "{m}" in form else ""
    r8 = c.reg(8)
    c.op(form.format(m=m, r="%" + regs[0], r2="%" + regs[1], r3="%" + regs[2],
                     r16="%" + REG16[regs[0]], r216="%" + REG16[regs[1]], r8="%" + r8))
    c.wrote_flags(*forms[form])


FP_FORMS = [
    "fld1", "fldz", "fldl {m}", "flds {m}", "fildl {m}", "fstpl {m}", "fstps {m}", "fistpl {m}",
    "fnstcw {m}", "fldcw {m}", "fnstsw %ax", "fnstenv {m}", "fninit", "fwait", "fxsave {m16}",
    "fxrstor {m16}", "fnsave {m}", "frstor {m}", "fadd %st(0), %st(0)", "fstpt {m}", "fldt {m}",
    "fprem", "fsqrt", "fsin", "fucomip %st(1), %st", "fisttpl {m}", "emms", "movd %eax, %mm0",
    "movq {m}, %mm1", "paddb %mm1, %mm2", "movd %mm0, {m}", "movdqu {m}, %xmm0",
    "movdqu %xmm1, {m}", "movups {m}, %xmm2", "addps %xmm1, %xmm0", "pxor %xmm0, %xmm0",
    "movd %eax, %xmm3", "cvtsi2sd %eax, %xmm1", "ldmxcsr {m}", "stmxcsr {m}",
    "phaddd %xmm1, %xmm1", "pcmpestrm $0x0c, {m16}, %xmm1", "movss {m}, %xmm4",
    "sqrtsd %xmm1, %xmm2",
    # Operands on no page, or running into the never-mapped one: refused all the
    # same, and nothing of them stored.
    "fldl 0x41414140", "fstpl 0x41414140", "movdqu %xmm1, 0x41414140", "fxsave 0x41414100",
    "movdqu %xmm0, 0x20003ff8", "movdqu %xmm0, 0x20003ff4", "fstpt 0x20003ffa",
    "fxsave 0x20003f00", "fnsave 0x20003fd0", "movq %mm0, 0x20003ffc",
]


def g_fp(c):
    for _ in range(c.rng.randrange(0, 4)):
        straight(c)
    form = c.rng.choice(FP_FORMS)
    m = f"{c.target(32, 'a') & ~0xF:#x}"
    label = "fp_" + c.label()[2:]  # a symbol of its own, for the native run's int3
    c.emit(f"{label}:")
    c.fp_labels.append(label)
    c.emit(form.format(m=m, m16=f"{(DATA_A + 0x400):#x}"))
    for _ in range(c.rng.randrange(0, 3)):
        straight(c)


# Control structures.

def g_call(c):
    if c.function_depth >= 2:
        return straight(c)
    rng = c.rng
    name = c.label()
    how = rng.choice(["direct", "direct", "reg", "mem", "table"])
    args = rng.randrange(0, 3)
    for _ in range(args):
        c.emit(f"pushl ${c.imm(32):#x}")
    callee_pops = args and rng.random() < 0.5
    if how == "direct":
        c.emit(f"call {name}")
    elif how == "reg":
        r = c.reg(32)
        c.emit(f"movl ${name}, %{r}")
        c.emit(f"call *%{r}")
    elif how == "mem":
        c.tables.append(f"{name}_ptr: .long {name}")
        c.emit(f"call *{name}_ptr")
    else:
        r = c.reg(32)
        c.tables.append(f"{name}_tbl: .long {name}, {name}, {name}, {name}")
        c.emit(f"andl $3, %{r}")
        c.emit(f"call *{name}_tbl(,%{r},4)")
    # The callee: a block of its own, with no knowledge of ESP's value.
    inner = c.callee()
    for _ in range(rng.randrange(1, 6)):
        if rng.random() < 0.15:
            g_call(inner)
        else:
            straight(inner)
        if args and rng.random() < 0.2:
            # An argument, read through ESP relative to the callee's own pushes.
            slot = 4 + inner.depth + 4 * rng.randrange(0, args)
            inner.emit(f"movl {slot}(%esp), %{inner.reg(32)}")
    balance(inner)
    inner.emit(f"ret ${4 * args}" if callee_pops else "ret")
    c.functions += [f"{name}:"] + inner.lines
    if args and not callee_pops:
        c.emit(f"addl ${4 * args}, %esp")
    c.set_undef(ARITH)


def balance(c, depth=0):
    """Pops what the block pushed since the stack was DEPTH bytes deep."""
    while c.depth > depth:
        if c.rng.random() < 0.5:
            c.emit(f"popl %{c.reg(32)}")
        else:
            c.emit("leal 4(%esp), %esp")
        c.depth -= 4


def block(c, low, high):
    """A few instructions of the common mix, the stack as it was at the end."""
    depth = c.depth
    for _ in range(c.rng.randrange(low, high)):
        straight(c)
    balance(c, depth)


def g_jump_table(c):
    name = c.label()
    r = c.reg(32)
    c.emit(f"andl $3, %{r}")
    c.produced("and/or/xor/test")
    c.tables.append(f"{name}_jt: .long {name}_0, {name}_1, {name}_2, {name}_3")
    c.emit(f"jmp *{name}_jt(,%{r},4)")
    start = c.undef
    ends = 0
    for k in range(4):
        c.emit(f"{name}_{k}:")
        c.undef = start
        block(c, 0, 3)
        ends |= c.undef
        c.emit(f"jmp {name}_end")
    c.emit(f"{name}_end:")
    c.set_undef(ends)


def g_if_else(c):
    cond = c.rng.choice(CONDITIONS)
    c.read_flags(CONDITION_READS[cond])
    other, end = c.label(), c.label()
    start = c.undef
    c.emit(f"j{cond} {other}")
    block(c, 1, 4)
    after_then = c.undef
    c.emit(f"jmp {end}")
    c.emit(f"{other}:")
    c.undef = start
    block(c, 1, 4)
    c.emit(f"{end}:")
    c.set_undef(c.undef | after_then)


def g_enter_leave(c):
    if "ebp" in c.reserved or not c.esp_known:
        return straight(c)
    rng = c.rng
    level = rng.randrange(0, 4)
    # Nested levels copy frame pointers from below EBP: point it into the stack page.
    c.emit(f"movl ${STACK_LOW + 0x400 + 4 * rng.randrange(0, 64):#x}, %ebp")
    c.emit(f"enter ${4 * rng.randrange(0, 8)}, ${level}")
    depth = c.depth
    c.esp_known = False
    c.reserved.add("ebp")
    for _ in range(rng.randrange(0, 4)):
        straight(c)
    c.emit("leave")  # ESP from EBP: whatever the block pushed goes with the frame
    c.depth = depth
    c.reserved.discard("ebp")
    c.esp_known = True


# The most bytes one line of the generator's assembles to (prefixes, an
# address with a 32-bit displacement, a 32-bit immediate).
MAX_LINE_BYTES = 15


def short_branch(c, op, target, lines):
    """OP (loop, loopz, loopnz: 8-bit displacements only) back to TARGET, LINES
    lines before; through a jump when the loop may be too long for it."""
    if lines * MAX_LINE_BYTES < 120:
        c.emit(f"{op} {target}")
        return
    again, done = c.label(), c.label()
    c.emit(f"{op} {again}")
    c.emit(f"jmp {done}")
    c.emit(f"{again}:")
    c.emit(f"jmp {target}")
    c.emit(f"{done}:")


def loop_body(c, count):
    for _ in range(count):
        c.rng.choices([straight, g_if_else, g_string_in_loop, g_muldiv], [8, 1, 1, 1])[0](c)


def g_string_in_loop(c):
    if {"esi", "edi", "ecx", "eax"} & c.reserved:
        return straight(c)
    g_string(c)


def g_loop(c):
    """One loop of a random shape, its counter reserved while it runs."""
    rng = c.rng
    shape = rng.choices(["dec-jnz", "cmp-jl", "loop", "loopz", "loopnz", "side-exit", "search",
                         "fault-in-pass", "nested"],
                        [3, 3, 3, 2, 2, 3, 3, 0 if c.single_step else 1, 2])[0]
    top, out = c.label(), c.label()
    n = rng.randrange(1, 12)
    counter = "ecx" if shape in ("loop", "loopz", "loopnz") else c.reg(32)
    if counter in c.reserved:
        return straight(c)
    c.reserved.add(counter)
    depth = c.depth
    if shape == "dec-jnz":
        c.emit(f"movl ${n}, %{counter}")
        c.emit(f"{top}:")
        c.set_undef(ARITH)
        loop_body(c, rng.randrange(1, 5))
        balance(c, depth)
        c.emit(f"decl %{counter}")
        c.emit(f"jnz {top}")
        c.wrote_flags(ARITH & ~CF)
    elif shape == "cmp-jl":
        c.emit(f"movl $0, %{counter}")
        c.emit(f"{top}:")
        c.set_undef(ARITH)
        loop_body(c, rng.randrange(1, 5))
        balance(c, depth)
        c.emit(f"incl %{counter}")
        c.emit(f"cmpl ${n}, %{counter}")
        c.emit(f"jl {top}")
        c.set_undef(0)
    elif shape in ("loop", "loopz", "loopnz"):
        c.emit(f"movl ${n}, %ecx")
        c.emit(f"{top}:")
        first = len(c.lines)
        c.set_undef(ARITH)
        loop_body(c, rng.randrange(1, 5))
        balance(c, depth)
        if shape != "loop":
            c.read_flags(ZF)
        short_branch(c, shape, top, len(c.lines) - first)
    elif shape == "side-exit":
        c.emit(f"movl ${n}, %{counter}")
        c.emit(f"{top}:")
        c.emit(f"decl %{counter}")
        c.emit(f"js {out}")
        c.set_undef(CF)
        loop_body(c, rng.randrange(1, 4))
        balance(c, depth)
        c.emit(f"testl %{counter}, %{counter}")
        c.emit(f"jns {top}")
        c.emit(f"{out}:")
        c.set_undef(ARITH)
    elif shape == "search":
        pointer = c.reg(32)
        c.reserved.add(pointer)
        start = c.target(8, "a")
        start = min(start, DATA_A + 0x1000 - n)
        c.emit(f"movl ${start:#x}, %{pointer}")
        c.emit(f"movl ${n}, %{counter}")
        c.emit(f"{top}:")
        c.emit(f"cmpb ${c.rng.getrandbits(8):#x}, (%{pointer})")
        c.emit(f"je {out}")
        c.set_undef(0)
        loop_body(c, rng.randrange(0, 3))
        balance(c, depth)
        c.emit(f"incl %{pointer}")
        c.emit(f"decl %{counter}")
        c.emit(f"jnz {top}")
        c.emit(f"{out}:")
        c.set_undef(ARITH)
        c.reserved.discard(pointer)
    elif shape == "fault-in-pass":
        # A store walking towards the unmapped page past EDGE: it faults in a
        # later pass, or the loop ends first.
        pointer = c.reg(32)
        c.reserved.add(pointer)
        stride = rng.choice([1, 2, 4, 8])
        c.emit(f"movl ${FILE + FILE_SIZE - stride * rng.randrange(2, 10) + rng.randrange(0, 3):#x}, "
               f"%{pointer}")
        c.emit(f"movl ${n}, %{counter}")
        c.emit(f"{top}:")
        c.set_undef(ARITH)
        loop_body(c, rng.randrange(0, 3))
        balance(c, depth)
        c.emit(f"movl %{c.reg(32)}, (%{pointer})")
        c.emit(f"addl ${stride}, %{pointer}")
        c.emit(f"decl %{counter}")
        c.emit(f"jnz {top}")
        c.set_undef(ARITH)
        c.reserved.discard(pointer)
    else:
        inner = c.reg(32)
        c.reserved.add(inner)
        inner_top = c.label()
        c.emit(f"movl ${n}, %{counter}")
        c.emit(f"{top}:")
        c.emit(f"movl ${rng.randrange(1, 5)}, %{inner}")
        c.emit(f"{inner_top}:")
        c.set_undef(ARITH)
        loop_body(c, rng.randrange(1, 3))
        balance(c, depth)
        c.emit(f"decl %{inner}")
        c.emit(f"jnz {inner_top}")
        c.emit(f"decl %{counter}")
        c.emit(f"jnz {top}")
        c.wrote_flags(ARITH & ~CF)
        c.reserved.discard(inner)
    c.reserved.discard(counter)


def g_long_loop(c):
    """A loop whose pass is one long straight block: the translator's limits
    on a block, and registers kept in host registers from pass to pass."""
    rng = c.rng
    counter = c.reg(32)
    c.reserved.add(counter)
    top = c.label()
    c.emit(f"movl ${rng.randrange(1, 6)}, %{counter}")
    c.emit(f"{top}:")
    c.set_undef(ARITH)
    c.no_branches = True
    depth = c.depth
    for _ in range(rng.randrange(40, 260)):
        straight(c)
    balance(c, depth)
    c.no_branches = False
    c.emit(f"decl %{counter}")
    c.emit(f"jnz {top}")
    c.wrote_flags(ARITH & ~CF)
    c.reserved.discard(counter)


CATEGORY_GROUPS = {
    "alu": [(g_alu, 6), (g_unary, 2), (g_shift, 4), (g_muldiv, 3), (g_bits, 3), (g_bcd, 2)],
    "flags": [(g_consumer, 8), (g_alu, 3), (g_shift, 2), (g_bits, 1), (g_if_else, 1)],
    "addressing": [(g_addressing, 8), (g_move, 2), (g_crossing, 0.2)],
    "partial": [(g_partial, 6), (g_move, 3)],
    "strings": [(g_string, 6)],
    "control": [(g_call, 3), (g_jump_table, 2), (g_if_else, 2), (g_enter_leave, 1)],
    "loops": [(g_loop, 4)],
    "long-blocks": [(g_long_loop, 4)],
    "lock": [(g_lock, 5)],
    "loopz-ecx0": [(g_loopz, 4)],
    "lock-neg": [(g_lock_neg, 4)],
    "cmpxchg8b": [(g_cmpxchg8b, 4)],
    "lock-refused": [],
    "faulting": [],
    "io": [],
    "fault-kind": [],
    "extensions": [(g_extension, 4)],
    "bmi": [(g_bmi, 4), (g_consumer, 2)],
    "fp": [],
}
# Everything at once but the cases of a known defect each (their own
# categories) and the two that end the program.
CATEGORY_GROUPS["mixed"] = [pair for name, pairs in CATEGORY_GROUPS.items()
                            if name not in ("loopz-ecx0", "lock-neg", "cmpxchg8b", "lock-refused",
                                            "faulting", "io", "fault-kind", "extensions", "bmi",
                                            "fp") for pair in pairs]


def generate(category, seed, single_step=False):
    """The program named CATEGORY-SEED. For SINGLE_STEP (the budget sweep) it
    has no pushf, which the processor's single step would push TF set in, and
    no fault, and its finish leaves the data segment out."""
    if category not in CATEGORIES:
        raise ValueError(f"unknown category {category}")
    name = f"{category}-{seed}"
    rng = random.Random(name)
    c = Context(rng)
    c.single_step = single_step
    start = [f"movl ${STACK_TOP:#x}, %esp"]
    for r in REG32:
        start.append(f"movl ${c.imm(32):#x}, %{r}")
    start.append(f"pushl ${rng.getrandbits(12) & (ARITH | DF) | 0x2:#x}")
    start.append("popfl")
    c.undef = 0

    groups, weights = zip(*CATEGORY_GROUPS[category]) if CATEGORY_GROUPS[category] else ((), ())
    units = []
    count = rng.randrange(4, 24)
    last_special = {"lock-refused": g_lock_refused, "faulting": g_faulting,
                    "io": g_io, "fault-kind": g_fault_kind, "fp": g_fp}.get(category)
    for i in range(count):
        c.lines, c.fresh, c.relied = [], 0, 0
        labels, functions, tables = len(c.fp_labels), len(c.functions), len(c.tables)
        if last_special and i == count - 1:
            attempt(c, last_special)
        elif not groups or (category != "mixed" and rng.random() < 0.3):
            straight(c)
        else:
            attempt(c, rng.choices(groups, weights)[0])
        balance(c)
        # For the shrinker: the flags the unit read from before it, and what it
        # leaves undefined (those it did not write stay as they were).
        units.append(Unit(lines=list(c.lines), needs=c.relied, keep=ARITH & ~c.fresh,
                          add=c.undef & c.fresh, fp=c.fp_labels[labels:],
                          functions=c.functions[functions:], tables=c.tables[tables:]))
    data_b = bytes(rng.getrandbits(8) for _ in range(DATA_B_SIZE))
    file_init = bytes(rng.getrandbits(8) for _ in range(FILE_SIZE))
    return Program(name, units, data_b, file_init, start, copy_data=not single_step)
