# SPDX-License-Identifier: GPL-2.0-or-later
# Formatted output (snprintf tables, bounded output) and console output (write
# traps, hex dump, sizes), driven inside a real deliverable.
vardek_test(stdio_test SOURCES stdio_test.cc PROGRAMS mintfel)
vardek_test(console_test SOURCES console_test.cc PROGRAMS mintfel)
