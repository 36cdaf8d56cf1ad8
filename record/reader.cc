// SPDX-License-Identifier: GPL-2.0-or-later
// The recording's reader: header, blocks (deflated, open, end) and events,
// each checked before anything of it is used.
#include "record/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/error.h"

namespace vardek::record {

namespace {

// Integers in the recording are little-endian, put together byte by byte so that neither host
// order nor alignment matters. Each byte is widened before its shift, since a plain int shifted by
// 24 could overflow.
uint32_t u32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t u64(const uint8_t *p) { return uint64_t{u32(p)} | uint64_t{u32(p + 4)} << 32; }

// A varint length at BYTES[AT], advancing AT; nullopt when malformed.
std::optional<uint64_t> varint(std::span<const uint8_t> bytes, size_t &at) {
  // Seven bits a byte, lowest group first, the top bit set while more follow: 0xAC 0x02 gives 44 +
  // (2 << 7) = 300. The shift stops at 63, so ten bytes without a last one are malformed, as is
  // input that runs out.
  uint64_t value = 0;
  for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
    const uint8_t b = bytes[at++];
    value |= uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) return value;
  }
  return std::nullopt;
}

}  // namespace

Reader::Reader(std::string path) : name_(std::move(path)) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before the regular-file check
  // below can refuse it; O_NOCTTY keeps a terminal from becoming the controlling one.
  fd_.reset(::open(name_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd_.valid()) throw Error("recording " + name_ + ": " + std::strerror(errno));
  if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Error("recording " + name_ + ": not a regular file");
  }
  // The size is taken once, and every later bound is held against it.
  size_ = static_cast<uint64_t>(st.st_size);
  check_header();
}

Reader::Reader(std::string name, std::vector<uint8_t> bytes)
    : name_(std::move(name)), bytes_(std::move(bytes)), size_(bytes_->size()) {
  check_header();
}

void Reader::damaged(uint64_t offset, const std::string &why) const {
  throw Error("recording " + name_ + ": at byte " + std::to_string(offset) + ": " + why);
}

