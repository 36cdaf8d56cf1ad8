// SPDX-License-Identifier: GPL-2.0-or-later
// Snapshots, the record of trap answers, and replays between them.
#include "debugger/history.h"

#include <algorithm>
#include <utility>

#include "engine/error.h"

namespace vardek::gdb {

namespace {

// Instructions between snapshots: the most a step back replays. Short
// enough that a replay of them takes a few milliseconds, long enough that
// the snapshot's page compare is a small part of the run.
constexpr uint64_t kSnapshotInterval = 2'000'000;
// A replay looks for gdb's interrupt this often.
constexpr uint64_t kReplayChunk = 4'000'000;
// The most instructions one translated block holds: a run that stopped short
// of its limit by no more than this stopped before a block that would pass it.
constexpr uint64_t kMaxBlockInstructions = 512;

// What a trap's answer may change, in Answer::registers order.
constexpr std::array<int, 10> kRecordedRegisters = {
    UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
    UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP, UC_X86_REG_EIP, UC_X86_REG_EFLAGS,
};
constexpr std::size_t kEipSlot = 8;

bool same_layout(const std::vector<Region> &a, const std::vector<Region> &b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Region &x, const Region &y) {
    return x.start == y.start && x.size == y.size && x.perms == y.perms;
  });
}

}  // namespace

History::History(Engine &engine, AddressSpace &memory, uint64_t memory_limit)
    : engine_(engine), memory_(memory), limit_(memory_limit), kernel_trap_(engine.trap_handler()) {
  engine_.set_trap_handler([this] { return on_trap(); });
  engine_.observe_runs([this](uint32_t eip) { on_run(eip); });
  memory_.observe_writes(
      [this](uint32_t address, std::span<const uint8_t> bytes) { on_write(address, bytes); });
}

History::~History() {
  if (!attached_) return;
  engine_.set_trap_handler(kernel_trap_);
  engine_.observe_runs({});
  memory_.observe_writes({});
}

uint64_t History::first() const { return snapshots_.empty() ? live_ : snapshots_.front().at; }

uint64_t History::now() const { return engine_.instructions(); }

Engine::Trap History::on_trap() {
  if (replaying_) return replay_trap();
  pending_ = Answer{.at = engine_.instructions(), .registers = {}, .writes = {}};
  const Engine::Trap verdict = kernel_trap_();
  if (verdict == Engine::Trap::Continue) finish_pending(engine_.reg(UC_X86_REG_EIP));
  return verdict;
}

void History::on_run(uint32_t eip) {
  if (pending_ && !replaying_) finish_pending(eip);
}

void History::on_write(uint32_t address, std::span<const uint8_t> bytes) {
  if (replaying_) return;
  if (!pending_) {
    // Not a trap's answer (gdb wrote memory): the record cannot replay it.
    restart_ = true;
    return;
  }
  pending_->writes.push_back({address, {bytes.begin(), bytes.end()}});
}

void History::finish_pending(uint32_t eip) {
  Answer answer = std::move(*pending_);
  pending_.reset();
  for (std::size_t i = 0; i < kRecordedRegisters.size(); ++i) {
    answer.registers[i] = engine_.reg(kRecordedRegisters[i]);
  }
  answer.registers[kEipSlot] = eip;
  uint64_t cost = sizeof(Answer);
  for (const Write &w : answer.writes) cost += sizeof(Write) + w.bytes.size();
  bytes_ += cost;
  answers_.push_back(std::move(answer));
  // A call that mapped or unmapped memory changed what the snapshots cover.
  if (!snapshots_.empty() && !same_layout(memory_.regions(), snapshots_.front().layout)) {
    restart_ = true;
  }
}

Engine::Trap History::replay_trap() {
  if (next_answer_ >= answers_.size() || answers_[next_answer_].at != engine_.instructions()) {
    diverged_ = true;
    return Engine::Trap::Stop;
  }
  const Answer &answer = answers_[next_answer_++];
  for (const Write &w : answer.writes) engine_.write(w.address, w.bytes);
  for (std::size_t i = 0; i < kRecordedRegisters.size(); ++i) {
    engine_.set_reg(kRecordedRegisters[i], answer.registers[i]);
  }
  return Engine::Trap::Continue;
}

