// SPDX-License-Identifier: GPL-2.0-or-later
// A recording checked whole before its replay starts, then streamed to the
// kernel as the replay's host: its start, its programs, how the run ended.
#ifndef VARDEK_RECORD_RECORDING_H
#define VARDEK_RECORD_RECORDING_H

#include <optional>
#include <string>
#include <vector>

#include "kernel/recording.h"
#include "record/format.h"
#include "record/reader.h"

namespace vardek::record {

class Recording final : public RunReplay {
 public:
  // Reads PATH through once, checking every block and event, and keeps its
  // start and programs. Throws vardek::Error ("recording PATH: ...") for a
  // file that is damaged, foreign or holds no run.
  explicit Recording(const std::string &path);

  const Start &start() const { return start_; }
  // How the command ended; nullopt when the recording stops before that.
  const std::optional<Finish> &finish() const { return finish_; }
  // Where and how the file stops early ("" when it is whole).
  const std::string &cut() const { return cut_; }
  // A read failure met during the replay (the file changed under it).
  const std::string &failure() const { return failure_; }

  const RunEvent *peek() override;
  void take() override { current_.reset(); }
  std::span<const uint8_t> program(int32_t index) const override;
  std::string program_path(int32_t index) const override;

 private:
  std::string path_;
  Start start_;
  std::vector<std::vector<uint8_t>> programs_;
  std::vector<uint32_t> totals_;    // each program's size as recorded
  std::vector<std::string> paths_;  // host files with the same bytes, "" where none
  std::optional<Finish> finish_;
  std::string cut_;
  std::optional<Reader> stream_;
  std::optional<RunEvent> current_;
  bool streamed_ = false;
  std::string failure_;
};

}  // namespace vardek::record

#endif
