# SPDX-License-Identifier: MIT
# Tests of words.c's functions from Python, called by name in the real i386 program.
import os

from vardek.harness import SYS_OPEN, End, Guest

WORDS = os.environ["VARDEK_PROGRAM_words"]


def test_counts_the_words_of_a_string():
    guest = Guest(WORDS)
    outcome = guest.call("count_words", [guest.put_string(" two\nwords ")])
    assert outcome.end == End.Returned
    assert outcome.eax == 2


def test_reads_a_file_of_the_tests_own_root():
    with open("notes.txt", "w") as notes:  # the working directory is the root
        notes.write("three short words")
    guest = Guest(WORDS)
    outcome = guest.call("count_file_words", [guest.put_string("notes.txt")])
    assert outcome.eax == 3


def test_reports_a_failing_open():
    guest = Guest(WORDS)
    guest.script(SYS_OPEN, lambda trap: -1)
    outcome = guest.call("count_file_words", [guest.put_string("notes.txt")])
    assert outcome.eax == 0xFFFFFFFF  # -1 as a 32-bit word
    assert guest.console() == b"cannot open notes.txt\n"


def test_costs_at_most_twenty_instructions_a_character():
    guest = Guest(WORDS)
    empty = guest.put_string("")
    text = guest.put_string("x" * 1000)
    base = guest.call("count_words", [empty]).instructions
    thousand = guest.call("count_words", [text]).instructions
    assert thousand - base <= 20 * 1000


def test_a_fault_or_a_budget_end_is_an_outcome():
    faulting = Guest(WORDS)
    fault = faulting.call("count_words", [0])  # a null pointer
    assert fault.end == End.Faulted
    assert fault.exit_status == -1
    assert fault.kernel_message != ""

    bounded = Guest(WORDS, instruction_budget=100)
    budget = bounded.call("count_words", [bounded.put_string("x" * 1000)])
    assert budget.end == End.Budget