// All or nothing: true only when the whole of INTO was filled. The bound is written as a
// subtraction so that a huge offset cannot wrap: with 100 bytes, offset 90 and 20 wanted, 20 > 10
// refuses.
bool Reader::read_at(uint64_t offset, std::span<uint8_t> into) const {
  if (offset > size_ || into.size() > size_ - offset) return false;
  if (bytes_) {
    std::copy_n(bytes_->begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
    return true;
  }
  size_t done = 0;
  while (done < into.size()) {
    const ssize_t n = ::pread(fd_.get(), into.data() + done, into.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero here means the file has shrunk since its size was taken.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Reader::check_header() {
  std::array<uint8_t, kHeaderBytes> h{};
  if (!read_at(0, h)) {
    // A file of 8 to 31 bytes that begins with the magic is a recording cut short; anything else
    // this small is called foreign.
    if (size_ >= kMagic.size() && read_at(0, std::span(h).first(kMagic.size())) &&
        std::equal(kMagic.begin(), kMagic.end(), h.begin())) {
      throw Error("recording " + name_ + ": cut short in its header (" + std::to_string(size_) +
                  " bytes)");
    }
    throw Error("recording " + name_ + ": not a recording of vardek (" + std::to_string(size_) +
                " bytes)");
  }
  if (!std::equal(kMagic.begin(), kMagic.end(), h.begin())) {
    throw Error("recording " + name_ + ": not a recording of vardek (no recording's magic)");
  }
  // The checksum covers bytes 0-15 only, so the detour word at 24 can change without it being
  // written anew. It is checked before the version, so that a corrupted version is not reported as
  // another format.
  if (crc32_of(std::span(h).first(16)) != u32(&h[16])) damaged(0, "the header's checksum is wrong");
  const uint32_t version = u32(&h[8]);
  if (version != kFormatVersion) {
    throw Error("recording " + name_ + ": format version " + std::to_string(version) +
                ", this vardek reads version " + std::to_string(kFormatVersion));
  }
  if (u32(&h[12]) != kHeaderBytes)
    damaged(12, "a header of " + std::to_string(u32(&h[12])) + " bytes");
  if (u32(&h[20]) != 0) damaged(20, "the header's bytes 20-23 are not zero");
  at_ = kHeaderBytes;
  if (const uint64_t detour = u64(&h[kDetourAt]); detour != 0) check_detour(detour);
}

void Reader::check_detour(uint64_t detour) {
  // A run killed while its writer put blocks in their place: they stand
  // whole at DETOUR, behind a block that says where they begin.
  std::array<uint8_t, kBlockHeaderBytes> d{};
  const std::string what = "the detour to byte " + std::to_string(detour);
  if (detour <= kHeaderBytes || !read_at(detour, d))
    damaged(kDetourAt, what + " leads outside the file");
  if (d[0] != 'B' || d[1] != 'L' || d[2] != 'K' || d[3] != kDetourBlock) {
    damaged(detour, what + " finds no detour block");
  }
  if (crc32_of(std::span(d).first(20)) != u32(&d[20])) {
    damaged(detour, what + " finds a detour block with a wrong checksum");
  }
  // A detour block keeps one 64-bit offset in bytes 8-15, where other blocks keep their stored and
  // raw sizes.
  detour_from_ = u64(&d[8]);
  // The replaced blocks must begin after the file header and before the detour itself, so the jump
  // only ever leads forward.
  if (detour_from_ < kHeaderBytes || detour_from_ >= detour) {
    damaged(detour, what + " stands for blocks at byte " + std::to_string(detour_from_));
  }
  detour_sequence_ = u32(&d[4]);
  // The copies follow the detour's own header: a detour at 1000 is read on from 1024. Nothing
  // moves yet; next_block() jumps once it reaches detour_from_.
  detour_to_ = detour + kBlockHeaderBytes;
  detour_pending_ = true;
}

// Loads the next block's events into events_ and returns true, or returns false once the recording
// is over. It is called only when the previous block's events are used up, which the end block's
// counts rely on.
bool Reader::next_block() {
  if (over_) return false;
  if (detour_pending_ && at_ >= detour_from_) {
    // Blocks before the detour are read in place and must end exactly where it takes over, with
    // the number it expects; a block reaching past that point would mix old bytes with the copies.
    if (at_ != detour_from_ || sequence_ != detour_sequence_) {
      damaged(at_,
              "block " + std::to_string(sequence_) + " is not where the detour's blocks begin");
    }
    at_ = detour_to_;
    detour_pending_ = false;
  }
  block_at_ = at_;
  const std::string block = "block " + std::to_string(sequence_);
  // Stopping early is an ending and not an error: the reason is kept for cut(), and the events
  // already given out stand.
  auto cut = [&](const std::string &why) {
    cut_ = "cut short at byte " + std::to_string(at_) + ": " + why;
    over_ = true;
    return false;
  };
  if (at_ == size_) return cut("it ends before its end block (the run did not finish)");
  std::array<uint8_t, kBlockHeaderBytes> h{};
  if (!read_at(at_, h)) return cut("it ends inside the header of " + block);
  // Must come before the magic check, which would report an unwritten, zeroed tail as damage.
  if (std::all_of(h.begin(), h.end(), [](uint8_t b) { return b == 0; })) {
    return cut("the rest is empty: the run was killed before " + block);
  }
  if (h[0] != 'B' || h[1] != 'L' || h[2] != 'K') damaged(at_, block + " has no block magic");
  if (crc32_of(std::span(h).first(20)) != u32(&h[20])) {
    damaged(at_, "the header of " + block + " has a wrong checksum");
  }
  if (u32(&h[4]) != sequence_) {
    damaged(at_, block + " is numbered " + std::to_string(u32(&h[4])) +
                     " (a block is missing or out of order)");
  }
  const uint8_t kind = h[3];
  // An open or end block may be the last one, so while a detour is still ahead only deflated
  // blocks can lead up to it.
  if (detour_pending_ && kind != kDeflatedBlock) {
    damaged(at_, block + " ends the blocks before the detour's (at byte " +
                     std::to_string(detour_from_) + ") are reached");
  }
  const uint32_t stored = u32(&h[8]), raw = u32(&h[12]), crc = u32(&h[16]);
  const uint64_t payload_at = at_ + kBlockHeaderBytes;
  if (kind == kOpenBlock) {
    if (stored != kOpenSize) damaged(at_, "open " + block + " has a stored size");
    read_open_block(payload_at);
    // True even if the run stopped inside this block: over_ is then set, but the whole events
    // before that point are still to be given out.
    return true;
  }
  if (kind == kEndBlock) {
    if (stored != kEndPayloadBytes || raw != kEndPayloadBytes) {
      damaged(at_, "the end block's size is " + std::to_string(stored));
    }
    std::array<uint8_t, kEndPayloadBytes> payload{};
    if (!read_at(payload_at, payload)) return cut("it ends inside the end block");
    if (crc32_of(payload) != crc) damaged(payload_at, "the end block's checksum is wrong");
    // Both totals are kept by next(); the bytes are those of the events alone, without their
    // varint lengths.
    if (u64(&payload[0]) != events_seen_ || u64(&payload[8]) != bytes_seen_) {
      damaged(payload_at, "the end block counts " + std::to_string(u64(&payload[0])) +
                              " events, the file holds " + std::to_string(events_seen_));
    }
    if (payload_at + kEndPayloadBytes != size_) {
      damaged(payload_at + kEndPayloadBytes, std::to_string(size_ - payload_at - kEndPayloadBytes) +
                                                 " bytes follow the end block");
    }
    over_ = true;
    return false;
  }
  if (kind != kDeflatedBlock)
    damaged(at_ + 3, block + " is of unknown kind " + std::to_string(kind));
  // Checked before the buffers are allocated, so that a header cannot ask for more memory than a
  // block may need.
  if (raw == 0 || raw > kMaxBlockEvents || stored == 0 || stored > compressBound(kMaxBlockEvents)) {
    damaged(at_, block + " claims " + std::to_string(stored) + " bytes holding " +
                     std::to_string(raw) + ", beyond a block's bounds");
  }
  std::vector<uint8_t> payload(stored);
  // Missing bytes mean a file cut short, while bytes that are present but fail the checksum are
  // damage.
  if (!read_at(payload_at, payload)) return cut("it ends inside " + block);
  if (crc32_of(payload) != crc) damaged(payload_at, block + "'s checksum is wrong");
  events_.assign(raw, 0);
  if (!inflater_.inflate(payload, events_)) {
    damaged(payload_at, block + " does not inflate to its " + std::to_string(raw) + " bytes");
  }
  event_at_ = 0;
  at_ = payload_at + stored;
  ++sequence_;
  return true;
}

void Reader::read_open_block(uint64_t frames_at) {
  // The last block of a run that did not finish: frames up to the first
  // that is missing or does not check out, where the run stopped.
  events_.clear();
  event_at_ = 0;
  uint64_t at = frames_at;
  while (true) {
    std::array<uint8_t, kFrameHeaderBytes> h{};
    // From here on, a frame that is missing or fails its check sets cut_ and leaves the loop,
    // keeping the events gathered before it.
    if (!read_at(at, h)) {
      cut_ = "cut short at byte " + std::to_string(at) + " inside an unfinished block";
      break;
    }
    const uint32_t length = u32(&h[0]);
    // Tested before the length bound, which this marker would exceed.
    if (length == kClosedFrame) {
      // The run finished: another block follows.
      if (u32(&h[4]) != 0) {
        damaged(at, "the frame that closes block " + std::to_string(sequence_) +
                        ": its checksum is wrong (it is 0)");
      }
      at_ = at + kFrameHeaderBytes;
      ++sequence_;
      return;
    }
    // No event is empty, so a zero length is space the run never wrote to.
    if (length == 0) {
      cut_ = "the run did not finish: its events end at byte " + std::to_string(at);
      break;
    }
    if (length > kMaxEventBytes) {
      cut_ = "an unfinished event at byte " + std::to_string(at) + " claims " +
             std::to_string(length) + " bytes";
      break;
    }
    std::vector<uint8_t> event(length);
    if (!read_at(at + kFrameHeaderBytes, event) || adler32_of(event) != u32(&h[4])) {
      cut_ = "the run stopped inside the event at byte " + std::to_string(at);
      break;
    }
    // The frame header is replaced by a varint length, so that next() reads events the same way
    // from open and deflated blocks.
    put_varint(length, events_);
    events_.insert(events_.end(), event.begin(), event.end());
    // A first frame at byte 56 with a 100-byte event puts the next one at 164.
    at += kFrameHeaderBytes + length;
  }
  // Reached only when the run stopped here; next() then drains events_ and does not ask for
  // another block.
  over_ = true;
  at_ = size_;
}

std::optional<Event> Reader::next() {
  // A loop, because an open block may be closed without holding a single event.
  while (event_at_ >= events_.size()) {
    if (over_ || !next_block()) {
      if (event_at_ >= events_.size()) return std::nullopt;
    }
  }
  const std::optional<uint64_t> length = varint(events_, event_at_);
  // The varint has already moved event_at_, so the length is held against what remains after it.
  if (!length || *length == 0 || *length > kMaxEventBytes || *length > events_.size() - event_at_) {
    damaged(block_at_, "event " + std::to_string(events_seen_) + " has a length out of bounds");
  }
  const auto bytes = std::span(events_).subspan(event_at_, static_cast<size_t>(*length));
  event_at_ += static_cast<size_t>(*length);
  std::string why;
  // The codec carries each process's last instruction count from event to event, across blocks
  // too, so every event must pass through this one codec in file order.
  std::optional<Event> event = codec_.decode(bytes, why);
  if (!event) damaged(block_at_, "event " + std::to_string(events_seen_) + ": " + why);
  ++events_seen_;
  bytes_seen_ += *length;
  return event;
}

}  // namespace vardek::record
