#!/usr/bin/env python3
"""Runs every ```console block of README.md and compares its output.

A block is a series of `$ COMMAND` lines (a trailing backslash continues one),
each followed by the lines it prints (standard output and error together).
Commands run in the source tree with `build/` meaning the build directory
under test; argv addresses are not compared (they move with the path). A command ending in `&` runs in the background; a port it prints
(`127.0.0.1:PORT`) replaces the README's port in the rest of the block.

Usage: readme_examples.py SOURCE_DIR BUILD_DIR
"""
import os
import re
import subprocess
import sys

PORT = re.compile(r"127\.0\.0\.1:(\d+)")
ARGV = re.compile(r"argv=0x[0-9a-f]+")


def blocks(text):
    for match in re.finditer(r"^```console\n(.*?)^```$", text, re.S | re.M):
        yield match.group(1).splitlines()


def steps(lines):
    """(command, expected output lines) pairs."""
    result = []
    i = 0
    while i < len(lines):
        if not lines[i].startswith("$ "):
            raise ValueError("output before any command: " + lines[i])
        command = lines[i][2:]
        while command.endswith("\\"):
            i += 1
            command = command[:-1] + " " + lines[i].strip()
        i += 1
        expected = []
        while i < len(lines) and not lines[i].startswith("$ "):
            expected.append(lines[i])
            i += 1
        result.append((command, expected))
    return result


def main():
    source, build = sys.argv[1], os.path.relpath(sys.argv[2], sys.argv[1])
    with open(os.path.join(source, "README.md")) as readme:
        text = readme.read()
    failures = 0
    for block in blocks(text):
        background = []
        readme_port, port = None, None
        for command, expected in steps(block):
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
            got = [ARGV.sub("argv=ADDRESS", line) for line in got]
            expected = [ARGV.sub("argv=ADDRESS", line) for line in expected]
            if got != expected:
                failures += 1
                print("README example differs: $ " + command)
                print("--- README\n" + "\n".join(expected) + "\n--- got\n" + "\n".join(got))
        for process in background:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                failures += 1
                print("background command did not end")
    print(f"{failures} README examples differ" if failures else "README examples hold")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
