// The scheduler: round-robin slices of instructions (to the block), the
// per-process budget (to the instruction) and the run's deadline.
#include <algorithm>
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

Kernel::Stop Kernel::run(std::optional<int32_t> target) {
  if (options_.timeout && !deadline_)
    deadline_ = std::chrono::steady_clock::now() + *options_.timeout;
  // The process being driven goes first; the others run when it blocks or
  // its slice ends.
  if (target) last_run_ = *target - 1;
  while (true) {
    if (target) {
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
      return Stop::Done;
    }
    last_run_ = next->pid;
    run_slice(*next);
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
      for (auto &[pid, p] : processes_) {
        if (p->state != Process::State::Ended) end(*p, Ending::Faulted, -1);
      }
      return Stop::Timeout;
    }
  }
}

void Kernel::run_slice(Process &p) {
  Engine &e = *p.engine;
  const uint64_t slice_end = e.instructions() + kSlice;
  bool short_of_limit = false;  // the last run stopped before a block that would pass it
  while (p.state == Process::State::Runnable) {
    const uint64_t used = e.instructions();
    if (used >= p.budget_end) {
      end(p, Ending::Budget, -1, "instruction budget exhausted" + at_eip(p.eip));
      return;
    }
    if (used >= slice_end) return;
    uint64_t limit = std::min(slice_end, p.budget_end);
    if (p.debug) {
      if (p.debug->end_with) {
        const std::string why = *p.debug->end_with;
        p.debug.reset();
        end(p, Ending::Faulted, -1, why);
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
    if (tail && limit != p.budget_end) {
      if (p.debug && limit == p.debug->stop_at) {
        p.debug->why = DebugHold::Why::Limit;
        p.state = Process::State::Stopped;
      }
      return;
    }
    uc_err err = UC_ERR_OK;
    running_ = &p;
    try {
      err = tail ? e.start_exact(p.eip, limit - used) : e.start(p.eip, limit);
    } catch (...) {
      running_ = nullptr;
      throw;
    }
    running_ = nullptr;
    const StopEvent ev = e.take_event();
    const uint32_t eip = e.reg(UC_X86_REG_EIP);
    if (ev.kind == StopEvent::Kind::None && err == UC_ERR_OK) {
      p.eip = eip;
      short_of_limit = e.instructions() < limit;
    } else {
      handle_stop(p, ev, err, eip);
    }
    if (p.state == Process::State::Ended) {
      release(p);
      return;
    }
  }
}

}  // namespace vardek
