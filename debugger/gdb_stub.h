// SPDX-License-Identifier: GPL-2.0-or-later
// The gdb remote stub: packet framing, the command handlers, and the target
// interface they drive. The stub knows nothing of processes or the emulator;
// kernel/gdb_process.h puts a Vardek process behind the interface.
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

// Largest packet either side sends, payload included; announced in qSupported.
inline constexpr std::size_t kPacketSize = 0x4000;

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

// Framing of the remote protocol: `$payload#xx`, acks, and the interrupt byte.
class PacketDecoder {
 public:
  struct Event {
    enum class Kind { Packet, BadChecksum, Ack, Nak, Interrupt } kind;
    std::string payload;  // Packet: run-length expanded; empty when it was too long
    bool too_long = false;
  };
  // Consumes one byte; returns the event it completes, if any.
  std::optional<Event> feed(uint8_t byte);

 private:
  enum class State { Idle, Payload, Check1, Check2 } state_ = State::Idle;
  std::string raw_;
  bool too_long_ = false;
  uint8_t sum_ = 0;
  int check_high_ = 0;  // first checksum digit, -1 when it was not hex
};

// `$payload#xx` with run-length encoding of the hex digits in PAYLOAD, which
// must already have its binary parts escaped.
std::string encode_packet(std::string_view payload);
// Escapes the bytes the protocol reserves ($ # } *) for a binary reply.
std::string escape_binary(std::string_view data);
// Expands the escapes of binary data; nullopt for a dangling escape.
std::optional<std::string> unescape_binary(std::string_view data);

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
  std::string resume_backward(bool step);
  std::string read_memory(std::string_view args);
  std::string write_memory(std::string_view args, bool binary);
  std::string breakpoint(std::string_view args, bool insert);
  std::string watchpoint(WatchKind kind, std::string_view args, bool insert);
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
