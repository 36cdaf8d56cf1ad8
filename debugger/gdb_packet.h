// SPDX-License-Identifier: GPL-2.0-or-later
// The remote protocol's wire: `$payload#xx` framing with its acks and the
// interrupt byte, run-length encoding, binary escapes, and the hex fields
// packets are made of. The command handlers (gdb_stub.h) build on it.
#ifndef VARDEK_DEBUGGER_GDB_PACKET_H
#define VARDEK_DEBUGGER_GDB_PACKET_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardek::gdb {

// Largest packet either side sends, payload included; announced in qSupported.
inline constexpr std::size_t kPacketSize = 0x4000;

// Replies with an errno-style code, as gdb expects them.
inline constexpr std::string_view kErrorArgs = "E01";    // malformed arguments
inline constexpr std::string_view kErrorFault = "E0e";   // EFAULT: memory or address not accessible
inline constexpr std::string_view kErrorNoFile = "E00";  // qXfer of an annex we do not have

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

// The fields of packets.
// A whole field of hex digits as a number; nullopt when empty, not hex, or too wide.
std::optional<uint32_t> parse_hex(std::string_view text);
// Two hex digits a byte; nullopt for an odd count or a digit that is not hex.
std::optional<std::vector<uint8_t>> parse_hex_bytes(std::string_view text);
// A register's eight digits, in target byte order (little-endian).
std::optional<uint32_t> parse_hex_word(std::string_view text);
void append_hex_byte(std::string &out, uint8_t byte);
void append_hex_word(std::string &out, uint32_t word);
// A number in hex without leading zeros.
std::string hex_number(uint32_t value);
// LETTER and VALUE as two hex digits: a stop reply's start ("T05", "W00").
std::string hex_signal(char letter, int value);
// Splits TEXT at the first SEPARATOR; nullopt when it has none.
std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view text,
                                                                   char separator);
// "ADDR,LENGTH" as two numbers.
std::optional<std::pair<uint32_t, uint32_t>> parse_range(std::string_view text);

}  // namespace vardek::gdb

#endif
