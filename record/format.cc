// SPDX-License-Identifier: GPL-2.0-or-later
// Events encoded as bytes and decoded with every bound checked; the
// header's and blocks' bytes.
#include "record/format.h"

#include <zlib.h>

#include <limits>

#include "engine/error.h"
#include "lib/syscall-nr.h"

namespace vardek::record {

namespace {

// Turns run events into compact bytes and back, and frames those bytes as checksummed, deflated
// blocks behind a fixed header. The codec writes a type byte and then the fields through Out,
// mostly as varints; decoding reads the same fields in the same order through In, which remembers
// the first failure so that the result is tested once at the end. Trap times are stored as
// differences per process, so a codec carries state from one event to the next and must decode
// events in the order they were encoded. Blocks carry no such link at the zlib level: the stream
// is reset for each one, and each inflates alone.
constexpr uint8_t kMaxAnswered = static_cast<uint8_t>(Answered::Fault);
// The event holds its ending as a plain byte, so this limit is a bare number and has to move with
// the enum; decode accepts 1 to 4.
constexpr uint8_t kMaxEnding = 4;  // Ending::Budget
// Call numbers 0 to 19 are accepted, one for each of the twenty wrappers in lib/user/syscall.h.
constexpr uint32_t kSyscalls = 20;
// The largest int32_t. It also serves as the upper bound for the process limit and for every
// signed 32-bit field.
constexpr int32_t kMaxPid = std::numeric_limits<int32_t>::max();

// Least significant byte first whatever the host's order: 0x01020304 becomes 04 03 02 01. OUT must
// have room for four bytes.
void put_u32(uint32_t value, uint8_t *out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Moves the sign to bit 0 so that small negative numbers make short varints: 0, -1, 1, -2 become
// 0, 1, 2, 3. The right shift yields all ones for a negative value, which flips the doubled bits.
uint64_t zigzag(int64_t value) {
  return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}

// Inverse of zigzag: for 3, the half is 1 and the low bit gives a mask of all ones, so the result
// is -2.
int64_t unzigzag(uint64_t value) {
  return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1);
}

// Appends fields to a vector it only refers to, so what the vector already holds stays in front.
// Each writer here has a reader in In that must change with it.
class Out {
 public:
  explicit Out(std::vector<uint8_t> &bytes) : bytes_(bytes) {}
  void byte(uint8_t b) { bytes_.push_back(b); }
  void number(uint64_t v) { put_varint(v, bytes_); }
  void signed_number(int64_t v) { number(zigzag(v)); }
  // The length goes first, since nothing marks the end of the data; In::data relies on it.
  void data(std::span<const uint8_t> d) {
    number(d.size());
    bytes_.insert(bytes_.end(), d.begin(), d.end());
  }
  void text(std::string_view t) { data({reinterpret_cast<const uint8_t *>(t.data()), t.size()}); }

