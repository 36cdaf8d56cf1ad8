// SPDX-License-Identifier: GPL-2.0-or-later
// The gdb remote stub: serving a session, and the command handlers for
// registers, memory, running and queries over a DebugTarget.
#include "debugger/gdb_stub.h"

#include <algorithm>
#include <vector>

namespace vardek::gdb {

namespace {

// Waiting for the ack of the last reply before closing.
constexpr int kAckWaitMs = 1000;

// The order of the entries sets gdb's register numbers: eax is given 0 and each later entry takes
// the next one, so eflags is 9, gs 15, st0 16 and fop 31. The first sixteen must stay in the order
// of Reg, and the rest must agree with the kFloat constants below.
constexpr std::string_view kTargetXml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>i386:intel</architecture>
  <feature name="org.gnu.gdb.i386.core">
    <flags id="i386_eflags" size="4">
      <field name="CF" start="0" end="0"/>
      <field name="" start="1" end="1"/>
      <field name="PF" start="2" end="2"/>
      <field name="AF" start="4" end="4"/>
      <field name="ZF" start="6" end="6"/>
      <field name="SF" start="7" end="7"/>
      <field name="TF" start="8" end="8"/>
      <field name="IF" start="9" end="9"/>
      <field name="DF" start="10" end="10"/>
      <field name="OF" start="11" end="11"/>
      <field name="RF" start="16" end="16"/>
      <field name="AC" start="18" end="18"/>
      <field name="ID" start="21" end="21"/>
    </flags>
    <reg name="eax" bitsize="32" type="int32" regnum="0"/>
    <reg name="ecx" bitsize="32" type="int32"/>
    <reg name="edx" bitsize="32" type="int32"/>
    <reg name="ebx" bitsize="32" type="int32"/>
    <reg name="esp" bitsize="32" type="data_ptr"/>
    <reg name="ebp" bitsize="32" type="data_ptr"/>
    <reg name="esi" bitsize="32" type="int32"/>
    <reg name="edi" bitsize="32" type="int32"/>
    <reg name="eip" bitsize="32" type="code_ptr"/>
    <reg name="eflags" bitsize="32" type="i386_eflags"/>
    <reg name="cs" bitsize="32" type="int32"/>
    <reg name="ss" bitsize="32" type="int32"/>
    <reg name="ds" bitsize="32" type="int32"/>
    <reg name="es" bitsize="32" type="int32"/>
    <reg name="fs" bitsize="32" type="int32"/>
    <reg name="gs" bitsize="32" type="int32"/>
    <reg name="st0" bitsize="80" type="i387_ext"/>
    <reg name="st1" bitsize="80" type="i387_ext"/>
    <reg name="st2" bitsize="80" type="i387_ext"/>
    <reg name="st3" bitsize="80" type="i387_ext"/>
    <reg name="st4" bitsize="80" type="i387_ext"/>
    <reg name="st5" bitsize="80" type="i387_ext"/>
    <reg name="st6" bitsize="80" type="i387_ext"/>
    <reg name="st7" bitsize="80" type="i387_ext"/>
    <reg name="fctrl" bitsize="32" type="int" group="float"/>
    <reg name="fstat" bitsize="32" type="int" group="float"/>
    <reg name="ftag" bitsize="32" type="int" group="float"/>
    <reg name="fiseg" bitsize="32" type="int" group="float"/>
    <reg name="fioff" bitsize="32" type="int" group="float"/>
    <reg name="foseg" bitsize="32" type="int" group="float"/>
    <reg name="fooff" bitsize="32" type="int" group="float"/>
    <reg name="fop" bitsize="32" type="int" group="float"/>
  </feature>
</target>
)";

// The x87 registers the description must list for gdb to take it. The guest
// CPU has no FPU (an x87 instruction faults), so they are reported as
// unavailable.
constexpr int kFloatFirst = kRegisterCount;
constexpr int kFloatStackCount = 8;    // st0-st7, 10 bytes each
constexpr int kFloatControlCount = 8;  // fctrl ... fop, 4 bytes each
// One past the last register number: 16 + 8 + 8 = 32, so `p` takes 0 to 31.
constexpr int kFloatEnd = kFloatFirst + kFloatStackCount + kFloatControlCount;
constexpr std::size_t kFloatStackBytes = 10;
constexpr std::size_t kFloatControlBytes = 4;
// 2 * (8 * 10 + 8 * 4) = 224 digits, the x87 tail of a `g` reply.
constexpr std::size_t kFloatHexDigits =
    2 * (kFloatStackCount * kFloatStackBytes + kFloatControlCount * kFloatControlBytes);

// Answers with one 'x' per hex digit, gdb's mark for an unavailable value: 20 for registers 16 to
// 23, 8 for 24 to 31. The caller has already ruled out other numbers.
std::string unavailable_register(int number) {
  return {std::string(
      2 * (number < kFloatFirst + kFloatStackCount ? kFloatStackBytes : kFloatControlBytes), 'x')};
}

}  // namespace

