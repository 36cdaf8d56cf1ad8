# SPDX-License-Identifier: GPL-2.0-or-later
"""Times calls of one function from Python for vardek-bench:
    python3 python_calls.py PROGRAM SYMBOL CALLS
prints the seconds that CALLS calls of SYMBOL took, after as many calls
again to warm up, and the instruction count of one call."""

import sys
import time

from vardek.harness import End, Guest


def main(program, symbol, calls):
    guest = Guest(program)
    outcome = None
    for _ in range(calls):
        outcome = guest.call(symbol, [])
    if outcome is None or outcome.end != End.Returned:
        sys.exit(f"the call of {symbol} did not return: {outcome}")
    start = time.perf_counter()
    for _ in range(calls):
        guest.call(symbol, [])
    seconds = time.perf_counter() - start
    print(seconds, outcome.instructions)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
