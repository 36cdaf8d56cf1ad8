// SPDX-License-Identifier: GPL-2.0-or-later
// The recording file's layout: its header, its blocks and the events they
// hold, with the bound of every count and length a reader checks (the whole
// layout is written down in docs/recording-format.md).
#ifndef VARDEK_RECORD_FORMAT_H
#define VARDEK_RECORD_FORMAT_H

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kernel/recording.h"

namespace vardek::record {

inline constexpr std::array<uint8_t, 8> kMagic = {'V', 'A', 'R', 'D', 'R', 'E', 'C', 0x1a};
inline constexpr uint32_t kFormatVersion = 2;
inline constexpr uint32_t kHeaderBytes = 32;
inline constexpr uint32_t kBlockHeaderBytes = 24;
inline constexpr uint32_t kFrameHeaderBytes = 8;  // an open block's event: length, Adler-32
// Where the header keeps the detour: 0, or where a copy of the blocks from
// some offset on stands while the writer puts them in their place. One
// aligned eight-byte word, so that it changes in a single store.
inline constexpr uint32_t kDetourAt = 24;
// The length of the frame that closes an open block (another block follows).
inline constexpr uint32_t kClosedFrame = 0xffffffff;

// Block kinds, the last byte of a block's magic.
inline constexpr uint8_t kOpenBlock = 'R';      // events as frames, written as they come
inline constexpr uint8_t kDeflatedBlock = 'Z';  // events deflated (zlib)
inline constexpr uint8_t kEndBlock = 'E';       // the run finished: counts of what came before
inline constexpr uint8_t kDetourBlock = 'D';  // the detour's: where the blocks it stands for begin
inline constexpr uint32_t kOpenSize = 0xffffffff;  // stored size of an open block
inline constexpr uint32_t kEndPayloadBytes = 16;

// Bounds a reader holds every file to.
inline constexpr uint32_t kPieceBytes = 64 * 1024;  // bytes of a write or program piece
inline constexpr uint32_t kMaxText = 16 * 1024;     // a message, path or argument
inline constexpr uint32_t kMaxEventBytes = kPieceBytes + 2 * kMaxText;
inline constexpr uint32_t kBlockTarget = 256 * 1024;  // events' bytes before a block is deflated
inline constexpr uint32_t kMaxBlockEvents = kBlockTarget + kMaxEventBytes + 16;
inline constexpr uint32_t kMaxArguments = 16 * 1024;
inline constexpr uint32_t kMaxPrograms = 4096;
inline constexpr uint32_t kMaxProgramBytes = 64u << 20;
inline constexpr uint64_t kMaxAllProgramBytes = uint64_t{1} << 30;

// Event types, the first byte of an event.
enum class Type : uint8_t {
  Start = 1,
  Program = 2,
  TrapBegin = 3,
  Write = 4,
  Message = 5,
  Map = 6,
  TrapEnd = 7,
  End = 8,
  Stop = 9,
  Finish = 10,
};

// How the run was started: its limits, its command line, its root and the
// host file of its first program (program 0).
struct Start {
  uint64_t budget = 0;
  uint64_t memory = 0;
  int32_t max_processes = 0;
  std::vector<std::string> argv;
  std::string root;
  std::string program_path;
};
// A piece of program INDEX, of TOTAL bytes, at OFFSET.
struct ProgramPiece {
  int32_t index = 0;
  uint32_t total = 0;
  uint32_t offset = 0;
  std::vector<uint8_t> bytes;
};
// How the command ended: its status and its last line ("" for none).
struct Finish {
  int32_t status = 0;
  std::string line;
};

using Event = std::variant<Start, ProgramPiece, Finish, RunEvent>;

// Events to bytes and back. Instruction counts are kept as the difference
// from the same process's previous call, so that a loop of calls encodes
// to the same bytes again and again.
class Codec {
 public:
  void encode(const Event &event, std::vector<uint8_t> &out);
  // One event of exactly BYTES; nullopt with WHY when it is malformed or
  // breaks a bound.
  std::optional<Event> decode(std::span<const uint8_t> bytes, std::string &why);

 private:
  std::unordered_map<int32_t, uint64_t> last_at_;  // by pid
};

uint32_t crc32_of(std::span<const uint8_t> bytes);
// An open block's frames carry the Adler-32 of their event: several times
// cheaper than a CRC-32 over the bytes a run reads, and enough to find the
// frame a killed run left unfinished.
uint32_t adler32_of(std::span<const uint8_t> bytes);
// SUM (an Adler-32 so far) continued over BYTES.
uint32_t adler32_more(uint32_t sum, std::span<const uint8_t> bytes);
std::vector<uint8_t> header_bytes(uint32_t version = kFormatVersion);
// A block's 24 header bytes.
std::array<uint8_t, kBlockHeaderBytes> block_header(uint8_t kind, uint32_t sequence,
                                                    uint32_t stored, uint32_t raw, uint32_t crc);
// Deflates blocks of events (each a varint length and the event) as raw
// deflate streams, one zlib stream used again for every block.
class BlockDeflater {
 public:
  BlockDeflater();
  ~BlockDeflater();
  BlockDeflater(const BlockDeflater &) = delete;
  BlockDeflater &operator=(const BlockDeflater &) = delete;
  // The whole block (header and payload) numbered SEQUENCE into OUT, whose
  // memory is used again. Throws vardek::Error when zlib fails.
  void deflate(uint32_t sequence, std::span<const uint8_t> events, std::vector<uint8_t> &out);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

// Inflates a block's payload into exactly OUT.size() bytes; false when it
// is not a raw deflate stream of exactly that many bytes.
class BlockInflater {
 public:
  BlockInflater();
  ~BlockInflater();
  BlockInflater(const BlockInflater &) = delete;
  BlockInflater &operator=(const BlockInflater &) = delete;
  bool inflate(std::span<const uint8_t> payload, std::span<uint8_t> out);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

// One deflated block, for tests and tools.
std::vector<uint8_t> deflated_block(uint32_t sequence, std::span<const uint8_t> events);
// The varint length before each event in a deflated block.
void put_varint(uint64_t value, std::vector<uint8_t> &out);

}  // namespace vardek::record

#endif
