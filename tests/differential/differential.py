#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The differential test: random i386 programs under `vardek` and natively.

  differential.py programs [--categories A,B] [--seeds FIRST-LAST | --seconds S] ...
  differential.py budgets [--shapes A,B] [--seeds FIRST-LAST] ...
  differential.py show NAME          # the common code of a program or shape
  differential.py rules              # what is masked, and the rule for floating point

Each program is linked twice from the same assembly (layout.ld): once for
Vardek (vardek.s) and once for Linux i386 (linux.s). Both map the same
scratch file at the same address. `programs` compares how each ended (exit
status, or the kind, EIP and address of a fault), every register and the
flags stored at the finish, and every byte of the scratch file. `budgets`
runs `vardek run --budget N` for every N from 1 to the length of a loop
program and compares the stop EIP and the scratch file with the native state
after N single steps (ptrace). A difference is shrunk to the fewest units
that still show it. Exit status: 0 when nothing differed, 1 otherwise.
"""

import argparse
import concurrent.futures
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.dont_write_bytecode = True  # nothing written into the source tree
import generate  # noqa: E402
import shapes  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
# The Vardek start-up runs this many instructions before the common code, its
# exit this many after it (vardek.s).
START_INSTRUCTIONS = 10
EXIT_INSTRUCTIONS = 4
STATS = re.compile(r"process 1 \([^)]*\): (\d+) instructions")
# A bound on every run: the programs end within a few thousand instructions.
BUDGET_BOUND = 10_000_000
RUN_TIMEOUT = 60

FAULT = re.compile(r"vardek: process 1 \([^)]*\): (.*) at eip (0x[0-9a-f]+)")
FAULT_KINDS = [
    (re.compile(r"page fault (reading|writing|executing) (0x[0-9a-f]+)"), "page-fault"),
    (re.compile(r"protection fault (reading|writing|executing) (0x[0-9a-f]+)"), "protection-fault"),
    (re.compile(r"invalid opcode"), "invalid-opcode"),
    (re.compile(r"divide error"), "divide-error"),
    # #GP (I/O at IOPL 0, an int n without a gate too), #OF and #BR: the host
    # delivers all three as the same SIGSEGV, so they compare as one kind.
    (re.compile(r"general protection fault"), "gp/of/br"),
    (re.compile(r"privileged instruction"), "gp/of/br"),
    (re.compile(r"unexpected interrupt"), "gp/of/br"),
    (re.compile(r"overflow \(into\)"), "gp/of/br"),
    (re.compile(r"bound range exceeded"), "gp/of/br"),
    (re.compile(r"breakpoint"), "breakpoint"),
    (re.compile(r"floating point"), "fp-unavailable"),
    (re.compile(r"instruction budget exhausted"), "budget"),
]


class Tools:
    """The two commands and the objects every program links with."""

    def __init__(self, vardek, native, work):
        self.vardek, self.native, self.work = vardek, native, pathlib.Path(work)
        self.work.mkdir(parents=True, exist_ok=True)
        for side in ("vardek", "linux"):
            subprocess.run(["as", "--32", "-o", str(self.work / f"{side}.o"), str(HERE / f"{side}.s")],
                           check=True)

    def build(self, program, selected, directory):
        """Links PROGRAM (its SELECTED units) for both platforms in DIRECTORY."""
        source = directory / "body.s"
        source.write_text(program.source(selected))
        commands = [["as", "--32", "-o", str(directory / "body.o"), str(source)]]
        for side in ("vardek", "linux"):
            commands.append(["ld", "-m", "elf_i386", "-static", "-T", str(HERE / "layout.ld"),
                             "-o", str(directory / side), str(self.work / f"{side}.o"),
                             str(directory / "body.o")])
        for command in commands:
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                raise RuntimeError(f"{program.name}: {command[0]} failed: {done.stderr.strip()}")

    def symbols(self, executable, names):
        if not names:
            return []
        out = subprocess.run(["nm", str(executable)], check=True, capture_output=True, text=True)
        table = {parts[2]: int(parts[0], 16) for parts in
                 (line.split() for line in out.stdout.splitlines()) if len(parts) == 3}
        return [table[name] for name in names]


def vardek_outcome(stderr, status):
    """How the Vardek run ended, in the comparison's terms."""
    match = FAULT.search(stderr)
    if not match:
        return ("exit", status) if status != 255 or not stderr else ("other", stderr.strip())
    what, eip = match.group(1), int(match.group(2), 16)
    for pattern, kind in FAULT_KINDS:
        m = pattern.match(what)
        if m:
            address = int(m.group(2), 16) if kind in ("page-fault", "protection-fault") else 0
            return ("fault", kind, eip, address)
    return ("fault", what, eip, 0)


