// SPDX-License-Identifier: GPL-2.0-or-later
// The gdb remote stub: framing and command handlers over a DebugTarget.
#include "debugger/gdb_stub.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace vardek::gdb {

namespace {

// Turns a byte stream from gdb into replies and calls on a debug target. The decoder checks and
// expands each packet, the session's serve loop acknowledges it and passes it to handle, and the
// reply is encoded, kept for a resend and sent. While the target runs, the same decoder is fed by
// the interrupt poll, and other events it completes wait in a queue that the loop empties before
// it reads the channel again. Handlers signal the end of a session by setting end_, which the loop
// looks at only after the current reply has gone out. An empty reply tells gdb that a request is
// not supported.
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kEscape = '}';
constexpr uint8_t kEscapeXor = 0x20;
// Sent bare, outside any packet, so it counts as an interrupt only between packets; inside a
// payload the same value is ordinary data.
constexpr uint8_t kInterruptByte = 0x03;

// Longest run one `*` repeat can stand for: the count byte is 29 + n and must
// stay printable (at most '~').
constexpr std::size_t kMaxRepeat = '~' - 29;
// Waiting for the ack of the last reply before closing.
constexpr int kAckWaitMs = 1000;

// Replies with an errno-style code, as gdb expects them.
constexpr std::string_view kErrorArgs = "E01";    // malformed arguments
constexpr std::string_view kErrorFault = "E0e";   // EFAULT: memory or address not accessible
constexpr std::string_view kErrorNoFile = "E00";  // qXfer of an annex we do not have

// The register order here has to match Reg and the layout of the `g` reply: only eax has an
// explicit number, and the others count on from it, so eip is 8, gs 15, st0 16 and fop 31. A
// register added or moved here needs the same change in the enum and in the float constants below.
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

// The x87 registers the description must list for gdb to take it. The kernel
// keeps no FPU state for a process, so they are reported as unavailable.
constexpr int kFloatFirst = kRegisterCount;
constexpr int kFloatStackCount = 8;    // st0-st7, 10 bytes each
constexpr int kFloatControlCount = 8;  // fctrl ... fop, 4 bytes each
// One past the last register number gdb may ask for: 16 + 8 + 8 = 32.
constexpr int kFloatEnd = kFloatFirst + kFloatStackCount + kFloatControlCount;
constexpr std::size_t kFloatStackBytes = 10;
constexpr std::size_t kFloatControlBytes = 4;
// Size of the x87 part of a `g` or `G` packet in hex digits: 2 * (8 * 10 + 8 * 4) = 224.
constexpr std::size_t kFloatHexDigits =
    2 * (kFloatStackCount * kFloatStackBytes + kFloatControlCount * kFloatControlBytes);

// Builds the `x` digits that mark one register as unavailable: 20 of them for numbers 16 to 23, 8
// for numbers 24 to 31. The caller must already have checked that the number is in the float
// range, as anything lower would get the 10-byte size.
std::string unavailable_register(int number) {
  return {std::string(
      2 * (number < kFloatFirst + kFloatStackCount ? kFloatStackBytes : kFloatControlBytes), 'x')};
}

// Accepts both cases and gives -1 for anything else, so callers must test the sign before they
// shift or combine the digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A whole field of hex digits as a number; nullopt when empty, not hex, or too wide.
std::optional<uint32_t> parse_hex(std::string_view text) {
  // Eight digits fill 32 bits exactly, so the shift below can never lose any. The limit is on
  // digits, not on the value: nine digits are refused even when the leading ones are zeros.
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    int digit = hex_value(c);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

// Two digits make one byte, high digit first. Empty text gives an empty vector rather than
// nullopt, so callers that need a certain size have to check it themselves.
std::optional<std::vector<uint8_t>> parse_hex_bytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    int high = hex_value(text[2 * i]);
    int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return bytes;
}

void append_hex_byte(std::string &out, uint8_t byte) {
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xf];
}

// Registers go on the wire in target byte order: little-endian.
void append_hex_word(std::string &out, uint32_t word) {
  // The lowest byte goes first: 0x12345678 becomes "78563412".
  for (int i = 0; i < 4; ++i) append_hex_byte(out, static_cast<uint8_t>(word >> (8 * i)));
}