std::string_view target_description() { return kTargetXml; }

// Keeps the framed packet so that a nak can have it sent again. The bare "+" and "-" go straight
// to the channel and so never replace the reply a nak refers to.
bool Session::send_packet(std::string_view payload) {
  last_sent_ = encode_packet(payload);
  return channel_.send(last_sent_);
}

// The target calls this while it runs, through the lambdas that resume() and reverse() pass it;
// true makes it stop. It reads until nothing is waiting, so an interrupt followed by other bytes
// is still reported once those are decoded.
bool Session::poll_interrupt() {
  // Once the peer has gone, each later poll says stop without touching the channel again.
  if (gone_) return true;
  bool interrupt = false;
  uint8_t buffer[256];
  for (;;) {
    auto got = channel_.receive(buffer, 0);
    if (!got) {
      gone_ = true;
      return true;
    }
    if (*got == 0) return interrupt;
    for (std::size_t i = 0; i < *got; ++i) {
      auto event = decoder_.feed(buffer[i]);
      if (!event) continue;
      if (event->kind == PacketDecoder::Event::Kind::Interrupt) {
        // An interrupt is not queued: the stop it causes is its answer, and serve() would
        // otherwise send a second stop reply for it.
        interrupt = true;
      } else {
        // Other events wait here in order of arrival until the target has stopped and serve()
        // takes them up.
        pending_.push_back(std::move(*event));
      }
    }
  }
}

// Reads one byte at a time and sends the last reply again for each nak. The first other event ends
// the wait, as does a silence of kAckWaitMs; the limit applies to each byte, not to the whole
// wait.
void Session::drain_ack() {
  uint8_t byte;
  for (;;) {
    auto got = channel_.receive({&byte, 1}, kAckWaitMs);
    if (!got || *got == 0) return;
    auto event = decoder_.feed(byte);
    if (!event) continue;
    if (event->kind == PacketDecoder::Event::Kind::Nak) {
      if (!channel_.send(last_sent_)) return;
    } else {
      return;
    }
  }
}

