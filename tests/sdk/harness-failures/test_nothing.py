# SPDX-License-Identifier: MIT
# A Python test file that collects no test, which must fail its CTest test.
