#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Chaos under gdb: many runs of `vardek run --gdb 0` side by side, each with a
real gdb that continues, steps, goes back, sleeps at stops, detaches, kills or
quits, under deadlines and ending signals sent at random times; then every
run is judged by what it left behind.

Each run is one of: `filer write out` debugged itself; `spawner "filer
write out"` with `--gdb-exec filer` (two children write the same file, gdb
debugs the first); or `stepper spin`, a guest that never ends, under a short
deadline. The client is gdb itself, or now and then a raw protocol client
that sends packets gdb would send (and garbage, and interrupts while the
program runs) without waiting for their answers, then hangs up. filer writes 300,000 bytes of a known pattern
(tests/programs/gdb/filer.cc), so the file is judged byte for byte. Now and
then gdb itself is killed half-way (the connection drops).

A run is lost when:
- vardek or gdb did not end (both are bounded; a hang is a loss);
- gdb died (an internal error, a signal) other than after a signal or the
  deadline ended the run and closed its connection under a command, where
  gdb 13 can fail its own assertion (those are counted apart);
- vardek printed a line with "internal", or a sanitizer report;
- vardek ended by a signal of its own, or with 125, 126 or 127;
- the program's status came back (7, or 14 for spawner) but the file or the
  console is not exactly what the program writes;
- the file holds anything but a prefix of the pattern;
- nothing ended the run early (no signal, no kill, a deadline far away) and
  gdb let the program go on to its end, but it did not end with its status
  and a whole file: the debugger ended the run;
- a spinning guest that gdb let go on was not ended by the deadline (124).

Usage: gdb_chaos.py --build DIR [--runs N | --seconds S] [--jobs J] [--seed K]
Prints one line a lost run, then: runs, bytes checked, losses, internal lines.
Exit status 0 when no run was lost.
"""
import argparse
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

FILE_BYTES = 300000
PIECE = 4096
PATTERN = bytes(ord("a") + i % 23 + i // PIECE % 3 for i in range(FILE_BYTES))
PORT = re.compile(r"waiting for gdb on 127\.0\.0\.1:(\d+)")
# Bounds of one run: waiting for gdb's port, and the whole run.
PORT_WAIT = 20.0
RUN_BOUND = 60.0
# A deadline far enough away that the program never reaches it.
FAR = "30"
WROTE = "wrote out\n"
ENDING_SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]


def commands(rng):
    """gdb's commands for one run and whether they let the program go on to its end."""
    pool = [
        ("continue", 5),
        ("break write", 2),
        ("break main", 1),
        ("delete", 2),
        ("stepi", 1),
        ("stepi 100", 1),
        ("reverse-stepi", 3),
        ("reverse-stepi 50", 1),
        ("reverse-continue", 2),
        ("watch piece[100]", 1),
        ("shell sleep 0.%d" % rng.randint(1, 4), 1),
        ("info registers eip", 1),
    ]
    names = [name for name, _ in pool]
    weights = [weight for _, weight in pool]
    chosen = rng.choices(names, weights, k=rng.randint(2, 9))
    end = rng.choice(["finish", "finish", "detach", "kill", "quit"])
    if end == "finish":
        chosen += ["delete", "continue"]
    elif end == "detach":
        chosen += ["detach"]
    elif end == "kill":
        chosen += ["kill"]
    # "quit": the batch ends and gdb kills the process it started.
    return chosen, end in ("finish", "detach")


def frame(payload):
    return b"$%s#%02x" % (payload.encode(), sum(payload.encode()) & 0xff)


def raw_packets(rng, write_address):
    """A raw client's packets and whether they let the program go on to its end."""
    pool = ["?", "g", "c", "s", "bc", "bs", "\x03", "garbage", "pause", "m8048000,40",
            "Z0,%x,1" % write_address, "z0,%x,1" % write_address, "Z2,804a000,4",
            "qSupported", "vCont?", "Hg0", "p8", "P0=01000000"]
    chosen = rng.choices(pool, k=rng.randint(2, 12))
    end = rng.choice(["hang up", "hang up", "D", "k", "vKill;1"])
    if end != "hang up":
        chosen.append(end)
    return chosen, end in ("hang up", "D")