// Handles one queued event per pass and blocks on the channel only when the queue is empty, so
// packets that came during a run are answered before new bytes are read.
SessionEnd Session::serve() {
  uint8_t buffer[4096];
  while (!end_) {
    if (pending_.empty()) {
      auto got = channel_.receive(buffer, -1);
      if (!got) {
        target_.detach();
        return SessionEnd::Disconnected;
      }
      // One read may hold several packets or only part of one. The decoder keeps an unfinished
      // packet between reads, so the queue may still be empty after this loop.
      for (std::size_t i = 0; i < *got; ++i) {
        if (auto event = decoder_.feed(buffer[i])) pending_.push_back(std::move(*event));
      }
      continue;
    }
    // Taken off the queue before it is handled, because a resuming packet can add to the queue
    // through poll_interrupt().
    PacketDecoder::Event event = std::move(pending_.front());
    pending_.pop_front();
    bool sent = true;
    switch (event.kind) {
      case PacketDecoder::Event::Kind::Ack:
        break;
      case PacketDecoder::Event::Kind::Nak:
        if (!last_sent_.empty()) sent = channel_.send(last_sent_);
        break;
      case PacketDecoder::Event::Kind::BadChecksum:
        sent = channel_.send("-");
        break;
      case PacketDecoder::Event::Kind::Interrupt:
        // The target is already stopped: say so again.
        sent = send_packet(stop_reply(last_stop_));
        break;
      case PacketDecoder::Event::Kind::Packet: {
        // The ack goes out before the packet is handled, since a resume may not return for a long
        // time and gdb would take the silence for a lost packet.
        sent = channel_.send("+");
        if (!sent) break;
        std::optional<std::string> reply =
            event.too_long ? std::optional<std::string>(kErrorArgs) : handle(event.payload);
        // The peer left during a run, and poll_interrupt() stopped the target for it. There is
        // nobody to reply to, so the process is let go.
        if (gone_) {
          target_.detach();
          return SessionEnd::Disconnected;
        }
        if (reply) sent = send_packet(*reply);
        break;
      }
    }
    if (!sent) {
      // If end_ is set, the packet just handled has already killed or detached the process, or
      // seen it end, and that outcome is returned in place of Disconnected.
      if (!end_) target_.detach();
      return end_.value_or(SessionEnd::Disconnected);
    }
  }
  if (*end_ == SessionEnd::Ended) drain_ack();
  return *end_;
}

std::string Session::stop_reply(const StopReason &stop) {
  switch (stop.kind) {
    case StopReason::Kind::Exited:
      // gdb shows the status as a host exit code: its low byte.
      return hex_signal('W', stop.value & 0xff);
    case StopReason::Kind::Terminated:
      return hex_signal('X', stop.value);
    case StopReason::Kind::Breakpoint:
      return breakpoint_reply();
    case StopReason::Kind::Step:
      return hex_signal('T', kSigTrap) + "thread:1;";
    case StopReason::Kind::Watchpoint:
      return watchpoint_reply(stop);
    case StopReason::Kind::HistoryEnd:
      return history_end_reply();
    case StopReason::Kind::Signal:
      return hex_signal('T', stop.value) + "thread:1;";
  }
  // Every kind returns above; this covers a value outside the enumeration.
  return hex_signal('S', kSigTrap);
}

// Shared by `c`, `s`, `C` and `S`. It blocks until the target stops, and keeps the reason so that
// `?` and a late interrupt can repeat it.
std::string Session::resume(std::string_view args, bool step) {
  if (!args.empty()) {
    // `c ADDR` and `s ADDR` resume at ADDR.
    auto address = parse_hex(args);
    if (!address) return std::string(kErrorArgs);
    if (!target_.set_register(Reg::Eip, *address)) return std::string(kErrorArgs);
  }
  last_stop_ = target_.resume(step, [this] { return poll_interrupt(); });
  // Setting end_ only makes serve() leave its loop after this reply has been sent.
  if (last_stop_.kind == StopReason::Kind::Exited ||
      last_stop_.kind == StopReason::Kind::Terminated) {
    end_ = SessionEnd::Ended;
  }
  return stop_reply(last_stop_);
}

std::string Session::read_memory(std::string_view args) {
  auto range = parse_range(args);
  if (!range) return std::string(kErrorArgs);
  // A reply holds two hex digits per byte; a shorter reply is allowed.
  uint32_t length = std::min<uint32_t>(range->second, (kPacketSize - 16) / 2);
  std::vector<uint8_t> bytes(length);
  // The target reads all or nothing, so a failed read is retried byte by byte. If 16 bytes are
  // asked for and the last 4 are inaccessible, the reply holds 12 bytes in 24 digits.
  if (!target_.read_memory(range->first, bytes)) {
    // Give what can be read up to the first inaccessible byte.
    uint32_t good = 0;
    while (good < length && target_.read_memory(range->first + good, {&bytes[good], 1})) ++good;
    // Only a failure on the very first byte is an error; a request for zero bytes gets an empty
    // reply.
    if (good == 0 && length > 0) return std::string(kErrorFault);
    bytes.resize(good);
  }
  std::string reply;
  reply.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) append_hex_byte(reply, b);
  return reply;
}

