// SPDX-License-Identifier: GPL-2.0-or-later
// A process's profile in the callgrind format, which callgrind_annotate and
// KCachegrind read: instructions (the event Ir) per instruction, function and
// source line, and each call with the instructions it cost until it returned.
#ifndef VARDEK_CLI_PROFILE_H
#define VARDEK_CLI_PROFILE_H

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "debugger/symbols.h"
#include "kernel/profile.h"

namespace vardek::cli {

// How each line of the call paths starts: after the profile proper, as
// comments to callgrind's readers. Node 0 is the path of no call (its own
// parent); every parent comes before its children.
inline constexpr std::string_view kPathTag = "#path";

// SYMBOLS may be null (every address is then its own function "0x...").
// OBJECT is the program's file, from which a reader disassembles.
void write_callgrind(const Profile &profile, const symbols::Symbolizer *symbols,
                     const std::string &command_line, const std::string &object, int32_t pid,
                     std::ostream &out);

}  // namespace vardek::cli

#endif