// The inverse of append_hex_word, demanding exactly eight digits. Addresses, lengths and register
// numbers in packets are plain numbers with the high digit first and go through parse_hex instead;
// mixing the two would swap the bytes.
std::optional<uint32_t> parse_hex_word(std::string_view text) {
  auto bytes = parse_hex_bytes(text);
  if (!bytes || bytes->size() != 4) return std::nullopt;
  return uint32_t((*bytes)[0]) | uint32_t((*bytes)[1]) << 8 | uint32_t((*bytes)[2]) << 16 |
         uint32_t((*bytes)[3]) << 24;
}

// Splits TEXT at the first SEPARATOR; nullopt when it has none.
std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view text,
                                                                   char separator) {
  auto at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + 1)};
}

// "ADDR,LENGTH" as two numbers.
std::optional<std::pair<uint32_t, uint32_t>> parse_range(std::string_view text) {
  auto parts = split(text, ',');
  if (!parts) return std::nullopt;
  auto address = parse_hex(parts->first);
  auto length = parse_hex(parts->second);
  if (!address || !length) return std::nullopt;
  return std::pair{*address, *length};
}

// Starts a stop reply with its letter and two hex digits, such as "T05" for a trap. Only the low
// byte of the value is kept.
std::string hex_signal(char letter, int value) {
  std::string reply(1, letter);
  append_hex_byte(reply, static_cast<uint8_t>(value));
  return reply;
}

