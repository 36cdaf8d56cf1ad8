// SPDX-License-Identifier: GPL-2.0-or-later
// Writes a recording as the run goes: every event lands in the file's
// shared mapping at once, as a frame with its own checksum, so that a run
// killed at any moment leaves its events up to the last one whole; every
// quarter megabyte of events is deflated into a block of its own, on a
// thread of its own while the run goes on.
#ifndef VARDEK_RECORD_WRITER_H
#define VARDEK_RECORD_WRITER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kernel/recording.h"
#include "kernel/unique_fd.h"
#include "record/format.h"

namespace vardek::record {

class Writer final : public RunRecorder {
 public:
  // For tests: called after each step of the writer's that a run killed
  // there would leave the file at, the file then as it would be.
  using StepHook = std::function<void(std::string_view step)>;

  // Creates (or empties) PATH and writes the header, START and program 0.
  // Throws vardek::Error saying why it cannot.
  Writer(const std::string &path, const Start &start, std::span<const uint8_t> program,
         StepHook step_hook = {});
  ~Writer() override;
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  void trap_begin(const run_event::TrapBegin &trap) override;
  void write(uint32_t address, std::span<const uint8_t> bytes) override;
  void message(std::string_view text) override;
  void map(uint32_t address, uint32_t size) override;
  void trap_end(const run_event::TrapEnd &answer) override;
  void end(const run_event::End &end) override;
  void stop(const run_event::Stop &stop) override;
  int32_t program(std::span<const uint8_t> bytes) override;

  // The run is over: its status and last line, then the end block. False
  // when the file could not be written (failure() says why).
  bool finish(int32_t status, std::string_view line);
  // Why the recording stopped being written ("" while it is fine); the run
  // goes on regardless.
  const std::string &failure() const { return failure_; }

 private:
  void add(const Event &event);
  // HEAD and TAIL are one event's bytes (TAIL: a write's data, else empty).
  void frame(std::span<const uint8_t> head, std::span<const uint8_t> tail);
  void add_encoded(std::span<const uint8_t> head, std::span<const uint8_t> tail);
  // Makes room for SIZE more bytes at end_; false once the host refuses.
  bool reserve(uint64_t size);
  // Gives the events of the block to the deflater (after the one before
  // it is in place).
  void hand_over(bool last);
  // Waits for the deflated block and puts it where its frames began.
  void place_deflated();
  // Puts PARTS, one after the other, at AT in place of the blocks from
  // there (the first of them numbered SEQUENCE) with a detour; false once
  // the host refuses.
  bool place(uint64_t at, uint32_t sequence, std::span<const std::span<const uint8_t>> parts);
  // Where place() puts the copy of SIZE bytes for AT, and room for it.
  uint64_t detour_at(uint64_t at, uint64_t size) const;
  bool room_to_place(uint64_t at, uint64_t size);
  void store_u64(uint64_t at, uint64_t value);
  void step(std::string_view what);
  void open_block();
  void fail(const std::string &why);
  void deflate_loop();
  void stop_deflater();
  // The constructor's work: the file, its header, START and program 0.
  void start(const std::string &path, const Start &start, std::span<const uint8_t> program);

  std::string path_;
  UniqueFd fd_;
  uint8_t *map_ = nullptr;
  uint64_t mapped_ = 0;
  uint64_t end_ = 0;       // bytes written
  uint64_t open_at_ = 0;   // where the open block's header is
  uint32_t sequence_ = 0;  // of the open block
  // Frames of the block with the deflater end here; those after it are of
  // the open block.
  uint64_t handed_end_ = 0;
  bool handed_ = false;
  Codec codec_;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> block_events_;  // the open block's events, varint-length each
  uint64_t events_ = 0, event_bytes_ = 0;
  std::unordered_multimap<uint64_t, int32_t> programs_by_hash_;
  std::vector<std::vector<uint8_t>> programs_;
  uint64_t program_bytes_ = 0;
  std::string failure_;
  bool finished_ = false;
  StepHook step_hook_;

  // The deflater: one block at a time.
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<uint8_t> job_events_;  // a block's events, to deflate
  uint32_t job_sequence_ = 0;        // and its block's number
  bool job_waiting_ = false;
  std::vector<uint8_t> deflated_;  // the block made of them
  BlockDeflater deflater_stream_;  // the deflater's, or the main thread's for a short run's block
  std::string deflate_failure_;
  bool ready_ = false;  // deflated_ is there
  bool stopping_ = false;
  std::thread deflater_;
};

}  // namespace vardek::record

#endif
