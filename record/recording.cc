// SPDX-License-Identifier: GPL-2.0-or-later
// The whole-file check of a recording and its events streamed to a replay.
#include "record/recording.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/error.h"
#include "kernel/unique_fd.h"

namespace vardek::record {

namespace {

// Whether the host file PATH holds exactly BYTES; never a file beneath
// ROOT (a replay reads nothing of the run's root).
bool same_file(const std::string &path, const std::string &root, std::span<const uint8_t> bytes) {
  if (path.empty()) return false;
  std::error_code error;
  // Links and ".." are resolved first, so that the root check below sees where the file really
  // lies.
  const std::filesystem::path real = std::filesystem::weakly_canonical(path, error);
  if (error) return false;
  if (!root.empty()) {
    const std::string text = real.string();
    // The added slash keeps a sibling out of the match: root /srv/run covers /srv/run/a but not
    // /srv/run2.
    if (text == root || text.starts_with(root + "/")) return false;
  }
  UniqueFd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  // Comparing sizes first settles most mismatches without reading the file.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != bytes.size()) {
    return false;
  }
  std::vector<uint8_t> held(bytes.size());
  size_t done = 0;
  while (done < held.size()) {
    const ssize_t n =
        ::pread(fd.get(), held.data() + done, held.size() - done, static_cast<off_t>(done));
    // A failed read, or a file that shrank meanwhile, counts as a different file.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return std::equal(held.begin(), held.end(), bytes.begin());
}

}  // namespace

// Goes through the whole recording once, so that its structure is checked and its programs are
// gathered before a replay begins. The run's events are checked but not kept; peek() reads them
// again through a second reader.
Recording::Recording(const std::string &path) : path_(path) {
  Reader reader(path);
  auto damaged = [&](const std::string &why) { throw Error("recording " + path + ": " + why); };
  bool started = false;
  uint64_t program_bytes = 0;
  std::vector<uint32_t> &totals = totals_;
  while (std::optional<Event> event = reader.next()) {
    if (finish_) damaged("events follow the run's end");
    if (auto *start = std::get_if<Start>(&*event)) {
      if (started) damaged("a second start");
      start_ = std::move(*start);
      started = true;
      continue;
    }
    if (!started) damaged("the first event is not the run's start");
    if (auto *piece = std::get_if<ProgramPiece>(&*event)) {
      const auto index = static_cast<size_t>(piece->index);
      // Programs come one after another, each from offset 0. A further piece must belong to the
      // latest program, repeat its total and start where the bytes held so far end: after 65536
      // bytes, at offset 65536.
      if (index == programs_.size() && piece->offset == 0) {
        // The total is counted when a program begins, before its memory is reserved.
        if (program_bytes + piece->total > kMaxAllProgramBytes)
          damaged("its programs are too large");
        program_bytes += piece->total;
        programs_.emplace_back();
        programs_.back().reserve(piece->total);
        totals.push_back(piece->total);
      } else if (index + 1 != programs_.size() || piece->total != totals.back() ||
                 piece->offset != programs_.back().size()) {
        damaged("program " + std::to_string(index) + " comes in pieces out of order");
      }
      programs_.back().insert(programs_.back().end(), piece->bytes.begin(), piece->bytes.end());
      continue;
    }
    if (auto *finish = std::get_if<Finish>(&*event)) {
      finish_ = std::move(*finish);
      continue;
    }
    const RunEvent &run = std::get<RunEvent>(*event);
    // A negative program means that the call names none.
    if (const auto *end = std::get_if<run_event::TrapEnd>(&run); end && end->program >= 0) {
      const auto index = static_cast<size_t>(end->program);
      if (index >= programs_.size())
        damaged("a call names program " + std::to_string(index) + ", which it does not hold");
      if (paths_.size() <= index) paths_.resize(index + 1);
      // The first path recorded for a program is kept; later calls naming the same program do not
      // replace it.
      if (paths_[index].empty()) paths_[index] = end->text;
    }
  }
  if (!started) damaged("it holds no run (" + reader.cut() + ")");
  for (size_t i = 0; i < programs_.size(); ++i) {
    // Only the last program may lack its end, and only in a recording that was cut short.
    if (programs_[i].size() != totals[i] && (i + 1 < programs_.size() || reader.cut().empty())) {
      damaged("program " + std::to_string(i) + " is not whole");
    }
  }
  // Even a recording cut short needs program 0 whole, as the run starts from it.
  if (programs_.empty() || programs_[0].size() != totals[0]) {
    damaged("it holds no whole first program (" + reader.cut() + ")");
  }
  cut_ = reader.cut();
  if (paths_.empty()) paths_.resize(1);
  paths_.resize(programs_.size());
  paths_[0] = start_.program_path;
  for (size_t i = 0; i < paths_.size(); ++i) {
    // A path survives only if the host file still holds the recorded bytes; otherwise it is
    // emptied, and program_path() returns "".
    if (!same_file(paths_[i], start_.root, programs_[i])) paths_[i].clear();
  }
  // A fresh reader, back at the first event, for peek() to stream from.
  stream_.emplace(path);
}

const RunEvent *Recording::peek() {
  // The same event is given again for as long as current_ holds it; the pointer leads into
  // current_.
  if (current_) return &*current_;
  if (streamed_ || !stream_) return nullptr;
  try {
    // The start and the program pieces are passed over, since the constructor has already taken
    // them.
    while (std::optional<Event> event = stream_->next()) {
      if (auto *run = std::get_if<RunEvent>(&*event)) {
        current_ = std::move(*run);
        return &*current_;
      }
      if (std::holds_alternative<Finish>(*event)) break;
    }
  } catch (const Error &e) {
    // A file that goes bad between the two passes ends the stream, with the reason in failure_,
    // instead of throwing into the replay.
    failure_ = e.what();
  }
  streamed_ = true;
  return nullptr;
}

std::span<const uint8_t> Recording::program(int32_t index) const {
  // An unknown index gives an empty span, as does an incomplete program; otherwise the span views
  // the bytes held here and copies nothing.
  if (index < 0 || static_cast<size_t>(index) >= programs_.size()) return {};
  const auto i = static_cast<size_t>(index);
  // The last program of a recording cut short may be missing its end.
  if (programs_[i].size() != totals_[i]) return {};
  return programs_[i];
}

std::string Recording::program_path(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= paths_.size()) return {};
  return paths_[static_cast<size_t>(index)];
}

}  // namespace vardek::record
