// SPDX-License-Identifier: GPL-2.0-or-later
// A run's course for `vardek run --timeline`: when each process ran, each
// trap with its trace line, when each process started and how it ended, on
// the run's clock (the instructions of every process so far, and the wall
// time since the run started).
#ifndef VARDEK_KERNEL_TIMELINE_H
#define VARDEK_KERNEL_TIMELINE_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vardek {

class Timeline {
 public:
  struct When {
    uint64_t instructions = 0;
    double seconds = 0;
  };
  // A stretch a process ran for, from one scheduling to the next.
  struct Stretch {
    int32_t pid = 0;
    When from, to;
  };
  struct Trap {
    int32_t pid = 0;
    When at;
    uint32_t text = 0;     // index in texts()
    bool blocked = false;  // the call waits (a wait for a live child); answered later
  };
  struct Life {
    int32_t pid = 0;
    int32_t parent = 0;  // 0 for the first process
    std::string name;
    When started;
    std::optional<When> ended;
    std::string how;      // "exit 3", "halt", "fault", "budget"
    std::string message;  // the kernel's message when it ended the process
  };

  void started(int32_t pid, int32_t parent, std::string_view name, When at);
  void ran(int32_t pid, When from, When to);
  void trap(int32_t pid, When at, std::string_view line, bool blocked);
  void ended(int32_t pid, When at, std::string how, std::string message);

  // In pid order.
  const std::map<int32_t, Life> &lives() const { return lives_; }
  // In the order they happened.
  const std::vector<Stretch> &stretches() const { return stretches_; }
  const std::vector<Trap> &traps() const { return traps_; }
  // Each distinct trace line once: a loop's thousand equal calls share one.
  const std::vector<std::string> &texts() const { return texts_; }

 private:
  std::map<int32_t, Life> lives_;
  std::vector<Stretch> stretches_;
  std::vector<Trap> traps_;
  std::vector<std::string> texts_;
  std::unordered_map<std::string, uint32_t> text_index_;
};

}  // namespace vardek

#endif
