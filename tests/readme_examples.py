#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Runs every ```console block of README.md, cli/README.md and docs/*.md and compares
its output.

A block is a series of `$ COMMAND` lines (a trailing backslash continues one),
each followed by the lines it prints (standard output and error together).
Commands run in the source tree with `build/` meaning the build directory
under test; argv addresses are not compared (they move with the path), nor
the times a trace prints (durations, times of day, the summary's times). A command ending in `&` runs in the background; a port it prints
(`127.0.0.1:PORT`) replaces the README's port in the rest of the block.

Usage: readme_examples.py [--update] SOURCE_DIR BUILD_DIR

With --update, the documents' outputs are rewritten to what the commands print
now (after a change that moves addresses or lines), for review with git diff.
"""
import os
import re
import subprocess
import sys

PORT = re.compile(r"127\.0\.0\.1:(\d+)")
ARGV = re.compile(r"argv=0x[0-9a-f]+")
# Times of a trace: (pattern, what stands for it).
TIMES = [
    (re.compile(r" <\d+\.\d{6}>$"), " <SECONDS>"),
    (re.compile(r"^\d\d:\d\d:\d\d\.\d{6} "), "HH:MM:SS.MICROS "),
    (re.compile(r"^\+\d+\.\d{6} "), "+SECONDS "),
    (re.compile(r"^ *\d+\.\d\d +\d+\.\d{6} +\d+ +(?=\d+ )"), "PERCENT SECONDS USECS "),
]


def comparable(line):
    line = ARGV.sub("argv=ADDRESS", line)
    for pattern, stand_in in TIMES:
        line = pattern.sub(stand_in, line)
    return line


def blocks(text):
    for match in re.finditer(r"^```console\n(.*?)^```$", text, re.S | re.M):
        yield match


def steps(lines):
    """(command as written, command, expected output lines) triples."""
    result = []
    i = 0
    while i < len(lines):
        if not lines[i].startswith("$ "):
            raise ValueError("output before any command: " + lines[i])
        written = [lines[i]]
        command = lines[i][2:]
        while command.endswith("\\"):
            i += 1
            written.append(lines[i])
            command = command[:-1] + " " + lines[i].strip()
        i += 1
        expected = []
        while i < len(lines) and not lines[i].startswith("$ "):
            expected.append(lines[i])
            i += 1
        result.append((written, command, expected))
    return result


def check(path, source, build, update):
    """Runs the examples of the document at PATH; the number that differ."""
    with open(path) as document:
        text = document.read()
    failures = 0
    rewritten = []  # (match, new block lines)
    for match in blocks(text):
        block = match.group(1).splitlines()
        new_block = []
        background = []
        readme_port, port = None, None
        for written, command, expected in steps(block):
            command = re.sub(r"(?<![\w./-])build/", build + "/", command)
            if port:
                command = command.replace(readme_port, port)
            if command.endswith("&"):
                process = subprocess.Popen(command[:-1], shell=True, cwd=source,
                                           stdout=subprocess.DEVNULL,
                                           stderr=subprocess.PIPE, text=True)
                background.append(process)
                got = [process.stderr.readline().rstrip("\n")]
                found = PORT.search(got[0])
                readme_port = PORT.search(expected[0]).group(1) if expected else None
                port = found.group(1) if found else None
                if port:
                    got = [got[0].replace(port, readme_port)]
            else:
                run = subprocess.run(command, shell=True, cwd=source, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, timeout=60)
                got = run.stdout.splitlines()
            # The build directory under test stands where the README says
            # build/; argv's address moves with the length of its path.
            got = [line.replace(build + "/", "build/").expandtabs() for line in got]
            new_block += written + got
            got = [comparable(line) for line in got]
            expected = [comparable(line) for line in expected]
            if got != expected:
                failures += 1
                print(os.path.relpath(path, source) + " example differs: $ " + command)
                print("--- documented\n" + "\n".join(expected) + "\n--- got\n" + "\n".join(got))
        for process in background:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                failures += 1
                print("background command did not end")
        rewritten.append((match, new_block))
    if update:
        for match, new_block in reversed(rewritten):
            text = text[:match.start(1)] + "\n".join(new_block) + "\n" + text[match.end(1):]
        with open(path, "w") as document:
            document.write(text)
        print(os.path.relpath(path, source) + " rewritten")
        return 0
    return failures


def main():
    args = sys.argv[1:]
    update = args[:1] == ["--update"]
    if update:
        args = args[1:]
    source, build = args[0], os.path.relpath(args[1], args[0])
    docs = os.path.join(source, "docs")
    paths = [os.path.join(source, "README.md"), os.path.join(source, "cli", "README.md")] + sorted(
        os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))
    failures = sum(check(path, source, build, update) for path in paths)
    if update:
        return 0
    print(f"{failures} documented examples differ" if failures else "documented examples hold")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
