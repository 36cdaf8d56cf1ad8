// SPDX-License-Identifier: GPL-2.0-or-later
// The run's deadline (vardek run --timeout), shared by the scheduler and the
// command's waits on the host. A debugger that holds a process stopped holds
// the clock too: the time a user spends at a stop does not count, the time
// the guest runs after `continue` does.
#ifndef VARDEK_KERNEL_DEADLINE_H
#define VARDEK_KERNEL_DEADLINE_H

#include <chrono>
#include <optional>

namespace vardek {

class RunDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RunDeadline(Clock::time_point at) : at_(at) {}

  // When the run must end; nullopt while the clock is held (nothing ends then).
  std::optional<Clock::time_point> at() const {
    if (held_since_) return std::nullopt;
    return at_;
  }
  bool passed() const { return !held_since_ && Clock::now() >= at_; }

  // Until release(), the time does not count towards the deadline: it moves
  // later by as long. A deadline already passed stays passed.
  void hold() {
    if (!held_since_ && !passed()) held_since_ = Clock::now();
  }
  void release() {
    if (!held_since_) return;
    const Clock::duration held = Clock::now() - *held_since_;
    at_ += held;
    held_for_ += held;
    held_since_.reset();
  }
  // How long the clock has been held, all told (until the last release).
  Clock::duration held_for() const { return held_for_; }

 private:
  Clock::time_point at_;
  Clock::duration held_for_{};
  std::optional<Clock::time_point> held_since_;
};

}  // namespace vardek

#endif
