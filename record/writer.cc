// SPDX-License-Identifier: GPL-2.0-or-later
// The recording's writer: frames into a shared mapping of the file, blocks
// deflated behind them, the end block and the file's true length at the end.
#include "record/writer.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "engine/error.h"

namespace vardek::record {

namespace {

// Small, so that a short run's file is quickly made and cut back to its size.
constexpr uint64_t kFirstReservation = uint64_t{64} << 10;
constexpr uint64_t kMaxGrowth = uint64_t{256} << 20;

// Stores VALUE at the mapping's AT in one instruction, the stores before
// it done before and those after it after: a run killed at any moment
// leaves the file as it was before the store or as it is after it.
void store_word(uint8_t *at, uint64_t value) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(at))
      .store(value, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// A frame's length, in one store as well: it makes the frame count.
void store_length(uint8_t *at, uint32_t value) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(at, &value, sizeof value);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

uint64_t fnv1a(std::span<const uint8_t> bytes) {
  uint64_t h = 0xcbf29ce484222325;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3;
  return h;
}

void put_u32(uint32_t value, uint8_t *out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

Writer::Writer(const std::string &path, const Start &start_event, std::span<const uint8_t> program,
               StepHook step_hook)
    : path_(path), step_hook_(std::move(step_hook)) {
  try {
    start(path, start_event, program);
  } catch (...) {
    stop_deflater();
    throw;
  }
}

void Writer::start(const std::string &path, const Start &start, std::span<const uint8_t> program) {
  // Not emptied on open (freeing an old file's blocks is a good part of a
  // short run's cost): the file is cut to its length at the end, and a
  // reader never looks past the frame that ends the events.
  fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd_.valid()) throw Error(path + ": " + std::strerror(errno));
  if (!reserve(kHeaderBytes + kBlockHeaderBytes + kFrameHeaderBytes)) {
    throw Error(path + ": " + failure_);
  }
  // An old file's blocks stay until they are written over: its magic goes
  // first and comes back last, so that a reader meets either no recording
  // or the new one's first block, never the old one's.
  std::vector<uint8_t> header = header_bytes();
  store_u64(0, 0);
  step("magic cleared");
  std::memcpy(map_ + kMagic.size(), header.data() + kMagic.size(), header.size() - kMagic.size());
  end_ = header.size();
  open_block();
  uint64_t magic = 0;
  std::memcpy(&magic, header.data(), sizeof magic);
  store_u64(0, magic);
  add(start);
  if (program.size() > kMaxProgramBytes) {
    throw Error(path + ": the program is larger than a recording holds (" +
                std::to_string(kMaxProgramBytes >> 20) + " MiB)");
  }
  Writer::program(program);
  if (!failure_.empty()) throw Error(path + ": " + failure_);
}

Writer::~Writer() {
  stop_deflater();
  if (map_ != nullptr) ::munmap(map_, mapped_);
}

void Writer::stop_deflater() {
  {
    const std::scoped_lock held(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (deflater_.joinable()) deflater_.join();
}

void Writer::fail(const std::string &why) {
  if (failure_.empty()) failure_ = why;
}

bool Writer::reserve(uint64_t size) {
  if (!failure_.empty()) return false;
  if (end_ + size <= mapped_) return true;
  uint64_t want = std::max(kFirstReservation, mapped_);
  while (want < end_ + size) want += std::min(want, kMaxGrowth);
  // Blocks on the disk first: a store into a mapping the disk cannot hold
  // would be a SIGBUS; this is an error instead.
  if (const int error = ::posix_fallocate(fd_.get(), 0, static_cast<off_t>(want)); error != 0) {
    fail(std::strerror(error));
    return false;
  }
  void *moved = map_ == nullptr
                    ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0)
                    : ::mremap(map_, mapped_, want, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) {
    fail(std::strerror(errno));
    return false;
  }
  map_ = static_cast<uint8_t *>(moved);
  mapped_ = want;
  return true;
}

void Writer::store_u64(uint64_t at, uint64_t value) { store_word(map_ + at, value); }

void Writer::open_block() {
  if (!reserve(kBlockHeaderBytes + kFrameHeaderBytes)) return;
  open_at_ = end_;
  const auto header = block_header(kOpenBlock, sequence_, kOpenSize, 0, 0);
  std::memset(map_ + end_ + kBlockHeaderBytes, 0, kFrameHeaderBytes);
  std::memcpy(map_ + end_, header.data(), header.size());
  end_ += header.size();
}

void Writer::frame(std::span<const uint8_t> head, std::span<const uint8_t> tail) {
  const size_t size = head.size() + tail.size();
  if (!reserve(uint64_t{2} * kFrameHeaderBytes + size)) return;
  // The payload and the empty frame after it first, then the length: a
  // frame whose length is still zero is where the events end.
  uint8_t *at = map_ + end_;
  std::memcpy(at + kFrameHeaderBytes, head.data(), head.size());
  if (!tail.empty()) std::memcpy(at + kFrameHeaderBytes + head.size(), tail.data(), tail.size());
  std::memset(at + kFrameHeaderBytes + size, 0, kFrameHeaderBytes);
  put_u32(adler32_more(adler32_of(head), tail), at + 4);
  store_length(at, static_cast<uint32_t>(size));
  end_ += kFrameHeaderBytes + size;
}

void Writer::add(const Event &event) {
  if (!failure_.empty()) return;
  scratch_.clear();
  codec_.encode(event, scratch_);
  add_encoded(scratch_, {});
}

void Writer::add_encoded(std::span<const uint8_t> head, std::span<const uint8_t> tail) {
  frame(head, tail);
  const size_t size = head.size() + tail.size();
  put_varint(size, block_events_);
  block_events_.insert(block_events_.end(), head.begin(), head.end());
  block_events_.insert(block_events_.end(), tail.begin(), tail.end());
  ++events_;
  event_bytes_ += size;
  if (block_events_.size() >= kBlockTarget) hand_over(false);
}

void Writer::hand_over(bool last) {
  if (block_events_.empty() || !failure_.empty()) return;
  if (handed_) place_deflated();
  if (!failure_.empty()) return;
  handed_end_ = end_;
  handed_ = true;
  // Started with the first block; without it (a short run's only block,
  // or a host that refuses a thread) the block is deflated here.
  if (!last && !deflater_.joinable()) {
    try {
      deflater_ = std::thread([this] { deflate_loop(); });
    } catch (const std::system_error &) {
    }
  }
  if (!deflater_.joinable()) {
    std::swap(job_events_, block_events_);
    block_events_.clear();
    try {
      deflater_stream_.deflate(sequence_, job_events_, deflated_);
    } catch (const Error &e) {
      deflate_failure_ = e.what();
    }
    ready_ = true;
    return;
  }
  {
    // The deflater's buffer of the block before comes back as the next one's.
    const std::scoped_lock held(lock_);
    std::swap(job_events_, block_events_);
    job_sequence_ = sequence_;
    job_waiting_ = true;
  }
  block_events_.clear();
  wake_.notify_all();
}

void Writer::place_deflated() {
  {
    std::unique_lock held(lock_);
    wake_.wait(held, [this] { return ready_; });
    ready_ = false;
    if (!deflate_failure_.empty()) fail(deflate_failure_);
  }
  handed_ = false;
  if (!failure_.empty()) return;
  // The deflated block, then the open block again with the frames that came
  // after the block's, put where the open block began.
  const uint64_t later = end_ - handed_end_;
  // Room first: the later frames are taken from the mapping, which it may move.
  if (!room_to_place(open_at_, deflated_.size() + kBlockHeaderBytes + later + kFrameHeaderBytes)) {
    return;
  }
  const auto header = block_header(kOpenBlock, sequence_ + 1, kOpenSize, 0, 0);
  const std::array<uint8_t, kFrameHeaderBytes> ending{};
  const std::array<std::span<const uint8_t>, 4> parts = {
      std::span<const uint8_t>(deflated_), header,
      std::span<const uint8_t>(map_ + handed_end_, later), ending};
  if (!place(open_at_, sequence_, parts)) return;
  ++sequence_;
  open_at_ += deflated_.size();
  end_ = open_at_ + kBlockHeaderBytes + later;
}

bool Writer::place(uint64_t at, uint32_t sequence,
                   std::span<const std::span<const uint8_t>> parts) {
  // PARTS, one after the other, are blocks that replace those from AT on;
  // the frames a reader still needs may be among them. They go first past
  // everything it reads (the frame that ends the events, and where they are
  // to stand), behind a detour block; then the header's detour sends a
  // reader there; then they are copied into their place, and the detour is
  // taken back. Each of those two is one store, and every moment between
  // leaves a file whose reader finds every event so far.
  uint64_t size = 0;
  for (const auto part : parts) size += part.size();
  if (!room_to_place(at, size)) return false;
  std::array<uint8_t, kBlockHeaderBytes> h{'B', 'L', 'K', kDetourBlock};
  put_u32(sequence, &h[4]);
  put_u32(static_cast<uint32_t>(at), &h[8]);
  put_u32(static_cast<uint32_t>(at >> 32), &h[12]);
  put_u32(crc32_of(std::span(h).first(20)), &h[20]);
  const uint64_t copy_at = detour_at(at, size);
  uint8_t *detour = map_ + copy_at;
  std::memcpy(detour, h.data(), h.size());
  uint8_t *to = detour + kBlockHeaderBytes;
  for (const auto part : parts) {
    if (!part.empty()) std::memcpy(to, part.data(), part.size());
    to += part.size();
  }
  step("copy written");
  store_word(map_ + kDetourAt, copy_at);
  step("detour taken");
  const uint8_t *copy = detour + kBlockHeaderBytes;
  const size_t half = size / 2;
  std::memcpy(map_ + at, copy, half);
  step("half in place");
  std::memcpy(map_ + at + half, copy + half, size - half);
  step("all in place");
  store_word(map_ + kDetourAt, 0);
  step("detour taken back");
  return true;
}

uint64_t Writer::detour_at(uint64_t at, uint64_t size) const {
  return std::max(end_ + kFrameHeaderBytes, at + size);
}

bool Writer::room_to_place(uint64_t at, uint64_t size) {
  return reserve(detour_at(at, size) + kBlockHeaderBytes + size - end_);
}

void Writer::step(std::string_view what) {
  if (step_hook_) step_hook_(what);
}

void Writer::deflate_loop() {
  std::unique_lock held(lock_);
  while (true) {
    wake_.wait(held, [this] { return stopping_ || job_waiting_; });
    if (stopping_) return;
    job_waiting_ = false;
    const uint32_t sequence = job_sequence_;
    held.unlock();
    // JOB_EVENTS_ and DEFLATED_ are this thread's until READY_ is set.
    std::string why;
    try {
      deflater_stream_.deflate(sequence, job_events_, deflated_);
    } catch (const Error &e) {
      why = e.what();
    }
    held.lock();
    deflate_failure_ = why;
    ready_ = true;
    wake_.notify_all();
  }
}

void Writer::trap_begin(const run_event::TrapBegin &trap) { add(RunEvent(trap)); }

void Writer::write(uint32_t address, std::span<const uint8_t> bytes) {
  for (size_t at = 0; at < bytes.size(); at += kPieceBytes) {
    const size_t n = std::min<size_t>(kPieceBytes, bytes.size() - at);
    // Encoded as the codec encodes a write, the bytes copied only into the
    // frame and the block: a run's reads are most of a recording.
    if (!failure_.empty()) return;
    scratch_.clear();
    scratch_.push_back(static_cast<uint8_t>(Type::Write));
    put_varint(static_cast<uint32_t>(address + at), scratch_);
    put_varint(n, scratch_);
    add_encoded(scratch_, bytes.subspan(at, n));
  }
}

void Writer::message(std::string_view text) {
  add(RunEvent(run_event::Message{.text = std::string(text.substr(0, kMaxText))}));
}

void Writer::map(uint32_t address, uint32_t size) {
  add(RunEvent(run_event::Map{.address = address, .size = size}));
}

void Writer::trap_end(const run_event::TrapEnd &answer) {
  run_event::TrapEnd bounded = answer;
  bounded.text.resize(std::min<size_t>(bounded.text.size(), kMaxText));
  add(RunEvent(std::move(bounded)));
}

void Writer::end(const run_event::End &end) { add(RunEvent(end)); }

void Writer::stop(const run_event::Stop &stop) { add(RunEvent(stop)); }

int32_t Writer::program(std::span<const uint8_t> bytes) {
  const uint64_t hash = fnv1a(bytes);
  for (auto [it, last] = programs_by_hash_.equal_range(hash); it != last; ++it) {
    const std::vector<uint8_t> &known = programs_[static_cast<size_t>(it->second)];
    if (std::equal(known.begin(), known.end(), bytes.begin(), bytes.end())) return it->second;
  }
  if (programs_.size() >= kMaxPrograms || bytes.size() > kMaxProgramBytes ||
      program_bytes_ + bytes.size() > kMaxAllProgramBytes) {
    fail("the run loaded more programs than a recording holds");
    return -1;
  }
  const auto index = static_cast<int32_t>(programs_.size());
  programs_.emplace_back(bytes.begin(), bytes.end());
  programs_by_hash_.emplace(hash, index);
  program_bytes_ += bytes.size();
  for (size_t at = 0; at < bytes.size() || at == 0; at += kPieceBytes) {
    const size_t n = std::min<size_t>(kPieceBytes, bytes.size() - at);
    const auto piece = bytes.subspan(at, n);
    add(ProgramPiece{.index = index,
                     .total = static_cast<uint32_t>(bytes.size()),
                     .offset = static_cast<uint32_t>(at),
                     .bytes = {piece.begin(), piece.end()}});
    if (bytes.empty()) break;
  }
  return index;
}

bool Writer::finish(int32_t status, std::string_view line) {
  if (finished_) return failure_.empty();
  finished_ = true;
  add(Finish{.status = status, .line = std::string(line.substr(0, kMaxText))});
  hand_over(true);
  if (handed_) place_deflated();
  if (failure_.empty()) {
    // The open block is empty now. The end block goes after the frame that
    // ends its events, the file is cut to its length, and then that frame
    // becomes the one that closes the block: until that store the file is
    // one whose run did not finish, with every event in it.
    std::vector<uint8_t> payload;
    payload.resize(kEndPayloadBytes);
    for (int i = 0; i < 8; ++i) {
      payload[i] = static_cast<uint8_t>(events_ >> (8 * i));
      payload[8 + i] = static_cast<uint8_t>(event_bytes_ >> (8 * i));
    }
    const uint64_t closing = end_;
    if (reserve(kFrameHeaderBytes + kBlockHeaderBytes + payload.size())) {
      const auto header = block_header(kEndBlock, sequence_ + 1, kEndPayloadBytes, kEndPayloadBytes,
                                       crc32_of(payload));
      uint8_t *at = map_ + closing + kFrameHeaderBytes;
      std::memcpy(at, header.data(), header.size());
      std::memcpy(at + header.size(), payload.data(), payload.size());
      end_ = closing + kFrameHeaderBytes + kBlockHeaderBytes + payload.size();
      step("end written");
      if (::ftruncate(fd_.get(), static_cast<off_t>(end_)) != 0) fail(std::strerror(errno));
      step("cut to length");
      if (failure_.empty()) {
        // The frame's checksum word stays 0; only the length changes.
        store_length(map_ + closing, kClosedFrame);
        step("closed");
      }
    }
  }
  if (map_ != nullptr) {
    ::munmap(map_, mapped_);
    map_ = nullptr;
  }
  fd_.reset();
  return failure_.empty();
}

}  // namespace vardek::record