 private:
  std::vector<uint8_t> &bytes_;
};

// Reads fields off one event; the first failure sticks, with why.
class In {
 public:
  In(std::span<const uint8_t> bytes, std::string &why) : bytes_(bytes), why_(why) {}
  bool ok() const { return ok_; }
  bool done() const { return at_ == bytes_.size(); }
  // Keeps the first reason only: later reads of a failed event fail too, and their messages would
  // hide the real cause.
  void fail(const std::string &why) {
    if (ok_) why_ = why;
    ok_ = false;
  }
  // After a failure every read gives 0 without advancing, which lets decode read field after field
  // without testing each one.
  uint8_t byte() {
    if (!ok_ || at_ >= bytes_.size()) {
      fail("an event is cut short");
      return 0;
    }
    return bytes_[at_++];
  }
  // Seven bits per byte, lowest group first, with the high bit set while more follow. Ten bytes
  // are the most a 64-bit value needs.
  uint64_t number() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const uint8_t b = byte();
      if (!ok_) return 0;
      // The tenth byte has room for bit 63 alone; any higher payload bit would be shifted out and
      // lost, so it is refused.
      if (shift == 63 && (b & 0x7e) != 0) break;
      value |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return value;
    }
    fail("a number is longer than 64 bits");
    return 0;
  }
  // Gives 0 on failure, so callers may narrow the result at once: it is never above MAX.
  uint64_t bounded(uint64_t max, std::string_view what) {
    const uint64_t v = number();
    if (ok_ && v > max) fail(std::string(what) + " " + std::to_string(v) + " is out of bounds");
    return ok_ ? v : 0;
  }
  int32_t signed32(std::string_view what) {
    const int64_t v = unzigzag(number());
    if (ok_ && (v < std::numeric_limits<int32_t>::min() || v > kMaxPid)) {
      fail(std::string(what) + " does not fit 32 bits");
    }
    return ok_ ? static_cast<int32_t>(v) : 0;
  }
  uint32_t word(std::string_view what) { return static_cast<uint32_t>(bounded(0xffffffff, what)); }
  int32_t pid() { return static_cast<int32_t>(bounded(kMaxPid, "a process id")); }
  // The size is held against both MAX and the bytes left before anything is allocated, so a false
  // length cannot cause a large allocation.
  std::vector<uint8_t> data(uint64_t max, std::string_view what) {
    const uint64_t size = bounded(max, what);
    if (!ok_) return {};
    // Compared by subtraction because at_ never passes the size; adding a large size to at_ could
    // wrap.
    if (size > bytes_.size() - at_) {
      fail(std::string(what) + " runs past its event");
      return {};
    }
    std::vector<uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                             bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + size));
    at_ += size;
    return out;
  }
  std::string text(std::string_view what) {
    const std::vector<uint8_t> d = data(kMaxText, what);
    return {d.begin(), d.end()};
  }

 private:
  std::span<const uint8_t> bytes_;
  std::string &why_;
  size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace

// Low seven bits first: 300 is written as 0xac 0x02. Zero still takes one byte.
void put_varint(uint64_t value, std::vector<uint8_t> &out) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

uint32_t crc32_of(std::span<const uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most a uInt at a time.
  constexpr size_t kStep = 1u << 30;
  for (size_t at = 0; at < bytes.size(); at += kStep) {
    const size_t n = std::min(kStep, bytes.size() - at);
    crc = crc32(crc, bytes.data() + at, static_cast<uInt>(n));
  }
  return static_cast<uint32_t>(crc);
}

uint32_t adler32_of(std::span<const uint8_t> bytes) {
  return adler32_more(static_cast<uint32_t>(adler32(0L, Z_NULL, 0)), bytes);
}

// Continues a sum: passing the result for one run of bytes as START for the next gives the sum of
// both joined. From 1, the single byte 97 makes both halves 98, giving 0x00620062.
uint32_t adler32_more(uint32_t start, std::span<const uint8_t> bytes) {
  // Most events are a dozen bytes: summed here, without zlib's set-up for
  // long runs. Neither sum can pass 32 bits in kShort bytes.
  constexpr uint32_t kModulus = 65521;
  constexpr size_t kShort = 64;
  if (bytes.size() <= kShort) {
    uint32_t a = start & 0xffff, b = start >> 16;
    for (uint8_t byte : bytes) {
      a += byte;
      b += a;
    }
    // One reduction at the end is enough for so few bytes, and it leaves the same value zlib would
    // return.
    return (b % kModulus) << 16 | (a % kModulus);
  }
  uLong sum = start;
  constexpr size_t kStep = 1u << 30;
  for (size_t at = 0; at < bytes.size(); at += kStep) {
    const size_t n = std::min(kStep, bytes.size() - at);
    sum = adler32(sum, bytes.data() + at, static_cast<uInt>(n));
  }
  return static_cast<uint32_t>(sum);
}

// The version is at byte 8, the header's length at 12, and at 16 a CRC of the 16 bytes before it.
// The magic must fit in the first 8 bytes, or the version would overwrite its end.
std::vector<uint8_t> header_bytes(uint32_t version) {
  std::vector<uint8_t> h(kHeaderBytes, 0);
  std::copy(kMagic.begin(), kMagic.end(), h.begin());
  put_u32(version, &h[8]);
  put_u32(kHeaderBytes, &h[12]);
  put_u32(crc32_of(std::span(h).first(16)), &h[16]);
  return h;
}