// A number in hex without leading zeros.
std::string hex_number(uint32_t value) {
  std::string hex;
  // The loop body runs before the test so that zero gives "0" and not an empty string. Digits come
  // out lowest first and are put in front, so 0x4000 gives "4000".
  do {
    hex.insert(hex.begin(), kHexDigits[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  return hex;
}

// Runs never start with these: they are reserved, or follow an escape.
bool repeatable(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == 'x'; }

}  // namespace

// All progress is kept in members between calls, so a packet may be split over any number of
// reads, including reads made by different callers. The checksum covers the bytes as they arrive,
// before runs are expanded and with binary escapes still in place; the handlers undo those
// escapes.
std::optional<PacketDecoder::Event> PacketDecoder::feed(uint8_t byte) {
  switch (state_) {
    case State::Idle:
      if (byte == '$') {
        state_ = State::Payload;
        raw_.clear();
        too_long_ = false;
        sum_ = 0;
      } else if (byte == '+') {
        return Event{Event::Kind::Ack, {}};
      } else if (byte == '-') {
        return Event{Event::Kind::Nak, {}};
      } else if (byte == kInterruptByte) {
        return Event{Event::Kind::Interrupt, {}};
      }
      // Anything else between packets is line noise.
      return std::nullopt;
    case State::Payload:
      if (byte == '#') {
        state_ = State::Check1;
      } else if (byte == '$') {
        // A new start inside a packet: the old one was cut short.
        raw_.clear();
        too_long_ = false;
        sum_ = 0;
      } else {
        // The sum goes on over bytes that are no longer stored, so an oversized packet still has
        // its checksum verified and its end found. Without that the rest of it would be read as
        // new input.
        sum_ = static_cast<uint8_t>(sum_ + byte);
        // A payload of exactly kPacketSize raw bytes still fits; the next byte sets the flag.
        if (raw_.size() < kPacketSize) {
          raw_ += static_cast<char>(byte);
        } else {
          too_long_ = true;
        }
      }
      return std::nullopt;
    case State::Check1:
      // Both checksum digits are always consumed, valid or not.
      check_high_ = hex_value(static_cast<char>(byte));
      state_ = State::Check2;
      return std::nullopt;
    case State::Check2: {
      // Back to idle before the digits are judged, so that a bad packet leaves the decoder ready
      // for the resend.
      state_ = State::Idle;
      int low = hex_value(static_cast<char>(byte));
      // The signs are tested first because a failed digit is -1, which must not reach the shift.
      if (check_high_ < 0 || low < 0 || static_cast<uint8_t>(check_high_ << 4 | low) != sum_) {
        return Event{Event::Kind::BadChecksum, {}};
      }
      Event event{Event::Kind::Packet, {}, too_long_};
      // Reported with an empty payload; the flag tells it apart from a real empty packet, and
      // serve answers it with an error without calling handle.
      if (too_long_) return event;
      // Expand run-length encoding: "c*n" is c followed by n - 29 more copies.
      for (std::size_t i = 0; i < raw_.size(); ++i) {
        if (raw_[i] == '*' && !event.payload.empty() && i + 1 < raw_.size()) {
          // For "0*" followed by a space (32) the count is 3, which with the first `0` makes four
          // zeros.
          int count = static_cast<uint8_t>(raw_[i + 1]) - 29;
          // The limit applies to the expanded payload too, so that a few short runs cannot grow it
          // past kPacketSize.
          if (count > 0 && event.payload.size() + count <= kPacketSize) {
            event.payload.append(static_cast<std::size_t>(count), event.payload.back());
          }
          // Steps over the count byte, which would otherwise be added to the payload as data.
          ++i;
        } else {
          event.payload += raw_[i];
        }
      }
      return event;
    }
  }
  return std::nullopt;
}

// Compresses first and sums afterwards, since the checksum covers the bytes on the wire. "OK" has
// no run and becomes "$OK#9a", as 0x4f + 0x4b is 0x9a.
std::string encode_packet(std::string_view payload) {
  std::string body;
  body.reserve(payload.size());
  for (std::size_t i = 0; i < payload.size();) {
    char c = payload[i];
    std::size_t run = 1;
    while (i + run < payload.size() && payload[i + run] == c) ++run;
    body += c;
    std::size_t repeats = run - 1;
    i += run;
    // Characters outside the hex digits and `x` are written out in full however long the run is,
    // which keeps `*` away from an escape and the byte after it.
    if (!repeatable(c)) {
      body.append(repeats, c);
      continue;
    }
    while (repeats > 0) {
      // A repeat costs two bytes, so it only pays from three copies on; the
      // counts 6 and 7 would make '#' and '$'.
      std::size_t n = std::min(repeats, kMaxRepeat);
      // Five is the nearest count below that has a usable byte, and the one or two copies left
      // over go out as plain characters on the next pass. Eight zeros have seven repeats: the
      // first `0`, `*`, the byte 34 (`"`) for five more, then "00".
      if (n == 6 || n == 7) n = 5;
      if (n < 3) {
        body.append(n, c);
      } else {
        body += '*';
        body += static_cast<char>(29 + n);
      }
      // A run longer than one count can hold takes several turns: 100 repeats go out as 97 and
      // then 3. The second `*` repeats the last expanded character, which is still the same one.
      repeats -= n;
    }
  }
  uint8_t sum = 0;
  for (char c : body) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  std::string packet = "$" + body + "#";
  append_hex_byte(packet, sum);
  return packet;
}

std::string escape_binary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) {
    // `*` is reserved only in replies, where gdb would take it for a repeat. Each escaped byte
    // becomes two, so '#' (0x23) is sent as `}` and 0x03; callers have to allow for a result of
    // twice the size.
    if (c == '$' || c == '#' || c == kEscape || c == '*') {
      out += kEscape;
      out += static_cast<char>(static_cast<uint8_t>(c) ^ kEscapeXor);
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> unescape_binary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != kEscape) {
      out += data[i];
      continue;
    }
    // The index moves on to the escaped byte before the test, so an escape as the last byte is
    // caught before anything is read past the end.
    if (++i == data.size()) return std::nullopt;
    out += static_cast<char>(static_cast<uint8_t>(data[i]) ^ kEscapeXor);
  }
  return out;
}

std::string_view target_description() { return kTargetXml; }

bool Session::send_packet(std::string_view payload) {
  // The encoded form is kept so that a Nak can be answered with the same bytes. The bare "+" and
  // "-" go straight to the channel and leave it untouched.
  last_sent_ = encode_packet(payload);
  return channel_.send(last_sent_);
}

// Called by the target while it runs, through the callback that both resume methods pass. It reads
// until nothing is waiting and does not stop at the first interrupt, so packets that came in the
// same burst are queued and not lost.
bool Session::poll_interrupt() {
  // A lost peer also answers true, because that is the only way to make the target stop. The flag
  // then lets serve tell this apart from a real interrupt.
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
        interrupt = true;
      } else {
        pending_.push_back(std::move(*event));
      }
    }
  }
}

// Reads one byte at a time and stops at the first complete event that is not a Nak, at a timeout
// or when the peer has gone. The wait applies to each read, so resends and stray bytes can make
// the total longer than kAckWaitMs.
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

