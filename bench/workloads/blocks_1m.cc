// SPDX-License-Identifier: GPL-2.0-or-later
// Byte loops over two 1 MiB blocks 1 MiB apart, sixteen passes.
#include "blocks.h"

int run() { return run_blocks<1u << 20, 1u << 20, 16>(); }
