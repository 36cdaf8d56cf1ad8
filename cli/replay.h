// SPDX-License-Identifier: GPL-2.0-or-later
// `vardek replay`: a recording run again on the kernel, with the host's
// answers taken from the file.
#ifndef VARDEK_CLI_REPLAY_H
#define VARDEK_CLI_REPLAY_H

#include <span>
#include <string_view>

namespace vardek::cli {

// Runs `vardek replay ARGS...`; the command's exit status.
int replay_command(std::span<const std::string_view> args);

// The statuses of a replay that cannot go on (the file is damaged, foreign,
// cut short, or the replay went another way) and of a recording not found.
inline constexpr int kCannotReplay = 126;
inline constexpr int kNoRecording = 127;

}  // namespace vardek::cli

#endif