SessionEnd Session::serve() {
  uint8_t buffer[4096];
  while (!end_) {
    // Events queued during a run are served first, in order of arrival. Blocking on the channel
    // while some are left would hold up gdb's requests until it sent something more.
    if (pending_.empty()) {
      auto got = channel_.receive(buffer, -1);
      if (!got) {
        target_.detach();
        return SessionEnd::Disconnected;
      }
      for (std::size_t i = 0; i < *got; ++i) {
        if (auto event = decoder_.feed(buffer[i])) pending_.push_back(std::move(*event));
      }
      continue;
    }
    PacketDecoder::Event event = std::move(pending_.front());
    pending_.pop_front();
    bool sent = true;
    switch (event.kind) {
      case PacketDecoder::Event::Kind::Ack:
        break;
      case PacketDecoder::Event::Kind::Nak:
        // Before the first reply there is nothing to repeat.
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
        // The ack goes out before the packet is handled, since a resume may run for a long time
        // and gdb would otherwise take the silence for a lost packet.
        sent = channel_.send("+");
        if (!sent) break;
        std::optional<std::string> reply =
            event.too_long ? std::optional<std::string>(kErrorArgs) : handle(event.payload);
        // Set by the interrupt poll when the connection dropped during the run: the stop has
        // nobody to go to, so the target is released and no reply is tried.
        if (gone_) {
          target_.detach();
          return SessionEnd::Disconnected;
        }
        if (reply) sent = send_packet(*reply);
        break;
      }
    }
    if (!sent) {
      // When a handler has already ended the session the target was killed, detached or has
      // exited, so it must not be detached here as well.
      if (!end_) target_.detach();
      return end_.value_or(SessionEnd::Disconnected);
    }
  }
  // Only the final exit report is worth the wait: it is the one message that tells gdb how the
  // process ended.
  if (*end_ == SessionEnd::Ended) drain_ack();
  return *end_;
}

// Builds the reply from a saved stop, both right after a run and again for `?` or a late
// interrupt. The breakpoint case reads the current eip and breakpoint table, so its text can
// differ if either has changed since the stop.
std::string Session::stop_reply(const StopReason &stop) {
  switch (stop.kind) {
    case StopReason::Kind::Exited:
      // gdb shows the status as a host exit code: its low byte.
      return hex_signal('W', stop.value & 0xff);
    case StopReason::Kind::Terminated:
      return hex_signal('X', stop.value);
    case StopReason::Kind::Breakpoint: {
      std::string reply = hex_signal('T', kSigTrap);
      auto it = breakpoints_.find(target_.registers()[static_cast<int>(Reg::Eip)]);
      // Names the kind of breakpoint gdb set at this address, with software first when both bits
      // are present. If the address is not in the table, the reply is a plain trap.
      if (it != breakpoints_.end()) reply += (it->second & 1) ? "swbreak:;" : "hwbreak:;";
      return reply + "thread:1;";
    }
    case StopReason::Kind::Step:
      return hex_signal('T', kSigTrap) + "thread:1;";
    case StopReason::Kind::Watchpoint: {
      constexpr std::string_view kField[] = {"watch:", "rwatch:", "awatch:"};
      std::string reply = hex_signal('T', kSigTrap);
      // Indexed by WatchKind, so the field names must stay in the order Write, Read, Access.
      reply += kField[static_cast<int>(stop.watch)];
      reply += hex_number(stop.address);
      return reply + ";thread:1;";
    }
    case StopReason::Kind::HistoryEnd:
      return hex_signal('T', kSigTrap) + "replaylog:begin;thread:1;";
    case StopReason::Kind::Signal:
      return hex_signal('T', stop.value) + "thread:1;";
  }
  return hex_signal('S', kSigTrap);
}

std::string Session::resume(std::string_view args, bool step) {
  if (!args.empty()) {
    // `c ADDR` and `s ADDR` resume at ADDR.
    auto address = parse_hex(args);
    if (!address) return std::string(kErrorArgs);
    // A refused address ends the command before anything runs, and the previous stop reason stays
    // in place.
    if (!target_.set_register(Reg::Eip, *address)) return std::string(kErrorArgs);
  }
  last_stop_ = target_.resume(step, [this] { return poll_interrupt(); });
  if (last_stop_.kind == StopReason::Kind::Exited ||
      last_stop_.kind == StopReason::Kind::Terminated) {
    // Only marks the end: serve still sends the reply built below and then leaves its loop.
    end_ = SessionEnd::Ended;
  }
  return stop_reply(last_stop_);
}