def native_outcome(line):
    words = line.split()
    if words[0] == "exit":
        return ("exit", int(words[1]))
    if words[0] == "stop":
        return ("fault", "fp-unavailable", int(words[1], 16), 0)
    if words[0] == "fault":
        return ("fault", words[1], int(words[2], 16), int(words[3], 16))
    return ("other", line)


def describe(outcome):
    if outcome[0] == "fault":
        kind, eip, address = outcome[1:]
        return f"{kind} at eip {eip:#010x}" + (f" address {address:#010x}" if address else "")
    return " ".join(str(x) for x in outcome)


def dump_words(data, mask):
    names = ["eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eflags"]
    base = generate.DUMP - generate.FILE
    words = [int.from_bytes(data[base + 4 * i:base + 4 * i + 4], "little") for i in range(9)]
    words[8] &= ~mask
    return dict(zip(names, words))


def compare_files(vardek, native, flags_mask, with_dump=True):
    """The first differences of two scratch files, the flags word under its mask."""
    offset = generate.DUMP_FLAGS - generate.FILE
    v, n = bytearray(vardek), bytearray(native)
    for i in range(4):
        keep = ~(flags_mask >> (8 * i)) & 0xFF
        v[offset + i] &= keep
        n[offset + i] &= keep
    differences = []
    dump = range(generate.DUMP - generate.FILE, generate.DUMP - generate.FILE + 36)
    if with_dump and v[dump.start:dump.stop] != n[dump.start:dump.stop]:
        dv, dn = dump_words(v, 0), dump_words(n, 0)
        differences += [f"{name} {dv[name]:#010x} (native {dn[name]:#010x})" for name in dv
                        if dv[name] != dn[name]]
    for i in range(len(v)):
        if i in dump:
            continue
        if v[i] != n[i]:
            differences.append(f"byte {generate.FILE + i:#010x}: {v[i]:#04x} (native {n[i]:#04x})")
            if len(differences) > 8:
                differences.append("...")
                break
    return differences


def run_program(tools, program, selected, directory, ended=None):
    """Builds and runs one program both ways; returns a list of differences.
    ENDED, a dict, counts how the native runs ended."""
    directory.mkdir(parents=True, exist_ok=True)
    tools.build(program, selected, directory)
    roots = {}
    for side in ("vardek", "linux"):
        roots[side] = directory / f"root-{side}"
        roots[side].mkdir(exist_ok=True)
        (roots[side] / "scratch").write_bytes(program.file_init)
    v = subprocess.run([tools.vardek, "run", "--root", str(roots["vardek"]), "--budget",
                        str(BUDGET_BOUND), str(directory / "vardek")],
                       capture_output=True, text=True, timeout=RUN_TIMEOUT)
    stops = tools.symbols(directory / "linux", program.fp_labels(selected))
    n = subprocess.run([tools.native, "run", str(roots["linux"]), str(directory / "linux")] +
                       [arg for s in stops for arg in ("--stop", hex(s))],
                       capture_output=True, text=True, timeout=RUN_TIMEOUT)
    if n.returncode != 0:
        raise RuntimeError(f"{program.name}: native run failed: {n.stderr.strip()}")
    vo, no = vardek_outcome(v.stderr, v.returncode), native_outcome(n.stdout.strip())
    if ended is not None:
        key = no[1] if no[0] == "fault" else no[0]
        ended[key] = ended.get(key, 0) + 1
    differences = []
    if vo != no:
        differences.append(f"ended: {describe(vo)} (native {describe(no)})")
    mask = program.undefined_at_end(selected) if vo[0] == "exit" else 0
    # Where only one side reached the finish, its dump says nothing more.
    differences += compare_files((roots["vardek"] / "scratch").read_bytes(),
                                 (roots["linux"] / "scratch").read_bytes(), mask,
                                 with_dump=vo[0] == no[0])
    return differences


