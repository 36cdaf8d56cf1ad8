// SPDX-License-Identifier: GPL-2.0-or-later
// The stub's going back: gdb's bs and bc packets. What the target keeps of
// its past, and how it replays it, is the target's (debugger/history.h).
#include "debugger/gdb_stub.h"

namespace vardek::gdb {

std::string Session::reverse(std::string_view args) {
  // bs and bc: a step or a continue backward.
  if (args != "s" && args != "c") return "";
  if (!target_.can_go_back()) return "";
  last_stop_ = target_.resume_backward(args == "s", [this] { return poll_interrupt(); });
  return stop_reply(last_stop_);
}

std::string Session::history_end_reply() {
  return hex_signal('T', kSigTrap) + "replaylog:begin;thread:1;";
}

}  // namespace vardek::gdb
