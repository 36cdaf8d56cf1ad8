# SPDX-License-Identifier: GPL-2.0-or-later
"""Tests of vardek.harness against the real i386 program subject.c: each test
runs in a root of its own (vardek.pytest_plugin)."""

import gc
import os
import re
import weakref

import pytest

from vardek import harness
from vardek.harness import End, Guest

SUBJECT = os.environ["VARDEK_PROGRAM_python_subject"]


def test_each_test_starts_in_an_empty_root_of_its_own(vardek_root):
    assert os.getcwd() == str(vardek_root)
    assert os.listdir(".") == []


@pytest.mark.parametrize(
    "symbol, words, regs, eax, edx",
    [
        ("add", [2, 3], None, 5, 0),
        ("add", [-3, 1], None, 0xFFFFFFFE, 0),  # a negative word is pushed as the guest sees it
        ("add", [0xFFFFFFFF, 1], None, 0, 0),
        ("joined", [0x12345678, 0x9ABCDEF0], None, 0x9ABCDEF0, 0x12345678),
        ("register_sum", [], harness.CallRegisters(ebx=1, esi=20, edi=300, ebp=4000), 4321, None),
        ("register_sum", [], None, 0, None),
    ],
)
def test_a_call_returns_eax_and_edx(symbol, words, regs, eax, edx):
    guest = Guest(SUBJECT)
    outcome = guest.call(symbol, words, regs)
    assert outcome.end == End.Returned
    assert outcome.eax == eax
    if edx is not None:
        assert outcome.edx == edx
    assert outcome.instructions > 0
    assert outcome.kernel_message == ""
    assert not guest.ended()


def test_instruction_counts_are_exact_and_per_call():
    guest = Guest(SUBJECT)
    counts = [guest.call("spin", [n]).instructions for n in (10, 20, 30, 30)]
    assert counts[3] == counts[2]
    assert counts[2] - counts[1] == counts[1] - counts[0] > 0


def test_memory_of_the_process():
    guest = Guest(SUBJECT)
    scratch = guest.alloc(64)
    assert scratch % 16 == 0
    assert guest.read(scratch, 64) == bytes(64)
    text = guest.put_string("héllo")
    assert guest.read_string(text) == "héllo"
    assert guest.read(text, 7) == "héllo".encode() + b"\0"
    raw = guest.put_bytes(bytearray(b"\xff\x00\x80"))
    assert guest.read(raw, 3) == b"\xff\x00\x80"
    guest.write(raw, memoryview(b"\xc3"))
    assert guest.read_string(raw).encode("utf-8", "surrogateescape") == b"\xc3"
    guest.write_word(scratch, 0xDEADBEEF)
    assert guest.read_word(scratch) == 0xDEADBEEF
    guest.write_word(scratch, -2)
    assert guest.read_word(scratch) == 0xFFFFFFFE
    assert guest.call("peek", [scratch]).eax == 0xFFFFFFFE
    assert guest.has_symbol("add") and not guest.has_symbol("subtract")
    code = guest.symbol("add")
    assert any(r.start <= code < r.start + r.size and r.execute for r in guest.memory_map())


def test_a_fault_is_an_outcome():
    guest = Guest(SUBJECT)
    word = guest.alloc_guarded(4)
    assert guest.call("peek", [word]).end == End.Returned
    outcome = guest.call("peek", [word + 1])  # its last byte is past the mapped page
    assert outcome.end == End.Faulted
    assert outcome.exit_status == -1
    assert outcome.kernel_message != ""
    assert outcome.kernel_message in guest.kernel_messages()
    assert guest.ended() and guest.exit_status() == -1
    with pytest.raises(harness.Error, match="harness: call of add after the process ended"):
        guest.call("add", [1, 2])


def test_a_used_up_budget_is_an_outcome():
    guest = Guest(SUBJECT, instruction_budget=1000)
    outcome = guest.call("spin", [1_000_000])
    assert outcome.end == End.Budget
    assert outcome.exit_status == -1
    assert outcome.instructions == 1000
    assert guest.ended()