def shrink(tools, program, directory):
    """The fewest units that still differ: the shortest prefix, then units dropped one by one."""
    units = list(range(len(program.units)))

    def differs(selected):
        return program.valid(selected) and run_program(tools, program, selected, directory)

    prefix = units
    for k in range(1, len(units) + 1):
        if differs(set(units[:k])):
            prefix = units[:k]
            break
    kept = list(prefix)
    for unit in list(prefix[:-1]):
        trial = [u for u in kept if u != unit]
        if differs(set(trial)):
            kept = trial
    return set(kept)


def parse_range(text):
    """FIRST-LAST, or seeds separated by commas."""
    if "," in text:
        return [int(seed) for seed in text.split(",")]
    first, _, last = text.partition("-")
    return range(int(first), int(last or first) + 1)


# The exit status of a run whose every case waits for an open defect
# (CTest's SKIP_RETURN_CODE).
ALL_WAITING = 77


def chosen(names, known, waiting, include_waiting):
    """NAMES (or all KNOWN), less those that wait for an open defect, each said."""
    names = names.split(",") if names else list(known)
    for name in names:
        if name not in known:
            sys.exit(f"differential: unknown name {name}")
    if include_waiting:
        return names
    for name in names:
        if name in waiting:
            print(f"{name}: left out, it waits for {waiting[name]} (--include-waiting runs it)")
    return [name for name in names if name not in waiting]


def cases(names, args):
    """(name, seed) for every seed of --seeds, or from --first-seed until --seconds pass."""
    if args.seconds is None:
        for seed in parse_range(args.seeds or "1"):
            for name in names:
                yield name, seed
        return
    deadline = time.monotonic() + args.seconds
    seed = args.first_seed
    while time.monotonic() < deadline:
        for name in names:
            yield name, seed
        seed += 1