// CRC covers the stored payload, while the one computed here covers the header's first 20 bytes. A
// reader can therefore check the sizes before using them to find or inflate the payload.
std::array<uint8_t, kBlockHeaderBytes> block_header(uint8_t kind, uint32_t sequence,
                                                    uint32_t stored, uint32_t raw, uint32_t crc) {
  std::array<uint8_t, kBlockHeaderBytes> h{'B', 'L', 'K', kind};
  put_u32(sequence, &h[4]);
  put_u32(stored, &h[8]);
  put_u32(raw, &h[12]);
  put_u32(crc, &h[16]);
  put_u32(crc32_of(std::span(h).first(20)), &h[20]);
  return h;
}

namespace {

// Raw deflate: the block's own checksum and inflated size check it, so the
// zlib wrapper's Adler-32 of every byte would be paid for nothing.
constexpr int kRawWindowBits = -15;
// Below zlib's default of 8: less memory for the stream, at some cost in compression.
constexpr int kMemoryLevel = 6;

}  // namespace

// Held through a pointer so that its address stays fixed: zlib's internal state points back to the
// z_stream it was started with.
struct BlockDeflater::Stream {
  z_stream z{};
};

BlockDeflater::BlockDeflater() : stream_(std::make_unique<Stream>()) {
  // Level 1: the run waits for it, and the calls of a loop repeat themselves anyway.
  if (deflateInit2(&stream_->z, 1, Z_DEFLATED, kRawWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw Error("zlib could not start a deflate stream");
  }
}

BlockDeflater::~BlockDeflater() { deflateEnd(&stream_->z); }

// Replaces OUT with one whole block. The payload is deflated straight into its place after a gap
// for the header, which is filled in last because it needs the payload's size and CRC. EVENTS must
// not lie inside OUT, which is resized first.
void BlockDeflater::deflate(uint32_t sequence, std::span<const uint8_t> events,
                            std::vector<uint8_t> &out) {
  z_stream &z = stream_->z;
  if (deflateReset(&z) != Z_OK) throw Error("zlib could not start a block");
  // With this much room a single Z_FINISH call can complete the stream, so any result but
  // Z_STREAM_END is an error and not a request for more space.
  const uLong bound = deflateBound(&z, static_cast<uLong>(events.size()));
  out.resize(kBlockHeaderBytes + bound);
  z.next_in = const_cast<Bytef *>(events.data());
  z.avail_in = static_cast<uInt>(events.size());
  z.next_out = out.data() + kBlockHeaderBytes;
  z.avail_out = static_cast<uInt>(bound);
  if (::deflate(&z, Z_FINISH) != Z_STREAM_END) throw Error("zlib could not deflate a block");
  const auto size = static_cast<uint32_t>(z.total_out);
  out.resize(kBlockHeaderBytes + size);
  const auto header =
      block_header(kDeflatedBlock, sequence, size, static_cast<uint32_t>(events.size()),
                   crc32_of(std::span(out).subspan(kBlockHeaderBytes)));
  std::copy(header.begin(), header.end(), out.begin());
}

struct BlockInflater::Stream {
  z_stream z{};
};

BlockInflater::BlockInflater() : stream_(std::make_unique<Stream>()) {
  if (inflateInit2(&stream_->z, kRawWindowBits) != Z_OK) {
    throw Error("zlib could not start an inflate stream");
  }
}

BlockInflater::~BlockInflater() { inflateEnd(&stream_->z); }

// OUT must be exactly as long as the events were before deflating. A raw stream has no checksum,
// so true says only that the shape fits; the payload's CRC is a separate check. On false, OUT may
// be partly written.
bool BlockInflater::inflate(std::span<const uint8_t> payload, std::span<uint8_t> out) {
  z_stream &z = stream_->z;
  if (inflateReset(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef *>(payload.data());
  z.avail_in = static_cast<uInt>(payload.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int result = ::inflate(&z, Z_FINISH);
  // All three are needed: the stream ended, it filled OUT, and it used the whole payload. A stream
  // of 90 bytes for an OUT of 100 leaves 10 and is refused.
  return result == Z_STREAM_END && z.avail_out == 0 && z.avail_in == 0;
}

// Sets up and tears down a zlib stream for this one block; for many blocks a kept BlockDeflater
// avoids that.
std::vector<uint8_t> deflated_block(uint32_t sequence, std::span<const uint8_t> events) {
  std::vector<uint8_t> block;
  BlockDeflater().deflate(sequence, events, block);
  return block;
}

// Appends one event to BYTES. Limits are not checked here: an event beyond those in decode is
// written, then refused when read.
void Codec::encode(const Event &event, std::vector<uint8_t> &bytes) {
  Out out(bytes);
  if (const auto *start = std::get_if<Start>(&event)) {
    out.byte(static_cast<uint8_t>(Type::Start));
    out.number(start->budget);
    out.number(start->memory);
    out.number(static_cast<uint64_t>(start->max_processes));
    out.number(start->argv.size());
    for (const std::string &arg : start->argv) out.text(arg);
    out.text(start->root);
    out.text(start->program_path);
  } else if (const auto *piece = std::get_if<ProgramPiece>(&event)) {
    out.byte(static_cast<uint8_t>(Type::Program));
    out.number(static_cast<uint64_t>(piece->index));
    out.number(piece->total);
    out.number(piece->offset);
    out.data(piece->bytes);
  } else if (const auto *finish = std::get_if<Finish>(&event)) {
    out.byte(static_cast<uint8_t>(Type::Finish));
    out.signed_number(finish->status);
    out.text(finish->line);
  } else {
    const auto &run = std::get<RunEvent>(event);
    if (const auto *begin = std::get_if<run_event::TrapBegin>(&run)) {
      out.byte(static_cast<uint8_t>(Type::TrapBegin));
      out.number(static_cast<uint64_t>(begin->pid));
      uint64_t &last = last_at_[begin->pid];
      // Only the distance from this process's previous trap is stored: 1500 after 1000 is written
      // as 500. Counts must not go backwards within a process, or the difference wraps and decode
      // reports an overflow.
      out.number(begin->at - last);
      last = begin->at;
      out.number(begin->number);
      for (uint32_t arg : begin->args) out.number(arg);
    } else if (const auto *write = std::get_if<run_event::Write>(&run)) {
      out.byte(static_cast<uint8_t>(Type::Write));
      out.number(write->address);
      out.data(write->bytes);
    } else if (const auto *message = std::get_if<run_event::Message>(&run)) {
      out.byte(static_cast<uint8_t>(Type::Message));
      out.text(message->text);
    } else if (const auto *map = std::get_if<run_event::Map>(&run)) {
      out.byte(static_cast<uint8_t>(Type::Map));
      out.number(map->address);
      out.number(map->size);
    } else if (const auto *end = std::get_if<run_event::TrapEnd>(&run)) {
      out.byte(static_cast<uint8_t>(Type::TrapEnd));
      out.byte(static_cast<uint8_t>(end->how));
      out.signed_number(end->value);
      out.text(end->text);
      out.signed_number(end->program);
    } else if (const auto *ended = std::get_if<run_event::End>(&run)) {
      out.byte(static_cast<uint8_t>(Type::End));
      out.number(static_cast<uint64_t>(ended->pid));
      out.byte(ended->ending);
      out.signed_number(ended->status);
      out.number(ended->at);
    } else {
      const auto &stop = std::get<run_event::Stop>(run);
      out.byte(static_cast<uint8_t>(Type::Stop));
      out.byte(stop.deadline ? 1 : 0);
      out.number(stop.slice);
      out.number(static_cast<uint64_t>(stop.pid));
      out.number(stop.at);
    }
  }
}

// Takes exactly one event and returns nothing on failure, with the reason in WHY; WHY is untouched
// on success. Values read after a failure are zeros or empty, and the check at the end discards
// them.
std::optional<Event> Codec::decode(std::span<const uint8_t> bytes, std::string &why) {
  In in(bytes, why);
  std::optional<Event> event;
  const uint8_t type = in.byte();
  switch (static_cast<Type>(type)) {
    case Type::Start: {
      Start start;
      start.budget = in.number();
      start.memory = in.number();
      start.max_processes = static_cast<int32_t>(in.bounded(kMaxPid, "the process limit"));
      const uint64_t argc = in.bounded(kMaxArguments, "the count of arguments");
      // Testing ok() here stops at the first bad argument instead of adding empty strings up to
      // the claimed count.
      for (uint64_t i = 0; i < argc && in.ok(); ++i) start.argv.push_back(in.text("an argument"));
      start.root = in.text("the root");
      start.program_path = in.text("the program's path");
      if (in.ok() && (start.argv.empty() || start.budget == 0 || start.memory == 0 ||
                      start.max_processes == 0)) {
        in.fail("the run's start has no program or a zero limit");
      }
      event = std::move(start);
      break;
    }
    case Type::Program: {
      ProgramPiece piece;
      piece.index = static_cast<int32_t>(in.bounded(kMaxPrograms - 1, "a program's index"));
      piece.total = static_cast<uint32_t>(in.bounded(kMaxProgramBytes, "a program's size"));
      piece.offset = in.word("a program piece's offset");
      piece.bytes = in.data(kPieceBytes, "a program piece");
      if (in.ok() &&
          (piece.offset > piece.total || piece.bytes.size() > piece.total - piece.offset)) {
        in.fail("a program piece lies outside its program");
      }
      event = std::move(piece);
      break;
    }
    case Type::Finish: {
      Finish finish;
      finish.status = in.signed32("a status");
      finish.line = in.text("the last line");
      event = std::move(finish);
      break;
    }
    case Type::TrapBegin: {
      run_event::TrapBegin begin;
      begin.pid = in.pid();
      const uint64_t delta = in.number();
      uint64_t &last = last_at_[begin.pid];
      // Tests the sum before it is made, since an unsigned addition would wrap silently.
      if (in.ok() && delta > std::numeric_limits<uint64_t>::max() - last) {
        in.fail("an instruction count overflows");
      }
      begin.at = last + delta;
      begin.number = static_cast<uint32_t>(in.bounded(kSyscalls - 1, "a call number"));
      for (uint32_t &arg : begin.args) arg = in.word("an argument");
      // A bad field leaves the stored count as it was.
      if (in.ok()) last = begin.at;
      event = RunEvent(begin);
      break;
    }
    case Type::Write: {
      run_event::Write write;
      write.address = in.word("an address");
      write.bytes = in.data(kPieceBytes, "a write");
      // Widened to 64 bits so the sum cannot wrap: 16 bytes at 0xfffffff0 end exactly at the limit
      // and pass, 17 do not.
      if (in.ok() && write.address + uint64_t{write.bytes.size()} > 0x100000000) {
        in.fail("a write runs past the address space");
      }
      event = RunEvent(std::move(write));
      break;
    }
    case Type::Message: {
      run_event::Message message{.text = in.text("a message")};
      event = RunEvent(std::move(message));
      break;
    }
    case Type::Map: {
      run_event::Map map;
      map.address = in.word("a mapping's address");
      map.size = static_cast<uint32_t>(in.bounded(kMaxProgramBytes, "a mapping's size"));
      event = RunEvent(map);
      break;
    }
    case Type::TrapEnd: {
      run_event::TrapEnd end;
      const uint8_t how = in.byte();
      if (in.ok() && (how == 0 || how > kMaxAnswered)) in.fail("an unknown kind of answer");
      end.how = static_cast<Answered>(how);
      end.value = in.signed32("an answer");
      end.text = in.text("an answer's text");
      end.program = in.signed32("a program's index");
      // -1 is allowed besides the real indices, which is why this field is signed.
      if (in.ok() && (end.program < -1 || end.program >= static_cast<int32_t>(kMaxPrograms))) {
        in.fail("a program's index is out of bounds");
      }
      event = RunEvent(std::move(end));
      break;
    }
    case Type::End: {
      run_event::End end;
      end.pid = in.pid();
      end.ending = in.byte();
      if (in.ok() && (end.ending == 0 || end.ending > kMaxEnding)) in.fail("an unknown ending");
      end.status = in.signed32("a status");
      end.at = in.number();
      event = RunEvent(end);
      break;
    }
    case Type::Stop: {
      run_event::Stop stop;
      const uint8_t deadline = in.byte();
      if (in.ok() && deadline > 1) in.fail("an unknown kind of stop");
      stop.deadline = deadline == 1;
      stop.slice = in.number();
      stop.pid = in.pid();
      stop.at = in.number();
      event = RunEvent(stop);
      break;
    }
    default:
      // Empty input also has no valid type, but byte() has already given the reason for that.
      if (in.ok()) in.fail("an unknown event type " + std::to_string(type));
      break;
  }
  // Leftover bytes mean that the writer and this reader disagree on the fields, so the event is
  // refused even though each field was readable.
  if (in.ok() && !in.done()) in.fail("an event has bytes past its end");
  if (!in.ok()) return std::nullopt;
  return event;
}

}  // namespace vardek::record
