# SPDX-License-Identifier: GPL-2.0-or-later
"""Loop programs for the budget sweep: one loop of each shape, storing into
the mapped scratch file as it goes, so that a stop shows both where it
happened and what had been stored by then.

The seed sets the number of passes and where the stores go. No shape uses
pushf: under a single step the processor pushes TF set.
"""

import random

import generate as g

A = g.DATA_A  # the stores' page of the file


def _dec_jnz(r):
    n = r.randrange(3, 40)
    return [f"movl ${n}, %ecx", "1:", f"movl %ecx, {A:#x}(,%ecx,4)", "decl %ecx", "jnz 1b"]


def _cmp_jl(r):
    n = r.randrange(3, 40)
    return ["xorl %esi, %esi", "1:", f"movb %al, {A:#x}(%esi)", "addl $3, %eax", "incl %esi",
            f"cmpl ${n}, %esi", "jl 1b"]


def _loop(r):
    n = r.randrange(3, 40)
    return [f"movl ${n}, %ecx", "1:", f"addl %ecx, {A + 4 * r.randrange(0, 64):#x}",
            f"movw %cx, {A + 0x200:#x}(,%ecx,2)", "loop 1b"]


def _loopnz(r):
    n = r.randrange(6, 40)
    k = r.randrange(0, n - 2)
    return [f"movl ${n}, %ecx", "1:", f"movl %ecx, {A:#x}(,%ecx,4)", f"cmpl ${k}, %ecx",
            "loopnz 1b"]


def _loopz(r):
    n = r.randrange(6, 40)
    return [f"movl ${n}, %ecx", "1:", f"incl {A:#x}(,%ecx,4)",
            f"testl ${r.choice([0x40, 0x20, 0x8])}, %ecx", "loopz 1b"]


def _if_inside(r):
    n = r.randrange(3, 40)
    return [f"movl ${n}, %ecx", "1:", "testl $1, %ecx", "jz 2f", f"movl %ecx, {A:#x}(,%ecx,4)",
            "2:", "decl %ecx", "jnz 1b"]


def _div_inside(r):
    n = r.randrange(3, 30)
    return [f"movl ${r.randrange(2, 9)}, %ebx", f"movl ${n}, %ecx", "1:", "movl %ecx, %eax",
            "xorl %edx, %edx", "divl %ebx", f"movl %edx, {A:#x}(,%ecx,4)", "decl %ecx", "jnz 1b"]


def _rep_movsb(r):
    n = r.randrange(1, 24)
    return ["cld", f"movl ${A + 0x100:#x}, %esi", f"movl ${A + 0x400:#x}, %edi",
            f"movl ${r.randrange(2, 6)}, %ebx", "1:", f"movl ${n}, %ecx", "rep movsb",
            "decl %ebx", "jnz 1b"]


def _side_exit(r):
    # The loop of the report: left by the forward js, or by the jns falling through.
    n = r.randrange(3, 40)
    return [f"movl ${n}, %ecx", "1:", "decl %ecx", "js 2f", "testl %ecx, %ecx", "jns 1b", "2:"]


def _side_exit_store(r):
    n = r.randrange(3, 40)
    return [f"movl ${n}, %ebx", "1:", f"movl %ebx, {A:#x}(,%ebx,4)", "decl %ebx", "js 2f",
            f"addl $1, {A + 0x300:#x}", "testl %ebx, %ebx", "jns 1b", "2:"]


def _search_je(r):
    n = r.randrange(8, 60)
    return [f"movl ${A + 0x800:#x}, %esi", f"movl ${n}, %ecx", "1:", "cmpb $0x5a, (%esi)",
            "je 2f", "movb $0x11, (%esi)", "incl %esi", "decl %ecx", "jnz 1b", "2:",
            f"movl %esi, {A + 0x10:#x}"]


def _break_middle(r):
    n = r.randrange(6, 40)
    k = r.randrange(1, n - 1)
    return [f"movl ${n}, %ecx", "1:", f"movl %ecx, {A:#x}(,%ecx,4)", f"cmpl ${k}, %ecx", "je 2f",
            f"addl %ecx, {A + 0x300:#x}", "decl %ecx", "jnz 1b", "2:"]


def _nested(r):
    return [f"movl ${r.randrange(2, 8)}, %ebx", "1:", "xorl %esi, %esi", "2:",
            f"movb %bl, {A:#x}(%esi,%ebx,8)", "incl %esi", f"cmpl ${r.randrange(2, 8)}, %esi",
            "jl 2b", "decl %ebx", "jnz 1b"]


def _call_inside(r):
    n = r.randrange(3, 30)
    return [f"movl ${n}, %ecx", "1:", "call 3f", "decl %ecx", "jnz 1b", "jmp 4f",
            "3:", f"movl %ecx, {A:#x}(,%ecx,4)", "ret", "4:"]


def _string_down(r):
    n = r.randrange(1, 20)
    return ["std", f"movl ${A + 0x7fc:#x}, %edi", f"movl ${r.randrange(2, 5)}, %ebx", "1:",
            f"movl ${n}, %ecx", "movl %ebx, %eax", "rep stosl", "decl %ebx", "jnz 1b", "cld"]


SHAPES = {
    "dec-jnz": _dec_jnz,
    "cmp-jl": _cmp_jl,
    "loop": _loop,
    "loopnz": _loopnz,
    "loopz": _loopz,
    "if-inside": _if_inside,
    "div-inside": _div_inside,
    "rep-movsb": _rep_movsb,
    "side-exit": _side_exit,
    "side-exit-store": _side_exit_store,
    "search-je": _search_je,
    "break-middle": _break_middle,
    "nested": _nested,
    "call-inside": _call_inside,
    "rep-stos-down": _string_down,
    "random-loops": None,
    "random-mixed": None,
    "random-control": None,
    "random-long-blocks": None,
}

# Shapes left out of the fixed set while the defect they show is open, with
# that defect. Empty when every shape stops where the processor does.
WAITING = {}

# Random programs of the generator's categories, swept the same way.
RANDOM = {"random-loops": "loops", "random-mixed": "mixed", "random-control": "control",
          "random-long-blocks": "long-blocks"}


def shape(name, seed):
    """The loop program named NAME-SEED."""
    if name in RANDOM:
        return g.generate(RANDOM[name], seed, single_step=True)
    rng = random.Random(f"budget-{name}-{seed}")
    lines = SHAPES[name](rng)
    start = [f"movl ${g.STACK_TOP:#x}, %esp"]
    start += [f"movl ${rng.getrandbits(32):#x}, %{r}" for r in g.REG32]
    start += ["pushl $0x202", "popfl"]
    file_init = bytearray(rng.getrandbits(8) for _ in range(g.FILE_SIZE))
    file_init[0x800 + rng.randrange(4, 50)] = 0x5A  # what search-je looks for
    unit = g.Unit(lines=lines, keep=0, add=g.ARITH)
    return g.Program(f"{name}-{seed}", [unit], bytes(g.DATA_B_SIZE), bytes(file_init), start,
                     copy_data=False)