def in_parallel(function, items, jobs):
    """FUNCTION of each of ITEMS on JOBS threads, as they finish; takes items as it goes."""
    items = iter(items)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        pending = set()
        while True:
            for item in items:
                pending.add(pool.submit(function, item))
                if len(pending) >= 2 * jobs:
                    break
            if not pending:
                return
            done, pending = concurrent.futures.wait(
                pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in done:
                yield future.result()


def check_programs(tools, args):
    categories = chosen(args.categories, generate.CATEGORIES, generate.WAITING,
                        args.include_waiting)
    if not categories:
        return ALL_WAITING
    counts = {c: [0, 0] for c in categories}  # programs, differing
    ended = {c: {} for c in categories}  # how the native runs ended, by category
    failures = []

    def one(case):
        category, seed = case
        program = generate.generate(category, seed)
        directory = tools.work / program.name
        try:
            differences = run_program(tools, program, None, directory, ended[category])
            if differences and args.shrink:
                kept = shrink(tools, program, directory)
                return case, differences, program.source(kept), run_program(
                    tools, program, kept, directory)
            return case, differences, None, None
        finally:
            if not args.keep:
                shutil.rmtree(directory, ignore_errors=True)

    for (category, seed), differences, shrunk, shrunk_differences in in_parallel(
            one, cases(categories, args), args.jobs):
        counts[category][0] += 1
        if differences:
            counts[category][1] += 1
            failures.append((f"{category}-{seed}", differences, shrunk, shrunk_differences))

    for name, differences, shrunk, shrunk_differences in sorted(failures):
        print(f"DIFFERS {name}: " + "; ".join(differences[:6]))
        if shrunk is not None:
            body = shrunk.split("jmp finish")[0].split("popfl\n", 1)[-1]
            print(f"  shrunk ({'; '.join(shrunk_differences[:4])}):")
            print("".join("    " + line + "\n" for line in body.splitlines()
                          if line.strip() and not line.startswith("# unit")))
    total = sum(n for n, _ in counts.values())
    differing = sum(d for _, d in counts.values())
    for category in categories:
        n, d = counts[category]
        waiting = f"  (waits for: {generate.WAITING[category]})" if category in generate.WAITING else ""
        how = ", ".join(f"{k} {v}" for k, v in sorted(ended[category].items()))
        print(f"{category:14} {d} of {n} differ{waiting}  [native: {how}]")
    print(f"programs: {differing} of {total} differ")
    return 1 if differing else 0


def check_budgets(tools, args):
    names = chosen(args.shapes, shapes.SHAPES, shapes.WAITING, args.include_waiting)
    if not names:
        return ALL_WAITING
    results = {}

    def budgets_of(case):
        name, seed = case
        program = shapes.shape(name, seed)
        directory = tools.work / f"budget-{program.name}"
        directory.mkdir(parents=True, exist_ok=True)
        try:
            return case, budget_differences(tools, program, directory, args)
        finally:
            if not args.keep:
                shutil.rmtree(directory, ignore_errors=True)

    for case, result in in_parallel(budgets_of, cases(names, args), max(1, args.jobs // BUDGET_THREADS)):
        results[case] = result
    for (name, seed), (length, wrong) in sorted(results.items()):
        stops = [w for w in wrong if w[0] != "whole"]
        for budget, text in [w for w in wrong if w[0] == "whole"] + stops[:5]:
            where = "the whole run" if budget == "whole" else f"--budget {budget}"
            print(f"WRONG {name}-{seed} {where}: {text}")
        if len(stops) > 5:
            print(f"  ... and {len(stops) - 5} more budgets of {name}-{seed}")
    # Per shape: programs, budgets, wrong stops, whole runs miscounted.
    per_shape = {name: [0, 0, 0, 0] for name in names}
    for (name, _), (length, wrong) in results.items():
        entry = per_shape[name]
        miscounted = sum(1 for w in wrong if w[0] == "whole")
        entry[0] += 1
        entry[1] += length
        entry[2] += len(wrong) - miscounted
        entry[3] += miscounted
    for name in names:
        programs, length, wrong, miscounted = per_shape[name]
        waiting = f"  (waits for: {shapes.WAITING[name]})" if name in shapes.WAITING else ""
        print(f"{name:18} {wrong} wrong stops of {length} budgets, {miscounted} of {programs} "
              f"whole runs miscounted{waiting}")
    totals = [sum(entry[i] for entry in per_shape.values()) for i in range(4)]
    print(f"budgets: {totals[2]} wrong stops of {totals[1]}, {totals[3]} of {totals[0]} whole "
          "runs miscounted")
    return 1 if totals[2] or totals[3] else 0


def native_trace(tools, program, directory):
    """The processor's state after each step: [(eip, scratch bytes)], index 0 the start."""
    root = directory / "root-linux"
    root.mkdir(exist_ok=True)
    (root / "scratch").write_bytes(program.file_init)
    out = subprocess.run([tools.native, "trace", str(root), str(directory / "linux"),
                          "--from", hex(generate.BODY), "--until", hex(generate.PLATFORM_EXIT),
                          "--region", hex(generate.FILE), str(generate.FILE_SIZE)],
                         capture_output=True, text=True, timeout=RUN_TIMEOUT, check=True)
    memory = bytearray(program.file_init)
    states = [(generate.BODY, bytes(memory))]
    current = end = None
    for line in out.stdout.splitlines():
        words = line.split()
        if words[0] == "end":
            end = words[1:]
        # A step's stores follow its line: the step is complete at the next one.
        if words[0] in ("step", "end") and current is not None:
            states.append((current, bytes(memory)))
            current = None
        if words[0] == "step":
            current = int(words[2], 16)
        elif words[0] == "store":
            offset, data = int(words[1]), bytes.fromhex(words[2])
            memory[offset:offset + len(data)] = data
    if end[0] != "until":
        raise RuntimeError(f"{program.name}: the native run did not reach the finish: {end}")
    return states


# The vardek runs of one program's budgets that run at once; --jobs divided
# by it is how many programs are swept at once.
BUDGET_THREADS = 4

# Single-stepping leaves TF set in what the finish's pushf stores natively.
TRACE_FLAG = 0x100


def budget_differences(tools, program, directory, args):
    """(length, [(budget, difference)]) for every budget of PROGRAM."""
    tools.build(program, None, directory)
    states = native_trace(tools, program, directory)
    length = len(states) - 1
    mask = program.undefined_at_end() | TRACE_FLAG

    def one(budget):
        root = directory / f"root-{budget}"
        root.mkdir(exist_ok=True)
        (root / "scratch").write_bytes(program.file_init)
        run = subprocess.run([tools.vardek, "run", "--root", str(root), "--budget",
                              str(START_INSTRUCTIONS + budget), str(directory / "vardek")],
                             capture_output=True, text=True, timeout=RUN_TIMEOUT)
        outcome = vardek_outcome(run.stderr, run.returncode)
        stored = (root / "scratch").read_bytes()
        shutil.rmtree(root, ignore_errors=True)
        eip, expected = states[budget]
        problems = []
        if outcome[:2] != ("fault", "budget"):
            problems.append(f"ended: {describe(outcome)} (native: stopped at {eip:#010x})")
        elif outcome[2] != eip:
            problems.append(f"stopped at {outcome[2]:#010x} (native {eip:#010x})")
        problems += compare_files(stored, expected, mask)
        return budget, "; ".join(problems[:4])

    def whole():
        # The whole run, unbounded: --stats counts the start-up, the common code
        # (as many instructions as the processor stepped) and the exit.
        root = directory / "root-whole"
        root.mkdir(exist_ok=True)
        (root / "scratch").write_bytes(program.file_init)
        run = subprocess.run([tools.vardek, "run", "--root", str(root), "--stats",
                              str(directory / "vardek")],
                             capture_output=True, text=True, timeout=RUN_TIMEOUT)
        counted = STATS.search(run.stderr)
        expected = START_INSTRUCTIONS + length + EXIT_INSTRUCTIONS
        if not counted or int(counted.group(1)) != expected:
            return "whole", (f"--stats: {counted.group(1) if counted else run.stderr.strip()} "
                             f"instructions (native {expected})")
        return "whole", ""

    with concurrent.futures.ThreadPoolExecutor(BUDGET_THREADS) as pool:
        results = list(pool.map(one, range(0 if args.check_start else 1, length + 1)))
        results.append(whole())
    return length, [(b, text) for b, text in results if text]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["programs", "budgets", "show", "rules"])
    parser.add_argument("name", nargs="?", help="for show: CATEGORY-SEED or budget-SHAPE-SEED")
    parser.add_argument("--vardek", default="build/bin/vardek")
    parser.add_argument("--native", default="build/tests/differential-native")
    parser.add_argument("--work", help="a directory for the programs (default: a fresh one)")
    parser.add_argument("--categories", help="programs: the categories (default: all not waiting)")
    parser.add_argument("--shapes", help="budgets: the loop shapes (default: all not waiting)")
    parser.add_argument("--seeds", help="FIRST-LAST: the seeds of each category or shape")
    parser.add_argument("--seconds", type=float, help="seeds from --first-seed until then")
    parser.add_argument("--first-seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--include-waiting", action="store_true",
                        help="also the categories and shapes that wait for an open defect")
    parser.add_argument("--shrink", action="store_true", help="shrink each differing program")
    parser.add_argument("--keep", action="store_true", help="keep every program's files")
    parser.add_argument("--check-start", action="store_true",
                        help="budgets: also budget 0, which must stop at the common code")
    args = parser.parse_args()
    if args.mode == "rules":
        print(generate.FP_RULE)
        for name, (flags, reason) in generate.UNDEFINED_FLAGS.items():
            print(f"{name:26} {flags:#06x}  {reason}")
        return 0
    if args.mode == "show":
        if args.name.startswith("budget-"):
            name, _, seed = args.name.removeprefix("budget-").rpartition("-")
            print(shapes.shape(name, int(seed)).source(), end="")
        else:
            category, _, seed = args.name.rpartition("-")
            print(generate.generate(category, int(seed)).source(), end="")
        return 0
    work = args.work or tempfile.mkdtemp(prefix="vardek-differential-")
    try:
        tools = Tools(os.path.abspath(args.vardek), os.path.abspath(args.native), work)
        if args.mode == "programs":
            return check_programs(tools, args)
        return check_budgets(tools, args)
    finally:
        if not args.work and not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
