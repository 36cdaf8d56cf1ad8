# SPDX-License-Identifier: GPL-2.0-or-later
# The emulator itself (third_party/unicorn with our patches): the guarantees
# the kernel builds on, checked on the raw engine.
vardek_test(engine_test SOURCES engine_test.cc)
