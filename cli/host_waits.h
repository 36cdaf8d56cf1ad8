// SPDX-License-Identifier: GPL-2.0-or-later
// Waits on the host that give way to the run's deadline and to an ending
// signal: console and trace output, console input, the trace file's open,
// the wait for gdb. And the ending signals themselves, whose handler wakes
// every such wait.
#ifndef VARDEK_CLI_HOST_WAITS_H
#define VARDEK_CLI_HOST_WAITS_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/deadline.h"

namespace vardek::cli {

// Catches SIGINT, SIGTERM, SIGHUP and SIGPIPE: the handler records the first
// and wakes every wait below. The first thing `vardek` does: it runs from
// the program's earliest constructor; a later call does nothing.
void catch_ending_signals();
// Gives the ending signals their default actions back (a command that runs
// no guest); one that came meanwhile acts now.
void release_ending_signals();
// The first ending signal that arrived, 0 before.
int ending_signal();
// "SIGINT" for SIGINT, and so on; empty for a signal that ends no run.
std::string_view ending_signal_name(int number);

class HostWaits {
 public:
  // DEADLINE: the run's, or null; while its clock is held (a debugger holds
  // a process stopped) nothing waits for it.
  explicit HostWaits(std::shared_ptr<const RunDeadline> deadline)
      : deadline_(std::move(deadline)) {}

  enum class Outcome { Ready, Deadline, Signal };
  // Waits until FD is ready for EVENTS (POLLIN or POLLOUT; an error or a
  // hang-up counts as ready), the deadline passes or an ending signal
  // comes. Once either has happened, it only looks: nothing waits again.
  Outcome wait(int fd, short events) const;
  // Waits TIME, or less when the deadline or a signal comes first.
  Outcome pause(std::chrono::milliseconds time) const;
  // Why the run may no longer wait: Ready while it may.
  Outcome ending() const;

  enum class Written { All, Refused, GaveUp };
  // Writes all of BYTES to FD, waiting for room as long as the run may
  // wait. Refused, with errno, when the host refuses them; GaveUp when FD
  // stayed full until the deadline or a signal; from then on every write to
  // FD gives up at once, without a host call (the run is ending, and a guest
  // may keep writing until its slice ends). FD keeps the file it has while
  // this object writes to it: how to write to it is found at its first write.
  Written write_all(int fd, std::span<const uint8_t> bytes) const;
  // Reads into INTO once input is there: the count, 0 at its end, -1 on an
  // error or when the deadline or a signal came first.
  int read_some(int fd, std::span<uint8_t> into) const;

 private:
  int poll_timeout() const;
  Outcome wait_for(int fd, short events, int timeout_ms) const;
  // How write_all() writes to a descriptor: in one write (a regular file or
  // a block device never blocks); in pieces that the host writes only where
  // they fit, waiting when they do not (a pipe, a socket, /dev/null); or in
  // pieces each after a poll(2) that finds room (a terminal, any file that
  // does not take writes that fail rather than wait).
  enum class Route { Direct, Unwaited, Polled };
  Route route(int fd) const;
  void set_route(int fd, Route way) const;

  std::shared_ptr<const RunDeadline> deadline_;
  mutable std::vector<int> given_up_;                  // descriptors a write gave up on
  mutable std::vector<std::pair<int, Route>> routes_;  // by descriptor, found at its first write
};

}  // namespace vardek::cli

#endif
