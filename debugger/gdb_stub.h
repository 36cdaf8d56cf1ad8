// SPDX-License-Identifier: GPL-2.0-or-later
// The gdb remote stub: the command handlers, and the target interface they
// drive; the framing is gdb_packet.h's. The stub knows nothing of processes
// or the emulator; debugger/gdb_process.h puts a Vardek process behind the
// interface. Breakpoints and watchpoints are answered in gdb_breakpoints.cc,
// going back in gdb_reverse.cc.
#ifndef VARDEK_DEBUGGER_GDB_STUB_H
#define VARDEK_DEBUGGER_GDB_STUB_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "debugger/gdb_packet.h"

namespace vardek::gdb {

// Registers in gdb's i386 numbering, which is also the order of the `g` packet.
enum class Reg : int {
  Eax,
  Ecx,
  Edx,
  Ebx,
  Esp,
  Ebp,
  Esi,
  Edi,
  Eip,
  Eflags,
  Cs,
  Ss,
  Ds,
  Es,
  Fs,
  Gs
};
inline constexpr int kRegisterCount = 16;
using RegisterFile = std::array<uint32_t, kRegisterCount>;

// Signal numbers as gdb's remote protocol numbers them.
inline constexpr int kSigInt = 2;
inline constexpr int kSigIll = 4;
inline constexpr int kSigTrap = 5;
inline constexpr int kSigFpe = 8;
inline constexpr int kSigKill = 9;
inline constexpr int kSigSegv = 11;

// What a watchpoint watches for, as gdb's Z2, Z3 and Z4 packets ask.
enum class WatchKind { Write, Read, Access };

// Why the target stopped, or how it ended.
struct StopReason {
  enum class Kind {
    Breakpoint,  // at a breakpoint address, before its instruction runs
    Step,        // one instruction done
    Watchpoint,  // after an instruction that accessed `address` (watch: its kind)
    HistoryEnd,  // going back reached the start of the recorded history
    Signal,      // a fault, or an interrupt from gdb (kSigInt)
    Exited,      // the process ended with `value` as its status
    Terminated,  // the kernel ended the process after signal `value`
  };
  Kind kind = Kind::Signal;
  int value = kSigTrap;
  WatchKind watch = WatchKind::Write;
  uint32_t address = 0;
};

// What the stub debugs: one stopped process.
class DebugTarget {
 public:
  virtual ~DebugTarget() = default;

  virtual RegisterFile registers() = 0;
  // False when the register cannot take the value (a segment register, say).
  virtual bool set_register(Reg reg, uint32_t value) = 0;
  // All or nothing: false, nothing copied, unless every byte is accessible.
  virtual bool read_memory(uint32_t address, std::span<uint8_t> into) = 0;
  virtual bool write_memory(uint32_t address, std::span<const uint8_t> from) = 0;
  // One breakpoint per address; the stub keeps count of gdb's kinds.
  virtual bool insert_breakpoint(uint32_t address) = 0;
  virtual void remove_breakpoint(uint32_t address) = 0;
  // Watches [ADDRESS, ADDRESS + LENGTH) for KIND; as many as gdb asks for,
  // each removed by the same three values. False: not supported there.
  virtual bool insert_watchpoint(WatchKind /*kind*/, uint32_t /*address*/, uint32_t /*length*/) {
    return false;
  }
  virtual void remove_watchpoint(WatchKind /*kind*/, uint32_t /*address*/, uint32_t /*length*/) {}
  // Runs one instruction (STEP) or until a breakpoint, a fault or the end.
  // INTERRUPTED is polled now and then while it runs; when it answers true the
  // target stops with kSigInt. A breakpoint at the starting address does not
  // stop a continue before its first instruction.
  virtual StopReason resume(bool step, const std::function<bool()> &interrupted) = 0;
  // Going back: undoes one instruction (STEP) or runs backward to the
  // latest point where a forward run would have stopped (a breakpoint, or
  // before an instruction that made a watched access), or to the start of
  // the history (HistoryEnd). Only for a target that can_go_back().
  virtual bool can_go_back() const { return false; }
  virtual StopReason resume_backward(bool /*step*/, const std::function<bool()> & /*interrupted*/) {
    return {StopReason::Kind::HistoryEnd, kSigTrap};
  }
  // gdb is done with the process: kill it, or drop every breakpoint and let
  // it run on undebugged.
  virtual void kill() = 0;
  virtual void detach() = 0;
};

// Bytes to one gdb and back. The socket implementation is in kernel/gdb_socket.h.
class Channel {
 public:
  virtual ~Channel() = default;
  // Waits up to TIMEOUT_MS (-1: for ever) for bytes; returns how many were
  // read, 0 on timeout, nullopt when the peer has gone.
  virtual std::optional<std::size_t> receive(std::span<uint8_t> into, int timeout_ms) = 0;
  // False when the peer has gone.
  virtual bool send(std::string_view bytes) = 0;
};

// The i386 target description gdb reads through qXfer:features:read.
std::string_view target_description();

// How a session ended.
enum class SessionEnd {
  Detached,      // `D`: the process runs on undebugged
  Killed,        // `k` or vKill: the process was killed
  Disconnected,  // the connection went away; the process was detached
  Ended,         // the process ended and gdb was told
};

// One gdb session against one target.
class Session {
 public:
  Session(Channel &channel, DebugTarget &target) : channel_(channel), target_(target) {}

  // Serves packets until the session ends.
  SessionEnd serve();

  // The reply to one packet payload; nullopt for packets that get none (`k`).
  // Resuming packets run the target. Public so that tests can drive it directly.
  std::optional<std::string> handle(std::string_view packet);

 private:
  std::string stop_reply(const StopReason &stop);
  std::string resume(std::string_view args, bool step);
  std::string read_memory(std::string_view args);
  std::string write_memory(std::string_view args, bool binary);
  // gdb_breakpoints.cc: Z and z, and the stop replies they lead to.
  std::string breakpoint(std::string_view args, bool insert);
  std::string watchpoint(WatchKind kind, std::string_view args, bool insert);
  std::string breakpoint_reply();
  std::string watchpoint_reply(const StopReason &stop);
  // gdb_reverse.cc: bs and bc, and the stop at the start of the history.
  std::string reverse(std::string_view args);
  std::string history_end_reply();
  std::string query(std::string_view packet);
  std::string features(std::string_view args);
  // Reads what has arrived without waiting; true if it held an interrupt.
  bool poll_interrupt();
  bool send_packet(std::string_view payload);
  // Waits briefly for gdb's ack of the last reply, so a close does not lose it.
  void drain_ack();

  Channel &channel_;
  DebugTarget &target_;
  PacketDecoder decoder_;
  std::deque<PacketDecoder::Event> pending_;  // packets that came while the target ran
  std::string last_sent_;
  StopReason last_stop_{StopReason::Kind::Signal, kSigTrap};
  std::map<uint32_t, unsigned> breakpoints_;  // address -> bit 0 software, bit 1 hardware
  std::optional<SessionEnd> end_;
  bool gone_ = false;  // the peer closed while the target ran
};

}  // namespace vardek::gdb

#endif
