// SPDX-License-Identifier: GPL-2.0-or-later
// The stub's breakpoints and watchpoints: gdb's Z and z packets.
#include "debugger/gdb_stub.h"

namespace vardek::gdb {

// Answers gdb's requests to set and clear breakpoints and watchpoints, and builds the stop replies
// that report them. breakpoint reads the type field and either hands types 2 to 4 to watchpoint or
// keeps a mask per address in breakpoints_, which breakpoint_reply later consults at the current
// eip to pick swbreak or hwbreak.
std::string Session::breakpoint_reply() {
  std::string reply = hex_signal('T', kSigTrap);
  auto it = breakpoints_.find(target_.registers()[static_cast<int>(Reg::Eip)]);
  if (it != breakpoints_.end()) reply += (it->second & 1) ? "swbreak:;" : "hwbreak:;";
  return reply + "thread:1;";
}

std::string Session::watchpoint_reply(const StopReason &stop) {
  // Indexed by WatchKind, so the names must keep its order: write, read, access.
  constexpr std::string_view kField[] = {"watch:", "rwatch:", "awatch:"};
  std::string reply = hex_signal('T', kSigTrap);
  reply += kField[static_cast<int>(stop.watch)];
  reply += hex_number(stop.address);
  return reply + ";thread:1;";
}

std::string Session::watchpoint(WatchKind kind, std::string_view args, bool insert) {
  // "ADDR,LENGTH"
  auto range = parse_range(args);
  if (!range || range->second == 0) return std::string(kErrorArgs);
  if (!insert) {
    target_.remove_watchpoint(kind, range->first, range->second);
    return "OK";
  }
  return target_.insert_watchpoint(kind, range->first, range->second) ? "OK"
                                                                      : std::string(kErrorFault);
}

std::string Session::breakpoint(std::string_view args, bool insert) {
  // "TYPE,ADDR,KIND": 0 software, 1 hardware, 2-4 write, read and access
  // watchpoints, whose KIND is the length.
  auto type_rest = split(args, ',');
  if (!type_rest) return std::string(kErrorArgs);
  constexpr std::string_view kWatchTypes[] = {"2", "3", "4"};
  for (int i = 0; i < 3; ++i) {
    if (type_rest->first == kWatchTypes[i]) {
      return watchpoint(static_cast<WatchKind>(i), type_rest->second, insert);
    }
  }
  // An empty reply tells gdb that the type is not supported.
  if (type_rest->first != "0" && type_rest->first != "1") return "";
  const unsigned bit = type_rest->first == "0" ? 1u : 2u;
  auto address_kind = split(type_rest->second, ',');
  auto address = parse_hex(address_kind ? address_kind->first : type_rest->second);
  if (!address) return std::string(kErrorArgs);
  auto it = breakpoints_.find(*address);
  if (insert) {
    if (it == breakpoints_.end()) {
      // The target is asked first, so a refused address leaves no entry behind.
      if (!target_.insert_breakpoint(*address)) return std::string(kErrorFault);
      breakpoints_.emplace(*address, bit);
    } else {
      it->second |= bit;
    }
  } else if (it != breakpoints_.end() && (it->second & bit) != 0) {
    // With types 0 and 1 both set the mask is 3; clearing type 0 leaves 2, and the target keeps
    // its breakpoint until the mask reaches 0.
    it->second &= ~bit;
    if (it->second == 0) {
      target_.remove_breakpoint(*address);
      breakpoints_.erase(it);
    }
  }
  return "OK";
}

}  // namespace vardek::gdb
