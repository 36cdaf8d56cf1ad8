// SPDX-License-Identifier: GPL-2.0-or-later
// The remote protocol's framing, escapes and hex fields.
#include "debugger/gdb_packet.h"

#include <algorithm>

namespace vardek::gdb {

namespace {

// Turns bytes from the connection into packets and events, and payloads into framed packets.
// PacketDecoder::feed is a state machine fed one byte at a time: it gathers the raw payload and
// its sum, checks two digits, then expands repeats. encode_packet does the reverse, and the hex,
// split and range helpers read and write the fields inside a payload. Binary escapes are separate:
// neither feed nor encode_packet applies them, so escape_binary belongs before encoding and
// unescape_binary after decoding.
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kEscape = '}';
constexpr uint8_t kEscapeXor = 0x20;
constexpr uint8_t kInterruptByte = 0x03;

// Longest run one `*` repeat can stand for: the count byte is 29 + n and must
// stay printable (at most '~').
constexpr std::size_t kMaxRepeat = '~' - 29;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Runs never start with these: they are reserved, or follow an escape.
bool repeatable(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == 'x'; }

}  // namespace

std::optional<uint32_t> parse_hex(std::string_view text) {
  // Eight digits fill 32 bits exactly, so the shifts below cannot lose any; a ninth is refused
  // even if it is a leading zero.
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    int digit = hex_value(c);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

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

void append_hex_word(std::string &out, uint32_t word) {
  // Lowest byte first: 0x08049e8e becomes 8e9e0408, which parse_hex_word reads back.
  for (int i = 0; i < 4; ++i) append_hex_byte(out, static_cast<uint8_t>(word >> (8 * i)));
}

std::optional<uint32_t> parse_hex_word(std::string_view text) {
  auto bytes = parse_hex_bytes(text);
  if (!bytes || bytes->size() != 4) return std::nullopt;
  return uint32_t((*bytes)[0]) | uint32_t((*bytes)[1]) << 8 | uint32_t((*bytes)[2]) << 16 |
         uint32_t((*bytes)[3]) << 24;
}

std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view text,
                                                                   char separator) {
  auto at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  // Both halves are views into the caller's text, without the separator, and hold only as long as
  // that text does.
  return std::pair{text.substr(0, at), text.substr(at + 1)};
}

std::optional<std::pair<uint32_t, uint32_t>> parse_range(std::string_view text) {
  auto parts = split(text, ',');
  if (!parts) return std::nullopt;
  auto address = parse_hex(parts->first);
  auto length = parse_hex(parts->second);
  if (!address || !length) return std::nullopt;
  return std::pair{*address, *length};
}

std::string hex_signal(char letter, int value) {
  std::string reply(1, letter);
  append_hex_byte(reply, static_cast<uint8_t>(value));
  return reply;
}

std::string hex_number(uint32_t value) {
  std::string hex;
  // Runs once even for zero, which gives the digit 0.
  do {
    hex.insert(hex.begin(), kHexDigits[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  return hex;
}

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
        // The sum covers the bytes as sent, before repeats are expanded, and wraps at 256. It goes
        // on past the size limit so that an overlong packet can still pass its checksum and be
        // reported as too long.
        sum_ = static_cast<uint8_t>(sum_ + byte);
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
      // Set before the returns below, so a bad checksum also leaves the decoder ready for the next
      // packet.
      state_ = State::Idle;
      int low = hex_value(static_cast<char>(byte));
      // For $OK#9a, 0x4f + 0x4b is 0x9a, which matches the digits 9 and a.
      if (check_high_ < 0 || low < 0 || static_cast<uint8_t>(check_high_ << 4 | low) != sum_) {
        return Event{Event::Kind::BadChecksum, {}};
      }
      Event event{Event::Kind::Packet, {}, too_long_};
      if (too_long_) return event;
      // Expand run-length encoding: "c*n" is c followed by n - 29 more copies.
      for (std::size_t i = 0; i < raw_.size(); ++i) {
        // A star with nothing before it or nothing after it is taken as plain data.
        if (raw_[i] == '*' && !event.payload.empty() && i + 1 < raw_.size()) {
          int count = static_cast<uint8_t>(raw_[i + 1]) - 29;
          if (count > 0 && event.payload.size() + count <= kPacketSize) {
            event.payload.append(static_cast<std::size_t>(count), event.payload.back());
          }
          // Skips the count byte, which must not be read as payload.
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
    if (!repeatable(c)) {
      body.append(repeats, c);
      continue;
    }
    while (repeats > 0) {
      // A repeat costs two bytes, so it only pays from three copies on; the
      // counts 6 and 7 would make '#' and '$'.
      std::size_t n = std::min(repeats, kMaxRepeat);
      // Eight zeros leave seven repeats: n drops to 5, sent as a star and a double quote (29 + 5 =
      // 34), and the last two follow as plain digits.
      if (n == 6 || n == 7) n = 5;
      if (n < 3) {
        body.append(n, c);
      } else {
        body += '*';
        body += static_cast<char>(29 + n);
      }
      repeats -= n;
    }
  }
  uint8_t sum = 0;
  // Summed over the encoded body, since the receiver adds up the bytes it gets.
  for (char c : body) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  std::string packet = "$" + body + "#";
  append_hex_byte(packet, sum);
  return packet;
}

std::string escape_binary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) {
    if (c == '$' || c == '#' || c == kEscape || c == '*') {
      out += kEscape;
      // A } (0x7d) goes out as } and ] (0x5d), and a # as } and 0x03.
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
    // The increment moves on to the escaped byte, so a } at the very end has nothing to restore
    // and fails the whole input.
    if (++i == data.size()) return std::nullopt;
    out += static_cast<char>(static_cast<uint8_t>(data[i]) ^ kEscapeXor);
  }
  return out;
}

}  // namespace vardek::gdb
