// SPDX-License-Identifier: GPL-2.0-or-later
// Byte loops over two 4 MiB blocks 4 MiB apart, four passes.
#include "blocks.h"

int run() { return run_blocks<4u << 20, 4u << 20, 4>(); }
