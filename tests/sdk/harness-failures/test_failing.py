# SPDX-License-Identifier: MIT
# Python tests that must fail, each with its message.
import os

from vardek.harness import Guest

WORDS = os.environ["VARDEK_PROGRAM_words"]


def test_a_wrong_count():
    guest = Guest(WORDS)
    assert guest.call("count_words", [guest.put_string("two words")]).eax == 3, "count_words miscounted in Python"


def test_a_missing_function():
    Guest(WORDS).call("count_lines", [0])