void History::at_live_stop() {
  live_ = now();
  if (restart_) {
    clear();
    restart_ = false;
  }
  if (snapshots_.empty() || live_ - snapshots_.back().at >= kSnapshotInterval) take_snapshot();
}

void History::keep_live() {
  if (away_) return;
  away_ = true;
  // A trap answered as the process stopped: its registers are final now.
  if (pending_) finish_pending(engine_.reg(UC_X86_REG_EIP));
  if (snapshots_.empty() || snapshots_.back().at != live_) take_snapshot();
}

void History::return_to_live() {
  if (!away_) return;
  // The snapshot keep_live() took: the live point even if a replay differed.
  restore(snapshots_.back());
  away_ = false;
}

void History::clear() {
  snapshots_.clear();
  answers_.clear();
  pending_.reset();
  bytes_ = 0;
}

void History::take_snapshot() {
  Snapshot s{.at = now(),
             .context = engine_.save_context(),
             .layout = memory_.regions(),
             .pages = {},
             .own_bytes = 0};
  const Snapshot *before = nullptr;
  if (!snapshots_.empty() && same_layout(snapshots_.back().layout, s.layout)) {
    before = &snapshots_.back();
  }
  Page page;
  for (const Region &r : s.layout) {
    for (uint64_t at = r.start; at < r.end(); at += kPage) {
      engine_.read(static_cast<uint32_t>(at), page);
      const std::size_t index = s.pages.size();
      if (before != nullptr && *before->pages[index] == page) {
        s.pages.push_back(before->pages[index]);
      } else {
        s.pages.push_back(std::make_shared<const Page>(page));
        s.own_bytes += kPage;
      }
    }
  }
  s.own_bytes += engine_.context_bytes();
  bytes_ += s.own_bytes;
  snapshots_.push_back(std::move(s));
  while (bytes_ > limit_ && snapshots_.size() > 1) drop_oldest();
}

void History::drop_oldest() {
  bytes_ -= snapshots_.front().own_bytes;
  snapshots_.pop_front();
  // The pages it shared with the next are that one's own now.
  Snapshot &next = snapshots_.front();
  bytes_ -= next.own_bytes;
  next.own_bytes = next.pages.size() * kPage + engine_.context_bytes();
  bytes_ += next.own_bytes;
  while (!answers_.empty() && answers_.front().at <= next.at) {
    uint64_t cost = sizeof(Answer);
    for (const Write &w : answers_.front().writes) cost += sizeof(Write) + w.bytes.size();
    bytes_ -= cost;
    answers_.pop_front();
  }
}

void History::restore(const Snapshot &snapshot) {
  engine_.restore_context(snapshot.context);
  Page page;
  std::size_t index = 0;
  for (const Region &r : snapshot.layout) {
    for (uint64_t at = r.start; at < r.end(); at += kPage, ++index) {
      const auto address = static_cast<uint32_t>(at);
      engine_.read(address, page);
      if (page == *snapshot.pages[index]) continue;
      engine_.write(address, *snapshot.pages[index]);
      // Code on the page may have been translated from the bytes replaced.
      engine_.forget_code(address, address + kPage);
    }
  }
  engine_.set_instructions(snapshot.at);
}

std::size_t History::snapshot_index_before(uint64_t at) const {
  auto it = std::upper_bound(snapshots_.begin(), snapshots_.end(), at,
                             [](uint64_t value, const Snapshot &s) { return value < s.at; });
  if (it == snapshots_.begin())
    throw Error("internal: no snapshot before instruction " + std::to_string(at));
  return static_cast<std::size_t>(it - snapshots_.begin()) - 1;
}

void History::seek(uint64_t target) {
  keep_live();
  if (target == now()) return;
  const Snapshot &s = snapshots_[snapshot_index_before(target)];
  // Forward from where the engine is, when no snapshot is nearer.
  if (now() > target || now() < s.at) restore(s);
  engine_.set_stepping(false);
  engine_.set_debug_stops(false);
  replay(target, {});
  engine_.set_debug_stops(true);
  engine_.take_watch_hit();
}