def raw_session(port, packets, rng):
    """What the stub answered, as text."""
    answers = b""
    with socket.create_connection(("127.0.0.1", int(port)), timeout=5) as connection:
        connection.settimeout(0.05)
        for packet in packets:
            try:
                if packet == "\x03":
                    connection.sendall(b"\x03")
                elif packet == "garbage":
                    connection.sendall(bytes(rng.randrange(256) for _ in range(rng.randint(1, 40))))
                elif packet == "pause":
                    time.sleep(rng.uniform(0.01, 0.2))
                else:
                    connection.sendall(frame(packet))
                answers += connection.recv(65536)
            except socket.timeout:
                pass
            except OSError:
                break  # the session has ended (a kill, a detach, the program's end)
    return answers.decode(errors="replace")


class Run:
    def __init__(self, number, seed, build, gdb, scratch, write_address):
        self.number = number
        self.rng = random.Random(seed)
        self.seed = seed
        self.build = build
        self.gdb = gdb
        self.write_address = write_address
        self.root = os.path.join(scratch, "run%d" % number)
        self.problems = []
        self.internal = 0
        self.bytes_checked = 0
        self.ending = "none"  # how the run ended, for the closing tally
        self.must_finish = False  # nothing but the program itself could end the run
        self.gdb_crash = False  # gdb failed after a signal or the deadline closed its connection

    def lose(self, why):
        self.problems.append(why)

    def go(self):
        rng = self.rng
        os.makedirs(self.root)
        for program in ("filer", "spawner", "stepper"):
            shutil.copy(os.path.join(self.build, "bin", program), self.root)
        kind = rng.choices(["filer", "spawner", "spin"], [6, 3, 1])[0]
        spawned = kind == "spawner"
        timeout = rng.choice([None, None, FAR, FAR, "0.05", "0.2", "0.5", "1"])
        if kind == "spin":
            timeout = rng.choice(["0.3", "0.6"])
        history = rng.choice([None, None, "1", "64K", "1M", "4M"])
        sig = rng.choice(ENDING_SIGNALS) if rng.random() < 0.25 else None
        sig_after = rng.uniform(0.02, 0.6)
        gdb_killed_after = rng.uniform(0.02, 0.6) if rng.random() < 0.1 else None
        raw = rng.random() < 0.15
        if raw:
            gdb_commands, lets_it_end = raw_packets(rng, self.write_address)
        else:
            gdb_commands, lets_it_end = commands(rng)
        options = ["--root", self.root]
        if timeout:
            options += ["--timeout", timeout]
        if history:
            options += ["--gdb-history", history]
        debugged = "filer"
        if spawned:
            options += ["--gdb-exec", "filer"]
            program = [os.path.join(self.root, "spawner"), "filer write out"]
        elif kind == "spin":
            program = [os.path.join(self.root, "stepper"), "spin"]
            debugged = "stepper"
        else:
            program = [os.path.join(self.root, "filer"), "write", "out"]
        self.what = "seed %d: %s%s %s | gdb %s%s" % (
            self.seed, " ".join(options[2:]), "" if not sig else " +%s at %.2fs" % (
                signal.Signals(sig).name, sig_after), " ".join(program[1:]),
            ("raw " if raw else "") + "; ".join(map(repr, gdb_commands) if raw else gdb_commands),
            "" if gdb_killed_after is None else " (killed at %.2fs)" % gdb_killed_after)
        out_path = os.path.join(self.root, "..", "run%d.out" % self.number)
        err_path = os.path.join(self.root, "..", "run%d.err" % self.number)
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            vardek = subprocess.Popen(
                [os.path.join(self.build, "bin", "vardek"), "run", "--gdb", "0"] + options +
                program, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        started = time.monotonic()
        signaller = None
        port = None
        while port is None and vardek.poll() is None and time.monotonic() - started < PORT_WAIT:
            with open(err_path, "r", errors="replace") as err:
                found = PORT.search(err.read())
            if found:
                port = found.group(1)
            else:
                time.sleep(0.01)
        # Once vardek is up (a signal before its main would end any program).
        if sig and port:
            signaller = threading.Timer(sig_after, lambda: vardek.poll() is None and
                                        vardek.send_signal(sig))
            signaller.start()
        gdb_text = ""
        gdb_crash = None
        if port and raw:
            try:
                gdb_text = raw_session(port, gdb_commands, rng)
            except OSError:
                pass  # vardek went first (a deadline, a signal)
        elif port:
            argv = [self.gdb, "-nx", "-batch", "-ex", "set pagination off", "-ex",
                    "set confirm off", "-ex", "set tcp auto-retry off",
                    "-ex", "file " + os.path.join(self.build, "bin", debugged),
                    "-ex", "target remote 127.0.0.1:" + port]
            for c in gdb_commands:
                argv += ["-ex", c]
            # In the run's own directory: a gdb that dumps core leaves it there.
            gdb = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, cwd=self.root)
            killer = None
            if gdb_killed_after is not None:
                killer = threading.Timer(gdb_killed_after, gdb.kill)
                killer.start()
            try:
                gdb_text = gdb.communicate(timeout=RUN_BOUND)[0].decode(errors="replace")
            except subprocess.TimeoutExpired:
                gdb.kill()
                gdb.communicate()
                self.lose("gdb did not end")
            if killer:
                killer.cancel()
            if gdb.returncode is not None and gdb.returncode < 0 and (
                    gdb_killed_after is None or gdb.returncode != -signal.SIGKILL):
                gdb_crash = "gdb ended by signal %d" % -gdb.returncode
            if "internal-error" in gdb_text:
                gdb_crash = "gdb: " + gdb_text[:gdb_text.find("----- Backtrace")]
        if port:
            # A client killed before it connected leaves vardek waiting for
            # one, as it should: a signal ends that wait.
            with open(err_path, "r", errors="replace") as err:
                connected = "gdb connected" in err.read()
            if not connected and vardek.poll() is None:
                vardek.send_signal(signal.SIGTERM)
                sig = sig or signal.SIGTERM
        try:
            status = vardek.wait(timeout=max(1.0, RUN_BOUND - (time.monotonic() - started)))
        except subprocess.TimeoutExpired:
            vardek.kill()
            vardek.wait()
            self.lose("vardek did not end")
            status = None
        if signaller:
            signaller.cancel()
        with open(err_path, "r", errors="replace") as err:
            messages = err.read()
        with open(out_path, "rb") as out:
            console = out.read().decode(errors="replace")
        if gdb_crash:
            # gdb 13 can fail its own assertion when the connection closes
            # under a command; vardek closes it when a signal or the deadline
            # ends the run. Anything else is a loss.
            if sig and status == 128 + sig or status == 124:
                self.gdb_crash = True
            else:
                self.lose(gdb_crash)
        if kind == "spin":
            self.judge_spin(status, messages, sig, lets_it_end)
        else:
            self.judge(status, messages, console, gdb_text, spawned, timeout, sig, lets_it_end)

    def judge_lines(self, status, messages):
        """False when there is nothing more to judge."""
        for line in messages.splitlines():
            if "internal" in line:
                self.internal += 1
                self.lose("vardek: " + line)
            if "Sanitizer" in line or "runtime error:" in line:
                self.lose("sanitizer: " + line)
        if status is None:
            return False
        self.ending = {124: "deadline", 255: "killed or faulted"}.get(status, "status %d" % status)
        if status > 128 and status - 128 in [int(s) for s in ENDING_SIGNALS]:
            self.ending = signal.Signals(status - 128).name
        if status < 0:
            self.lose("vardek ended by signal %d" % -status)
        if status in (125, 126, 127):
            self.lose("vardek's status %d" % status)
        return True

    def judge_spin(self, status, messages, sig, lets_it_end):
        if not self.judge_lines(status, messages):
            return
        if sig is None and lets_it_end and status != 124:
            self.lose("a spinning guest gdb let go on ended with %s, not at the deadline" % status)

    def judge(self, status, messages, console, gdb_text, spawned, timeout, sig, lets_it_end):
        if not self.judge_lines(status, messages):
            return
        succeeded = 14 if spawned else 7
        path = os.path.join(self.root, "out")
        data = open(path, "rb").read() if os.path.exists(path) else b""
        self.bytes_checked += len(data)
        if not PATTERN.startswith(data):
            self.lose("the file is not a prefix of what filer writes (%d bytes)" % len(data))
        if status == succeeded:
            if data != PATTERN:
                self.lose("status %d but the file holds %d bytes" % (status, len(data)))
            if console != WROTE * (2 if spawned else 1):
                self.lose("status %d but the console holds %r" % (status, console))
        nothing_ends_it = sig is None and timeout in (None, FAR)
        self.must_finish = nothing_ends_it and lets_it_end
        if self.must_finish and status != succeeded:
            self.lose("ended with %s though gdb let it go on" % status)
        if nothing_ends_it and "Remote communication error" in gdb_text:
            self.lose("gdb: Remote communication error")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--gdb", default=shutil.which("gdb") or "gdb")
    parser.add_argument("--runs", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=0)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    if args.runs <= 0 and args.seconds <= 0:
        args.runs = 24
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    print("gdb chaos: seed %d, %s, %d side by side" % (
        seed, "%d runs" % args.runs if args.runs else "%g s" % args.seconds, args.jobs))
    scratch = tempfile.mkdtemp(prefix="vardek-gdb-chaos-")
    symbols = subprocess.run(["nm", os.path.join(args.build, "bin", "filer")],
                             capture_output=True, text=True, check=True).stdout
    write_address = int(re.search(r"^([0-9a-f]+) T write$", symbols, re.M).group(1), 16)
    lock = threading.Lock()
    totals = {"runs": 0, "bytes": 0, "lost": 0, "internal": 0, "must_finish": 0, "gdb_crash": 0}
    endings = {}
    next_run = [0]
    ends = time.monotonic() + args.seconds

    def worker():
        while True:
            with lock:
                number = next_run[0]
                if (args.runs and number >= args.runs) or (not args.runs and
                                                            time.monotonic() >= ends):
                    return
                next_run[0] += 1
            run = Run(number, seed + number, os.path.abspath(args.build), args.gdb, scratch,
                      write_address)
            try:
                run.go()
            except Exception as e:  # a fault of the chaos run itself counts too
                run.lose("chaos: %r" % e)
            with lock:
                totals["runs"] += 1
                totals["bytes"] += run.bytes_checked
                totals["internal"] += run.internal
                totals["must_finish"] += run.must_finish
                totals["gdb_crash"] += run.gdb_crash
                endings[run.ending] = endings.get(run.ending, 0) + 1
                if run.problems:
                    totals["lost"] += 1
                    print("LOST %s\n  %s" % (run.what, "\n  ".join(run.problems)), flush=True)
                else:
                    shutil.rmtree(run.root, ignore_errors=True)
                    for kind in ("out", "err"):
                        os.remove(os.path.join(scratch, "run%d.%s" % (run.number, kind)))

    threads = [threading.Thread(target=worker) for _ in range(args.jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("gdb chaos: ends: " + ", ".join(
        "%s %d" % (name, count) for name, count in sorted(endings.items(), key=lambda e: -e[1])))
    print("gdb chaos: %d runs that gdb let go on and nothing else could end; %d where gdb itself "
          "failed once a signal or the deadline had closed its connection" % (
              totals["must_finish"], totals["gdb_crash"]))
    print("gdb chaos: %d runs, %d bytes checked, %d lost, %d internal lines" % (
        totals["runs"], totals["bytes"], totals["lost"], totals["internal"]))
    if totals["lost"] == 0:
        shutil.rmtree(scratch, ignore_errors=True)
    else:
        print("gdb chaos: the lost runs' files are in " + scratch)
    return 0 if totals["lost"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