std::string Session::resume_backward(bool step) {
  // Query announces the reverse features on the same condition, so the two checks should stay in
  // step.
  if (!target_.can_go_back()) return "";
  last_stop_ = target_.resume_backward(step, [this] { return poll_interrupt(); });
  return stop_reply(last_stop_);
}

std::string Session::read_memory(std::string_view args) {
  auto range = parse_range(args);
  if (!range) return std::string(kErrorArgs);
  // A reply holds two hex digits per byte; a shorter reply is allowed.
  uint32_t length = std::min<uint32_t>(range->second, (kPacketSize - 16) / 2);
  std::vector<uint8_t> bytes(length);
  // The whole range is tried in one call, and only a failure leads to the byte-by-byte search,
  // which is needed because a failed read copies nothing.
  if (!target_.read_memory(range->first, bytes)) {
    // Give what can be read up to the first inaccessible byte.
    uint32_t good = 0;
    while (good < length && target_.read_memory(range->first + good, {&bytes[good], 1})) ++good;
    // An error only when not even the first byte can be read; a request for zero bytes does not
    // count as a fault.
    if (good == 0 && length > 0) return std::string(kErrorFault);
    bytes.resize(good);
  }
  std::string reply;
  reply.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) append_hex_byte(reply, b);
  return reply;
}

std::string Session::write_memory(std::string_view args, bool binary) {
  // Splits at the first colon only, so a colon within binary data stays part of the data.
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
  // The length counts decoded bytes, not characters on the wire. A mismatch is refused before the
  // target is touched, so a damaged packet writes nothing.
  if (bytes.size() != range->second) return std::string(kErrorArgs);
  if (!target_.write_memory(range->first, bytes)) return std::string(kErrorFault);
  return "OK";
}

std::string Session::watchpoint(WatchKind kind, std::string_view args, bool insert) {
  // "ADDR,LENGTH"
  auto range = parse_range(args);
  if (!range || range->second == 0) return std::string(kErrorArgs);
  // The session keeps no table of watchpoints, unlike breakpoints: each request goes directly to
  // the target, and a removal is answered with OK whether or not a match existed.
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
  // The position in this table is cast to WatchKind, so "2" gives Write, "3" Read and "4" Access;
  // the two orders must agree.
  constexpr std::string_view kWatchTypes[] = {"2", "3", "4"};
  for (int i = 0; i < 3; ++i) {
    if (type_rest->first == kWatchTypes[i]) {
      return watchpoint(static_cast<WatchKind>(i), type_rest->second, insert);
    }
  }
  if (type_rest->first != "0" && type_rest->first != "1") return "";
  const unsigned bit = type_rest->first == "0" ? 1u : 2u;
  auto address_kind = split(type_rest->second, ',');
  // The kind after the address is optional here and is ignored when present.
  auto address = parse_hex(address_kind ? address_kind->first : type_rest->second);
  if (!address) return std::string(kErrorArgs);
  // The target holds one breakpoint per address while gdb may set both kinds there. After Z0 and
  // Z1 at one address the bits are 3; z0 leaves 2 and the target's breakpoint in place, and z1
  // leaves 0 and removes it.
  auto it = breakpoints_.find(*address);
  if (insert) {
    if (it == breakpoints_.end()) {
      // The address is entered in the table only once the target has accepted it, so a failed
      // insert leaves no entry behind.
      if (!target_.insert_breakpoint(*address)) return std::string(kErrorFault);
      breakpoints_.emplace(*address, bit);
    } else {
      it->second |= bit;
    }
  } else if (it != breakpoints_.end() && (it->second & bit) != 0) {
    it->second &= ~bit;
    if (it->second == 0) {
      target_.remove_breakpoint(*address);
      breakpoints_.erase(it);
    }
  }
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
  // An offset at or past the end is answered with an empty last chunk, which also keeps substr
  // below from throwing.
  if (range->first >= xml.size()) return "l";
  // Escaping can double a byte; keep the reply within the packet size.
  uint32_t length = std::min<uint32_t>(range->second, (kPacketSize - 16) / 2);
  std::string_view chunk = xml.substr(range->first, length);
  // `l` marks the final chunk and `m` says there is more. Offsets count bytes of the unescaped
  // text, so the test uses the chunk's size before escaping.
  bool last = range->first + chunk.size() >= xml.size();
  return (last ? "l" : "m") + escape_binary(chunk);
}

