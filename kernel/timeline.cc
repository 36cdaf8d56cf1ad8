// SPDX-License-Identifier: GPL-2.0-or-later
// Recording a run's course: appends only, so that a run of a million traps
// costs a record and a look-up each.
#include "kernel/timeline.h"

#include <utility>

namespace vardek {

void Timeline::started(int32_t pid, int32_t parent, std::string_view name, When at) {
  Life &life = lives_[pid];
  life.pid = pid;
  life.parent = parent;
  life.name = std::string(name);
  life.started = at;
}

void Timeline::ran(int32_t pid, When from, When to) {
  // A slice that ended its process ends there: what follows (freeing the
  // engine) is the kernel's time, not the process's.
  if (const auto life = lives_.find(pid); life != lives_.end() && life->second.ended) {
    if (life->second.ended->seconds < to.seconds) to = *life->second.ended;
  }
  // A stretch that goes on where the last one of the same process ended
  // (a stop and restart within one turn) is the same stretch.
  if (!stretches_.empty() && stretches_.back().pid == pid &&
      stretches_.back().to.instructions == from.instructions) {
    stretches_.back().to = to;
    return;
  }
  stretches_.push_back({pid, from, to});
}

void Timeline::trap(int32_t pid, When at, std::string_view line, bool blocked) {
  const auto [it, fresh] =
      text_index_.try_emplace(std::string(line), static_cast<uint32_t>(texts_.size()));
  if (fresh) texts_.push_back(it->first);
  traps_.push_back({pid, at, it->second, blocked});
}

void Timeline::ended(int32_t pid, When at, std::string how, std::string message) {
  Life &life = lives_[pid];
  life.ended = at;
  life.how = std::move(how);
  life.message = std::move(message);
}

}  // namespace vardek