History::Replayed History::replay(uint64_t until, const std::function<bool()> &interrupted) {
  keep_live();
  until = std::min(until, live_);
  replaying_ = true;
  diverged_ = false;
  const uint64_t start = now();
  next_answer_ = static_cast<std::size_t>(
      std::upper_bound(answers_.begin(), answers_.end(), start,
                       [](uint64_t value, const Answer &a) { return value < a.at; }) -
      answers_.begin());
  Replayed result = Replayed::ReachedEnd;
  // One run of the engine; false when it stopped for something else than its limit.
  auto run = [&](bool exact, uint64_t bound) {
    const uint32_t eip = engine_.reg(UC_X86_REG_EIP);
    const uc_err err = exact ? engine_.start_exact(eip, bound - now()) : engine_.start(eip, bound);
    const StopEvent event = engine_.take_event();
    if (!diverged_ && event.kind == StopEvent::Kind::Breakpoint) {
      engine_.set_reg(UC_X86_REG_EIP, event.eip);
      result = Replayed::Stopped;
      return false;
    }
    // Any other event is one the first run did not have: the trap handler
    // found no answer, or a fault where there was none.
    if (diverged_ || event.kind != StopEvent::Kind::None || err != UC_ERR_OK) {
      result = Replayed::Diverged;
      return false;
    }
    return true;
  };
  while (now() < until) {
    if (interrupted && now() != start && interrupted()) {
      result = Replayed::Interrupted;
      break;
    }
    const uint64_t bound = std::min(until, now() + kReplayChunk);
    if (!run(false, bound)) break;
    if (now() < bound && bound - now() <= kMaxBlockInstructions && !run(true, bound)) break;
  }
  replaying_ = false;
  return result;
}

History::Search History::last_stop_before(uint64_t end,
                                          const std::function<bool(uint32_t)> &at_breakpoint,
                                          const std::function<bool()> &interrupted) {
  keep_live();
  Search result;
  if (end <= first()) return result;
  // First the segments between snapshots, newest first, at full speed for
  // whether anything would stop in them at all; then the one that has a
  // stop, instruction by instruction, for the last of its stops.
  const std::size_t newest = snapshot_index_before(end - 1);
  std::size_t k = newest;
  engine_.set_quick_pass(true);
  for (;; --k) {
    const uint64_t segment_end = k == newest ? end : snapshots_[k + 1].at;
    restore(snapshots_[k]);
    engine_.take_quick_hit();
    if (replay(segment_end, interrupted) == Replayed::Interrupted) {
      engine_.set_quick_pass(false);
      result.interrupted = true;
      return result;
    }
    if (engine_.take_quick_hit() || k == 0) break;
  }
  engine_.set_quick_pass(false);
  for (;; --k) {
    const uint64_t segment_start = snapshots_[k].at;
    const uint64_t segment_end =
        k + 1 < snapshots_.size() ? std::min(snapshots_[k + 1].at, end) : end;
    restore(snapshots_[k]);
    engine_.set_stepping(false);
    engine_.take_watch_hit();
    std::optional<Stop> latest;
    for (;;) {
      const Replayed r = replay(segment_end, interrupted);
      if (r == Replayed::Interrupted) {
        engine_.set_stepping(false);
        result.interrupted = true;
        return result;
      }
      const uint64_t at = now();
      if (auto hit = engine_.take_watch_hit(); hit && at > segment_start && at <= segment_end) {
        latest = Stop{at - 1, hit};
      }
      if (r != Replayed::Stopped) break;
      // A breakpoint here, reached by a run or by the step off the last one.
      engine_.set_stepping(false);
      if (at < segment_end && at_breakpoint(engine_.reg(UC_X86_REG_EIP))) {
        latest = Stop{at, std::nullopt};
        engine_.set_stepping(true);
      }
    }
    engine_.set_stepping(false);
    if (latest) {
      result.stop = latest;
      return result;
    }
    if (k == 0) return result;
  }
}

}  // namespace vardek::gdb
