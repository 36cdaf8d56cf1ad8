// SPDX-License-Identifier: GPL-2.0-or-later
// The scheduler: round-robin slices of instructions (to the block), the
// per-process budget (to the instruction), the run's deadline, and the run's
// end on request (a signal to vardek).
#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>

#include "engine/error.h"
#include "kernel/kernel.h"
#include "kernel/layout.h"
#include "kernel/messages.h"

namespace vardek {

void Kernel::set_budget(int32_t pid, uint64_t instructions) {
  Process &p = process(pid);
  if (p.engine) p.budget_end = p.engine->instructions() + instructions;
}

// Sleeps until the deadline, then stops the running engine every
// millisecond until the scheduler has noticed: a stop that lands between two
// runs of an engine is lost, the next one is not. The scheduler thus sees the
// deadline wherever the time goes, in guest code or in a trap's service.
// A run() that returns asks its watchdog to stop, which ends the first wait
// as the deadline would: only a wait that was not asked to stop is the
// deadline.
void Kernel::watch_deadline(const std::stop_token &stop, RunDeadline::Clock::time_point at) {
  std::mutex lock;
  std::condition_variable_any wake;
  std::unique_lock held(lock);
  wake.wait_until(held, stop, at, [] { return false; });
  if (stop.stop_requested()) return;
  expired_ = true;
  constexpr auto kRetry = std::chrono::milliseconds(1);
  while (!stop.stop_requested()) {
    {
      const std::scoped_lock guard(running_lock_);
      if (running_ != nullptr && running_->engine) running_->engine->stop();
    }
    wake.wait_for(held, stop, kRetry, [] { return false; });
  }
}

// Ended processes nobody can ask about any more: their status was collected
// or their parent has ended. The first process (parent 0) and those kept for
// the harness stay.
void Kernel::forget_collected() {
  std::erase_if(processes_, [&](const auto &entry) {
    const Process &p = *entry.second;
    // A debugger still holding an ended process asks about its end.
    if (p.state != Process::State::Ended || p.keep_memory || p.parent == 0 || &p == running_ ||
        p.debug) {
      return false;
    }
    auto parent = processes_.find(p.parent);
    return p.waited || parent == processes_.end() || parent->second->state == Process::State::Ended;
  });
}

Kernel::Stop Kernel::run(std::optional<int32_t> target) {
  if (ended_by_) return *ended_by_;
  if (!deadline_) {
    if (options_.deadline) {
      deadline_ = options_.deadline;
    } else if (options_.timeout) {
      deadline_ =
          std::make_shared<RunDeadline>(std::chrono::steady_clock::now() + *options_.timeout);
    }
  }
  std::jthread watchdog;
  if (const auto at = deadline_ ? deadline_->at() : std::nullopt) {
    watchdog =
        std::jthread([this, at = *at](const std::stop_token &stop) { watch_deadline(stop, at); });
  }
  // The process being driven goes first; the others run when it blocks or
  // its slice ends.
  if (target) last_run_ = *target - 1;
  while (true) {
    if (held_ != 0) return Stop::Held;
    if (target) {
      // A debugged child that ended may have been collected by its parent.
      if (!has_process(*target)) return Stop::Target;
      const Process &t = process(*target);
      if (t.state == Process::State::Ended || t.state == Process::State::Idle ||
          t.state == Process::State::Stopped) {
        return Stop::Target;
      }
    }
    // Round robin: the next runnable pid after the last one run.
    Process *next = nullptr;
    auto it = processes_.upper_bound(last_run_);
    for (size_t n = 0; n < processes_.size() && next == nullptr; ++n, ++it) {
      if (it == processes_.end()) it = processes_.begin();
      if (it->second->state == Process::State::Runnable) next = it->second.get();
    }
    if (next == nullptr) {
      bool deadlock = false;
      for (auto &[pid, p] : processes_) {
        if (p->state == Process::State::Blocked) {
          deadlock = true;
          end(*p, Ending::Faulted, -1, "deadlock: every process is waiting");
        }
      }
      if (deadlock) continue;
      if (options_.replay && replay_failure_.empty() && options_.replay->peek() != nullptr) {
        const RunEvent *left = options_.replay->peek();
        replay_fails(nullptr, std::holds_alternative<run_event::Stop>(*left)
                                  ? "every process of the replay has ended, where the run was "
                                    "still running at its end"
                                  : "every process of the replay has ended, where the run went on");
      }
      if (!replay_failure_.empty()) return Stop::Diverged;
      return Stop::Done;
    }
    last_run_ = next->pid;
    ++slices_;
    run_slice(*next);
    forget_collected();
    if (!replay_failure_.empty()) return Stop::Diverged;
    bool timed_out = expired_ || (deadline_ && deadline_->passed());
    bool interrupted = !timed_out && options_.interrupted && options_.interrupted();
    if (options_.replay && !timed_out && !interrupted) {
      // The run's own end by the deadline or a signal, after this slice.
      const RunEvent *event = options_.replay->peek();
      const auto *stop = event != nullptr ? std::get_if<run_event::Stop>(event) : nullptr;
      if (stop != nullptr && stop->slice == slices_) {
        timed_out = stop->deadline;
        interrupted = !stop->deadline;
        options_.replay->take();
      }
    }
    if (options_.recorder && (timed_out || interrupted)) {
      const Process *last = has_process(last_run_) ? &process(last_run_) : nullptr;
      options_.recorder->stop(
          {.deadline = timed_out,
           .slice = slices_,
           .pid = last_run_,
           .at = last != nullptr && last->engine ? last->engine->instructions() : 0});
    }
    if (timed_out || interrupted) {
      // At the deadline each process shows where it was, as at a fault.
      for (auto &[pid, p] : processes_) {
        if (p->state == Process::State::Ended) continue;
        end_showing_stack(*p, Ending::Faulted, {},
                          timed_out ? std::optional(p->eip) : std::nullopt);
      }
      ended_by_ = timed_out ? Stop::Timeout : Stop::Interrupted;
      return *ended_by_;
    }
  }
}

void Kernel::run_slice(Process &p) {
  Engine &e = *p.engine;
  // The timeline's stretch: from here to whichever way the slice ends.
  struct Stretch {
    Kernel &kernel;
    int32_t pid;
    Timeline::When from;
    ~Stretch() {
      if (kernel.timeline_) kernel.timeline_->ran(pid, from, kernel.clock_now());
    }
  } stretch{*this, p.pid, clock_now()};
  const uint64_t slice_end = e.instructions() + kSlice;
  bool short_of_limit = false;  // the last run stopped before a block that would pass it
  while (p.state == Process::State::Runnable) {
    const uint64_t used = e.instructions();
    if (used >= p.budget_end) {
      end_showing_stack(p, Ending::Budget, "instruction budget exhausted" + at_eip(p.eip), p.eip);
      return;
    }
    if (used >= slice_end || expired_ || (options_.interrupted && options_.interrupted())) return;
    uint64_t limit = std::min(slice_end, p.budget_end);
    // A replay runs to the exact instruction where the run's deadline or signal struck.
    const run_event::Stop *stop = replay_stop(p);
    if (stop != nullptr) {
      if (used >= stop->at) return;
      limit = std::min(limit, stop->at);
    }
    if (p.debug) {
      if (p.debug->end_with) {
        // A fault ends the process as it would have without the debugger,
        // with its call stack; gdb's kill has none.
        const std::string why = *p.debug->end_with;
        const std::optional<uint32_t> eip = p.debug->fault_eip;
        p.debug.reset();
        end_showing_stack(p, Ending::Faulted, why, eip);
        return;
      }
      if (used >= p.debug->stop_at) {
        p.debug->why = DebugHold::Why::Limit;
        p.state = Process::State::Stopped;
        return;
      }
      limit = std::min(limit, p.debug->stop_at);
    }
    // The next block would pass the limit: the budget is spent to the
    // instruction, the rest of the slice or of a debugger's stretch is not.
    const bool tail = std::exchange(short_of_limit, false);
    if (tail && limit != p.budget_end && (stop == nullptr || limit != stop->at)) {
      if (p.debug && limit == p.debug->stop_at) {
        p.debug->why = DebugHold::Why::Limit;
        p.state = Process::State::Stopped;
      }
      return;
    }
    uc_err err = UC_ERR_OK;
    auto set_running = [&](Process *running) {
      const std::scoped_lock guard(running_lock_);
      running_ = running;
    };
    set_running(&p);
    // Before the engine can go (the end of its process frees it).
    auto count_run = [&] {
      if (counting_ == nullptr) return;
      clock_ += e.instructions() - engine_at_start_;
      counting_ = nullptr;
    };
    engine_at_start_ = e.instructions();
    counting_ = &p;
    try {
      err = tail ? e.start_exact(p.eip, limit - used) : e.start(p.eip, limit);
      count_run();
      set_running(nullptr);
      const StopEvent ev = e.take_event();
      const uint32_t eip = e.reg(UC_X86_REG_EIP);
      if (p.profile) {
        // A fault or an exception stops at an instruction that had started,
        // and `in` or `out` stops after one.
        std::optional<uint32_t> last;
        if (ev.kind == StopEvent::Kind::Instruction) last = ev.eip;
        if (ev.kind == StopEvent::Kind::MemoryFault || ev.kind == StopEvent::Kind::InvalidOpcode ||
            ev.kind == StopEvent::Kind::Interrupt) {
          last = eip;
        }
        p.profile->settle(e.instructions(), last);
      }
      if (ev.kind == StopEvent::Kind::None && err == UC_ERR_OK) {
        p.eip = eip;
        short_of_limit = e.instructions() < limit;
      } else {
        handle_stop(p, ev, err, eip);
      }
    } catch (const Error &error) {
      // The emulator refused the kernel something for this process (out of
      // memory, say): that process ends, the run goes on.
      count_run();
      set_running(nullptr);
      if (p.profile) p.profile->settle(e.instructions(), std::nullopt);
      end(p, Ending::Faulted, -1, std::string("kernel error: ") + error.what() + at_eip(p.eip));
    } catch (...) {
      count_run();
      set_running(nullptr);
      throw;
    }
    if (p.state != Process::State::Ended) {
      if (const std::optional<std::string> bus = bus_error(p)) fault(p, *bus + at_eip(p.eip));
    }
    if (p.state == Process::State::Ended) {
      release(p);
      return;
    }
  }
}

}  // namespace vardek