def test_strict_mode_clobbers_ecx_at_a_trap():
    assert Guest(SUBJECT).call("ecx_after_trap").eax == 7
    assert Guest(SUBJECT, strict=True).call("ecx_after_trap").eax != 7
    guest = Guest(SUBJECT)
    guest.set_strict(True)
    assert guest.call("ecx_after_trap").eax != 7
    guest.set_strict(False)
    assert guest.call("ecx_after_trap").eax == 7


def test_run_and_exit():
    guest = Guest(SUBJECT)
    outcome = guest.run(["one", "two"])
    assert (outcome.end, outcome.exit_status) == (End.Exited, 3)
    assert guest.console() == b"one\ntwo\n"
    assert guest.ended() and guest.exit_status() == 3

    called = Guest(SUBJECT)
    outcome = called.call("finish", [7])
    assert (outcome.end, outcome.exit_status) == (End.Exited, 7)


def test_files_of_the_root_and_standard_input(tmp_path):
    with open("notes.txt", "w") as f:
        f.write("twelve bytes")
    guest = Guest(SUBJECT)
    assert guest.call("file_size", [guest.put_string("notes.txt")]).eax == 12

    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "notes.txt").write_bytes(b"four")
    other = Guest(SUBJECT, root=tmp_path / "elsewhere")
    assert other.call("file_size", [other.put_string("notes.txt")]).eax == 4

    guest.set_stdin(b"hi\n")
    buffer = guest.alloc(16)
    assert guest.call("echo", [buffer, 16]).eax == 3
    assert guest.call("echo", [buffer, 16]).eax == 0  # then end of file
    assert guest.console() == b"hi\n"
    guest.clear_console()
    assert guest.console() == b""


def test_scripted_answers_and_the_trap_log():
    guest = Guest(SUBJECT)
    with open("notes.txt", "w") as f:
        f.write("twelve bytes")
    name = guest.put_string("notes.txt")
    seen = []

    def refuse(record):
        seen.append(record)
        return -1

    guest.script(harness.SYS_OPEN, refuse)
    outcome = guest.call("file_size", [name])
    assert outcome.eax == 0xFFFFFFFF
    assert guest.console() == b"cannot open notes.txt\n"
    assert [(r.number, r.args[0]) for r in seen] == [(harness.SYS_OPEN, name)]

    opens = [t for t in guest.traps() if t.number == harness.SYS_OPEN]
    assert len(opens) == 1
    assert (opens[0].answer, opens[0].pid, opens[0].args[0]) == (-1, 1, name)
    assert opens[0].regs.esp == opens[0].esp != 0
    writes = [t for t in guest.traps() if t.number == harness.SYS_WRITE]
    assert writes and writes[0].answer == len(b"cannot open notes.txt\n")

    # A script may answer only some calls, by their arguments (reading the
    # guest's memory as it goes), and let the service run for the others.
    guest.script(harness.SYS_OPEN, lambda r: -1 if guest.read_string(r.args[0]) == "secret" else None)
    assert guest.call("file_size", [name]).eax == 12
    assert guest.call("file_size", [guest.put_string("secret")]).eax == 0xFFFFFFFF

    guest.script(harness.SYS_FILESIZE, lambda r: 0xFFFFFFFF)  # unsigned words are answers too
    assert guest.call("file_size", [name]).eax == 0xFFFFFFFF
    guest.script(harness.SYS_FILESIZE, None)
    assert guest.call("file_size", [name]).eax == 12
    guest.clear_traps()
    assert guest.traps() == []


def test_a_script_may_remove_itself():
    guest = Guest(SUBJECT)
    with open("notes.txt", "w") as f:
        f.write("abc")

    def once(record):
        guest.script(harness.SYS_OPEN, None)
        return -1

    guest.script(harness.SYS_OPEN, once)
    name = guest.put_string("notes.txt")
    assert guest.call("file_size", [name]).eax == 0xFFFFFFFF
    assert guest.call("file_size", [name]).eax == 3


