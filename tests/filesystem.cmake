# SPDX-License-Identifier: GPL-2.0-or-later
# The file layer of the kernel on its own, host code only: each test works in a
# fresh temporary root.
vardek_test(filesystem_test SOURCES filesystem_test.cc LIBRARIES vardek_kernel)