std::string Session::write_memory(std::string_view args, bool binary) {
  auto parts = split(args, ':');
  if (!parts) return std::string(kErrorArgs);
  auto range = parse_range(parts->first);
  if (!range) return std::string(kErrorArgs);
  std::vector<uint8_t> bytes;
  if (binary) {
    auto data = unescape_binary(parts->second);
    if (!data) return std::string(kErrorArgs);
    bytes.assign(data->begin(), data->end());
  } else {
    auto data = parse_hex_bytes(parts->second);
    if (!data) return std::string(kErrorArgs);
    bytes = std::move(*data);
  }
  // Compares the count after decoding, so escape characters in an `X` packet do not add to the
  // length. Zero bytes with no data pass, which is how gdb probes for `X`.
  if (bytes.size() != range->second) return std::string(kErrorArgs);
  if (!target_.write_memory(range->first, bytes)) return std::string(kErrorFault);
  return "OK";
}

std::string Session::features(std::string_view args) {
  // "target.xml:OFFSET,LENGTH"
  auto annex_range = split(args, ':');
  if (!annex_range) return std::string(kErrorArgs);
  if (annex_range->first != "target.xml") return std::string(kErrorNoFile);
  auto range = parse_range(annex_range->second);
  if (!range) return std::string(kErrorArgs);
  std::string_view xml = target_description();
  // An offset at the end or beyond gets an empty last piece; substr() below would throw for one
  // beyond the end.
  if (range->first >= xml.size()) return "l";
  // Escaping can double a byte; keep the reply within the packet size.
  uint32_t length = std::min<uint32_t>(range->second, (kPacketSize - 16) / 2);
  std::string_view chunk = xml.substr(range->first, length);
  // "m" tells gdb to ask for more, "l" that this is the last piece. With 100 bytes in all, offset
  // 60 and length 30 give "m" and 30 bytes; offset 90 then gives "l" and the final 10.
  bool last = range->first + chunk.size() >= xml.size();
  return (last ? "l" : "m") + escape_binary(chunk);
}

std::string Session::query(std::string_view packet) {
  if (packet.starts_with("qSupported")) {
    std::string reply =
        "PacketSize=" + hex_number(kPacketSize) + ";qXfer:features:read+;swbreak+;hwbreak+";
    // gdb sends `bs` and `bc` only to a stub that announces them, so this follows what the target
    // can do.
    if (target_.can_go_back()) reply += ";ReverseStep+;ReverseContinue+";
    return reply;
  }
  constexpr std::string_view kFeatures = "qXfer:features:read:";
  if (packet.starts_with(kFeatures)) return features(packet.substr(kFeatures.size()));
  // The process was started for gdb, so quitting gdb kills it.
  if (packet == "qAttached" || packet.starts_with("qAttached:")) return "0";
  // The single thread is number 1 here, in the thread list and in the stop replies; these must
  // agree. The "l" below ends the list that "m1" began.
  if (packet == "qC") return "QC1";
  if (packet == "qfThreadInfo") return "m1";
  if (packet == "qsThreadInfo") return "l";
  return "";
}