def raise_value_error(record):
    raise ValueError("no such luck")


@pytest.mark.parametrize(
    "script, error, message",
    [
        (lambda guest: raise_value_error, ValueError, "no such luck"),
        (lambda guest: lambda r: "no", TypeError, "the script for call 6 returned 'no', not an int or None"),
        (lambda guest: lambda r: 1 << 40, ValueError, "does not fit in 32 bits"),
        (lambda guest: lambda r: guest.call("add", [1, 2]), harness.Error, "harness: call of add from inside a script"),
        (lambda guest: lambda r: guest.run(), harness.Error, "harness: run from inside a script"),
    ],
)
def test_an_exception_in_a_script_reaches_the_test(script, error, message):
    guest = Guest(SUBJECT)
    guest.script(harness.SYS_OPEN, script(guest))
    name = guest.put_string("notes.txt")
    with pytest.raises(error, match=re.escape(message)):
        guest.call("file_size", [name])
    # The call stopped in the middle of a trap: it does not go on, but the
    # process's memory can still be read.
    with pytest.raises(harness.Error, match="harness: call of add after a script raised an exception"):
        guest.call("add", [1, 2])
    assert guest.read_string(name) == "notes.txt"


@pytest.mark.parametrize(
    "misuse, error, message",
    [
        (lambda g: g.call("count_lines", []), harness.Error, "harness: no symbol count_lines"),
        (lambda g: g.symbol("count_lines"), harness.Error, "harness: no symbol count_lines"),
        (lambda g: Guest("no-such-program"), harness.Error, "no-such-program: cannot be read"),
        (lambda g: g.read(0, 4), harness.Error, "harness: read outside the process's memory"),
        (lambda g: g.read(g.alloc(4), 0xFFFFFFFF), harness.Error, "read outside"),
        (lambda g: g.alloc(0xFFFFFFFF), harness.Error, "harness: scratch memory exhausted"),
        (lambda g: g.alloc_guarded(0xFFFFFFFF), harness.Error, "harness: scratch memory exhausted"),
        (lambda g: Guest(SUBJECT, root="no-such-root"), harness.Error, "no-such-root"),
        (lambda g: g.read_string(0), harness.Error, "string runs outside the process's memory"),
        (lambda g: g.write(0, b"x"), harness.Error, "harness: write outside the process's memory"),
        (lambda g: g.write_word(0, 1), harness.Error, "write outside"),
        (lambda g: g.call("add", [1 << 32]), ValueError, "word 0 does not fit in 32 bits"),
        (lambda g: g.call("add", [-(1 << 31) - 1]), ValueError, "does not fit in 32 bits"),
        (lambda g: g.call("add", ["1"]), TypeError, "word 0 must be an int, not str"),
        (lambda g: g.write_word(g.alloc(4), 1 << 32), ValueError, "does not fit in 32 bits"),
        (lambda g: g.script(harness.SYS_OPEN, 3), TypeError, "a script must be callable or None"),
        (lambda g: g.put_bytes("text"), TypeError, ""),
        (lambda g: g.executions(), harness.Error, "executions() needs Options::profile"),
    ],
)
def test_misuse_raises_with_the_harness_message(misuse, error, message):
    guest = Guest(SUBJECT)
    with pytest.raises(error, match=re.escape(message)):
        misuse(guest)
    assert guest.call("add", [1, 2]).eax == 3  # nothing broke


def test_a_guest_in_a_cycle_with_its_script_is_collected():
    guest = Guest(SUBJECT)
    guest.script(harness.SYS_OPEN, lambda r: guest.alloc(1) and None)
    gone = weakref.ref(guest)
    del guest
    gc.collect()
    assert gone() is None


def test_the_call_numbers():
    numbers = {name: getattr(harness, name) for name in dir(harness) if name.startswith("SYS_")}
    assert sorted(numbers.values()) == list(range(20))
    assert (numbers["SYS_HALT"], numbers["SYS_OPEN"], numbers["SYS_INUMBER"]) == (0, 6, 19)