std::string Session::query(std::string_view packet) {
  if (packet.starts_with("qSupported")) {
    std::string reply =
        "PacketSize=" + hex_number(kPacketSize) + ";qXfer:features:read+;swbreak+;hwbreak+";
    if (target_.can_go_back()) reply += ";ReverseStep+;ReverseContinue+";
    return reply;
  }
  constexpr std::string_view kFeatures = "qXfer:features:read:";
  if (packet.starts_with(kFeatures)) return features(packet.substr(kFeatures.size()));
  // The process was started for gdb, so quitting gdb kills it.
  if (packet == "qAttached" || packet.starts_with("qAttached:")) return "0";
  // The thread is number 1 here, in the thread list below and in the stop replies; all of them
  // have to name the same one.
  if (packet == "qC") return "QC1";
  if (packet == "qfThreadInfo") return "m1";
  if (packet == "qsThreadInfo") return "l";
  return "";
}

// Returns the bare payload, leaving framing and acks to serve. An empty string is a real reply and
// is sent, while nullopt means that nothing goes out.
std::optional<std::string> Session::handle(std::string_view packet) {
  if (packet.empty()) return "";
  std::string_view args = packet.substr(1);
  switch (packet[0]) {
    case '?':
      return stop_reply(last_stop_);
    case 'g': {
      std::string reply;
      for (uint32_t value : target_.registers()) append_hex_word(reply, value);
      // The 16 integer registers take 128 digits and the x87 part 224, so the whole reply is 352
      // before runs are compressed.
      reply.append(kFloatHexDigits, 'x');
      return reply;
    }
    case 'G': {
      // gdb sends the x87 part too; it has nowhere to go.
      constexpr size_t kIntegerHexDigits = size_t{kRegisterCount} * 8;
      if (args.size() != kIntegerHexDigits && args.size() != kIntegerHexDigits + kFloatHexDigits) {
        return std::string(kErrorArgs);
      }
      // All values are parsed before any is written, so a bad digit late in the packet leaves
      // every register as it was.
      RegisterFile values{};
      for (int i = 0; i < kRegisterCount; ++i) {
        auto value = parse_hex_word(args.substr(size_t{8} * i, 8));
        if (!value) return std::string(kErrorArgs);
        values[i] = *value;
      }
      RegisterFile current = target_.registers();
      for (int i = 0; i < kRegisterCount; ++i) {
        // Only changed values are written, because the target may refuse some registers, such as
        // segment registers, and gdb sends every one back even when it changed a single one.
        if (values[i] != current[i] && !target_.set_register(static_cast<Reg>(i), values[i])) {
          return std::string(kErrorArgs);
        }
      }
      return "OK";
    }
    case 'p': {
      auto number = parse_hex(args);
      if (!number || *number >= kFloatEnd) return std::string(kErrorArgs);
      // Numbers 16 to 31 are described to gdb but have no value in the target, so they must not
      // reach the register array below.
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
      // The limit is kRegisterCount and not kFloatEnd: the x87 registers can be asked for but not
      // set.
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
      // bs and bc: a step or a continue backward.
      if (args == "s" || args == "c") return resume_backward(args == "s");
      return "";
    case 's':
      return resume(args, true);
    case 'C':
    case 'S': {
      // "SIG[;ADDR]": no signal reaches a Vardek process; the one gdb passes
      // back is the fault it was told of, and going on ends the process with it.
      auto parts = split(args, ';');
      // The signal must be valid hex but its value is then dropped. "C0b;1000" resumes at 0x1000,
      // and "C0b" goes on from the current eip.
      if (!parse_hex(parts ? parts->first : args)) return std::string(kErrorArgs);
      return resume(parts ? parts->second : std::string_view{}, packet[0] == 'S');
    }
    case 'k':
      target_.kill();
      // With end_ set and no reply, serve leaves its loop without sending anything beyond the ack.
      end_ = SessionEnd::Killed;
      return std::nullopt;
    case 'D':
      // Clears only the session's own table; the target drops its breakpoints in detach. The OK
      // still reaches gdb, as serve sends the reply before it looks at end_.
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
      // Matched by prefix because a process id may follow, and with one target it makes no
      // difference. Unlike `k`, this form gets a reply. Other `v` packets, vCont among them, are
      // answered as unsupported, so gdb falls back on `c` and `s`.
      if (packet.starts_with("vKill")) {
        target_.kill();
        end_ = SessionEnd::Killed;
        return "OK";
      }
      return "";
    default:
      return "";
  }
}

}  // namespace vardek::gdb