std::optional<std::string> Session::handle(std::string_view packet) {
  // An empty reply means "not supported" in gdb's protocol. This check also keeps substr(1) and
  // packet[0] below within the packet.
  if (packet.empty()) return "";
  std::string_view args = packet.substr(1);
  switch (packet[0]) {
    case '?':
      return stop_reply(last_stop_);
    case 'g': {
      std::string reply;
      for (uint32_t value : target_.registers()) append_hex_word(reply, value);
      reply.append(kFloatHexDigits, 'x');
      return reply;
    }
    case 'G': {
      // gdb sends the x87 part too; it has nowhere to go.
      constexpr size_t kIntegerHexDigits = size_t{kRegisterCount} * 8;
      // Takes 128 digits (16 registers of 8) or 352 with the x87 tail, which is never parsed.
      if (args.size() != kIntegerHexDigits && args.size() != kIntegerHexDigits + kFloatHexDigits) {
        return std::string(kErrorArgs);
      }
      // All values are parsed before the first is set, so a malformed packet changes no register.
      RegisterFile values{};
      for (int i = 0; i < kRegisterCount; ++i) {
        auto value = parse_hex_word(args.substr(size_t{8} * i, 8));
        if (!value) return std::string(kErrorArgs);
        values[i] = *value;
      }
      RegisterFile current = target_.registers();
      for (int i = 0; i < kRegisterCount; ++i) {
        // Unchanged values are skipped because the target may refuse some registers, such as the
        // segment registers, even when gdb merely sends back what it read.
        if (values[i] != current[i] && !target_.set_register(static_cast<Reg>(i), values[i])) {
          return std::string(kErrorArgs);
        }
      }
      return "OK";
    }
    case 'p': {
      auto number = parse_hex(args);
      if (!number || *number >= kFloatEnd) return std::string(kErrorArgs);
      if (*number >= kFloatFirst) return unavailable_register(static_cast<int>(*number));
      std::string reply;
      append_hex_word(reply, target_.registers()[*number]);
      return reply;
    }
    case 'P': {
      auto parts = split(args, '=');
      if (!parts) return std::string(kErrorArgs);
      auto number = parse_hex(parts->first);
      auto value = parse_hex_word(parts->second);
      // The number is plain hex, but the value must parse as a whole register word. Unlike `G`, a
      // write to an x87 register is refused.
      if (!number || *number >= kRegisterCount || !value) return std::string(kErrorArgs);
      if (!target_.set_register(static_cast<Reg>(*number), *value)) {
        return std::string(kErrorArgs);
      }
      return "OK";
    }
    case 'm':
      return read_memory(args);
    case 'M':
      return write_memory(args, false);
    case 'X':
      return write_memory(args, true);
    case 'Z':
      return breakpoint(args, true);
    case 'z':
      return breakpoint(args, false);
    case 'c':
      return resume(args, false);
    case 'b':
      return reverse(args);
    case 's':
      return resume(args, true);
    case 'C':
    case 'S': {
      // "SIG[;ADDR]": no signal reaches a Vardek process; the one gdb passes
      // back is the fault it was told of, and going on ends the process with it.
      auto parts = split(args, ';');
      // The signal is checked for form and then dropped: "C0b;8048000" continues at 0x8048000, and
      // "S05" steps from the current eip.
      if (!parse_hex(parts ? parts->first : args)) return std::string(kErrorArgs);
      return resume(parts ? parts->second : std::string_view{}, packet[0] == 'S');
    }
    case 'k':
      target_.kill();
      end_ = SessionEnd::Killed;
      return std::nullopt;
    case 'D':
      // Drops the stub's own record of gdb's breakpoints; the target removes the ones it inserted
      // when it detaches.
      breakpoints_.clear();
      target_.detach();
      end_ = SessionEnd::Detached;
      return "OK";
    case 'H':
    case 'T':
      // One thread: every thread choice and liveness check is it.
      return "OK";
    case 'q':
      return query(packet);
    case 'v':
      if (packet.starts_with("vKill")) {
        target_.kill();
        end_ = SessionEnd::Killed;
        return "OK";
      }
      // The empty reply also answers `vCont?`, after which gdb resumes with plain `c` and `s`.
      return "";
    default:
      return "";
  }
}

}  // namespace vardek::gdb
