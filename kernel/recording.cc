// SPDX-License-Identifier: GPL-2.0-or-later
// Recording a run's host answers and replaying them: which calls the host
// answers, how their answers reach a recorder, and how a replay puts them
// back, checking at every recorded event that it goes the way the run went.
#include <algorithm>

#include "engine/error.h"
#include "kernel/kernel.h"
#include "kernel/layout.h"
#include "kernel/messages.h"
#include "lib/syscall-nr.h"

namespace vardek {

namespace {

constexpr uint32_t kMaxTransfer = 0x7fffffff;  // a read's or write's largest count

// Guest words are unsigned; the cast makes 0xffffffff come out as -1, so from_host's signed
// comparison with kFirstFileDescriptor counts it as no file descriptor.
int32_t fd_of(uint32_t word) { return static_cast<int32_t>(word); }

// Whether the host answers NUMBER with ARGS: the calls on files and their
// descriptors, console input, exec. The kernel's own calls, and calls on
// descriptors 0 and 1 otherwise, come out the same on a replay by themselves.
bool from_host(uint32_t number, const std::array<uint32_t, 3> &args) {
  const int32_t fd = fd_of(args[0]);
  switch (number) {
    case SYS_HALT:
    case SYS_EXIT:
    case SYS_WAIT:
    case SYS_MUNMAP:
      return false;
    case SYS_READ:
      // Descriptor 0 is console input, which a replay can't produce by itself, so its reads are
      // recorded like those of files.
      return fd == 0 || fd >= kFirstFileDescriptor;
    case SYS_WRITE:
    case SYS_FILESIZE:
    case SYS_SEEK:
    case SYS_TELL:
    case SYS_CLOSE:
    case SYS_MMAP:
    case SYS_READDIR:
    case SYS_ISDIR:
    case SYS_INUMBER:
      return fd >= kFirstFileDescriptor;
    default:
      // Open, exec and any number not listed above land here. A call that would come out the same
      // on a replay has to be listed to stay out of the recording.
      return true;
  }
}

// "read(3, 0x0804c000, 64)": a call as a replay's message names it.
std::string call_text(uint32_t number, const std::array<uint32_t, 3> &args) {
  const auto table = syscall_table();
  // The number may come from guest code or from the recording, so it is checked before it indexes
  // the table. An unknown call has no arity or argument kinds to print by, and is named by number
  // alone.
  if (number >= table.size()) return "call " + std::to_string(number);
  const Syscall &call = table[number];
  std::string text(call.name);
  text += '(';
  for (uint32_t i = 0; i < call.arity; ++i) {
    if (i > 0) text += ", ";
    text += call.kinds[i] == ArgKind::Int || call.kinds[i] == ArgKind::Fd ||
                    call.kinds[i] == ArgKind::Unsigned
                ? std::to_string(static_cast<int32_t>(args[i]))
                : hex(args[i]);
  }
  return text + ')';
}

// Says what the recording holds next, worded to follow "where" in the callers' messages. Null is
// what peek() gives once no event is left. The last branch takes the events that belong inside a
// call, which turn up here only when replay and recording are out of step.
std::string event_text(const RunEvent *event) {
  if (event == nullptr) return "the recording ends";
  return std::visit(
      [](const auto &e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, run_event::TrapBegin>) {
          return "the run made " + call_text(e.number, e.args) + " in process " +
                 std::to_string(e.pid) + " at instruction " + std::to_string(e.at);
        } else if constexpr (std::is_same_v<T, run_event::End>) {
          return "the run ended process " + std::to_string(e.pid) + " after " +
                 std::to_string(e.at) + " instructions";
        } else if constexpr (std::is_same_v<T, run_event::Stop>) {
          return std::string("the run was ended by ") + (e.deadline ? "its deadline" : "a signal") +
                 " in process " + std::to_string(e.pid) + " at instruction " + std::to_string(e.at);
        } else {
          return "the recording holds a call's data";
        }
      },
      *event);
}

// The words of exec's command line, as exec splits them.
std::vector<std::string> command_words(std::string_view line) {
  std::vector<std::string> words;
  // Runs of spaces and spaces at either end give no empty words: for "a  b" the second space is
  // found at once, stop equals at, and nothing is added. After the last word, at becomes size + 1
  // and the loop ends.
  for (size_t at = 0; at < line.size();) {
    const size_t space = line.find(' ', at);
    const size_t stop = space == std::string_view::npos ? line.size() : space;
    if (stop > at) words.emplace_back(line.substr(at, stop - at));
    at = stop + 1;
  }
  return words;
}

}  // namespace

Reply Kernel::serve(Process &p, const Syscall &call, const TrapRecord &record) {
  // With both options set the replay wins, and the call's answer is not recorded again.
  if (options_.replay) return serve_replay(p, call, record);
  if (options_.recorder) return serve_recording(p, call, record);
  return call.handler(*this, p, record.args);
}

Reply Kernel::serve_recording(Process &p, const Syscall &call, const TrapRecord &record) {
  RunRecorder &recorder = *options_.recorder;
  // Built before the handler runs, so that the instruction count is the one at the trap. A replay
  // finds the call again by this count and the pid.
  const run_event::TrapBegin begin{
      .pid = p.pid, .at = p.engine->instructions(), .number = record.number, .args = record.args};
  if (!from_host(record.number, record.args)) {
    // The handler answers here and in a replay alike, so normally nothing is recorded. A console
    // write is expected to answer its whole count, capped at kMaxTransfer: if 100 bytes were asked
    // for and 60 answered, a begin and an end holding 60 are recorded, and serve_replay then takes
    // that answer instead of calling the handler.
    Reply reply = call.handler(*this, p, record.args);
    // A console write the host refused, whole or in part: that answer was the host's.
    if (record.number == SYS_WRITE && reply.kind == Reply::Kind::Answer &&
        fd_of(record.args[0]) == 1 &&
        reply.value != static_cast<int32_t>(std::min(record.args[2], kMaxTransfer))) {
      recorder.trap_begin(begin);
      recorder.trap_end({.how = Answered::Value, .value = reply.value, .text = {}, .program = -1});
    }
    return reply;
  }
  recorder.trap_begin(begin);
  // Reset for each call, so that an exec that sets neither does not record the program or text of
  // an earlier one.
  recorded_program_ = -1;
  recorded_text_.clear();
  recording_call_ = true;
  Reply reply;
  try {
    reply = call.handler(*this, p, record.args);
  } catch (...) {
    // An exception leaves the call with a recorded begin and no end; the flag must still come
    // down, or later work would pass for part of this call.
    recording_call_ = false;
    throw;
  }
  recording_call_ = false;
  run_event::TrapEnd end;
  if (reply.kind == Reply::Kind::Fault) {
    end.how = Answered::Fault;
    end.text = reply.message;
  } else if (reply.kind == Reply::Kind::NoAnswer) {
    end.how = Answered::Nothing;
  } else {
    end.value = reply.value;
  }
  // A replay opens no host file, so the path goes into the answer, from which replay_answer fills
  // replayed_paths. It can be asked for only now that the descriptor exists.
  if (record.number == SYS_OPEN && reply.kind == Reply::Kind::Answer &&
      reply.value >= kFirstFileDescriptor) {
    end.text = p.files->path_of(reply.value);
  } else if (record.number == SYS_EXEC) {
    end.program = recorded_program_;
    end.text = recorded_text_;
  }
  recorder.trap_end(end);
  return reply;
}

Reply Kernel::serve_replay(Process &p, const Syscall &call, const TrapRecord &record) {
  RunReplay &replay = *options_.replay;
  const uint64_t at = p.engine->instructions();
  // The next event decides first, and from_host only when no begin matches this pid and
  // instruction count. That order lets a console write the host refused in part get its recorded
  // answer, though from_host says no to it.
  const RunEvent *next = replay.peek();
  const auto *begin = next != nullptr ? std::get_if<run_event::TrapBegin>(next) : nullptr;
  if (begin == nullptr || begin->pid != p.pid || begin->at != at) {
    if (!from_host(record.number, record.args)) return call.handler(*this, p, record.args);
    replay_fails(&p, "the replay made " + call_text(record.number, record.args) + " where " +
                         event_text(next));
    return Reply::none();
  }
  // Same process and same instruction, but another call or other arguments: the guest has already
  // diverged, and the recorded answer would not fit.
  if (begin->number != record.number || begin->args != record.args) {
    replay_fails(&p, "the replay made " + call_text(record.number, record.args) +
                         " where the run made " + call_text(begin->number, begin->args));
    return Reply::none();
  }
  replay.take();
  return replay_answer(p, call, record);
}

// Applies the events recorded between the call's begin and its end, in their order, then gives the
// recorded answer. Each event is taken only once it has been applied, so after a failure the one
// that did not fit is still next. The handler is not called.
Reply Kernel::replay_answer(Process &p, const Syscall &call, const TrapRecord &record) {
  RunReplay &replay = *options_.replay;
  const std::string made = call_text(record.number, record.args);
  while (true) {
    const RunEvent *next = replay.peek();
    if (next == nullptr) {
      replay_fails(&p, "the recording ends inside " + made);
      return Reply::none();
    }
    if (const auto *write = std::get_if<run_event::Write>(next)) {
      if (!p.memory->write({write->address}, write->bytes)) {
        replay_fails(&p, made + " cannot put its " + std::to_string(write->bytes.size()) +
                             " recorded bytes at " + hex(write->address));
        return Reply::none();
      }
      replay.take();
      continue;
    }
    if (const auto *message = std::get_if<run_event::Message>(next)) {
      io_.message(message->text);
      replay.take();
      continue;
    }
    if (const auto *map = std::get_if<run_event::Map>(next)) {
      const auto size = static_cast<uint32_t>(page_ceil(map->size));
      // Only an mmap may bring a mapping, and only at the address the guest passed as its second
      // argument. Anonymous memory stands in for the file, with the size rounded up to whole
      // pages: 5000 bytes become 8192 with 4096-byte pages.
      std::optional<FileMapping> host = record.number == SYS_MMAP && map->address == record.args[1]
                                            ? FileMapping::anonymous(size)
                                            : std::nullopt;
      if (!host || size == 0 || !p.memory->is_free(map->address, size)) {
        replay_fails(&p, made + " cannot place its recorded mapping at " + hex(map->address));
        return Reply::none();
      }
      try {
        p.memory->map(map->address, size, UC_PROT_READ | UC_PROT_WRITE, host->data());
      } catch (const Error &e) {
        // As in the run, the engine may refuse the memory; here inside its hook.
        replay_fails(&p, made + " cannot map its recorded mapping: " + e.what());
        return Reply::none();
      }
      // The guest's pages now lie on host's memory, so the FileMapping moves into p.mappings
      // instead of ending with this iteration.
      p.mappings.push_back({p.next_mapping++, map->address, size, std::move(*host)});
      replay.take();
      continue;
    }
    const auto *end = std::get_if<run_event::TrapEnd>(next);
    if (end == nullptr) {
      replay_fails(&p, made + " has no recorded answer: " + event_text(next));
      return Reply::none();
    }
    // Copied because end points into the event that take() is about to consume.
    const run_event::TrapEnd answer = *end;
    replay.take();
    const int32_t fd = fd_of(record.args[0]);
    switch (answer.how) {
      case Answered::Fault:
        return Reply::fault(answer.text);
      case Answered::Nothing:
        // Drops the path that the matching open put there, so the descriptor no longer names a
        // file.
        if (record.number == SYS_CLOSE) p.replayed_paths.erase(fd);
        return Reply::none();
      case Answered::Value:
        break;
    }
    switch (record.number) {
      case SYS_EXEC:
        return replay_exec(p, record, answer);
      case SYS_OPEN:
        if (answer.value >= kFirstFileDescriptor) p.replayed_paths[answer.value] = answer.text;
        break;
      case SYS_MMAP:
        // The id just given from next_mapping must be the one the run answered, since the guest
        // may pass it to munmap, whose handler really runs in a replay. An answer of 2 needs the
        // last mapping to have id 2.
        if (answer.value > 0 && (p.mappings.empty() || p.mappings.back().id != answer.value)) {
          replay_fails(&p, made + " answered mapping " + std::to_string(answer.value) +
                               " without one recorded");
          return Reply::none();
        }
        break;
      case SYS_WRITE:
        // A console write the host refused in part: what it took of it.
        if (fd == 1 && answer.value > 0) {
          std::vector<uint8_t> shown(static_cast<size_t>(answer.value));
          // If the run's write of 100 bytes answered 60, the first 60 bytes of the guest's buffer
          // are shown, as many as the console took then.
          if (p.memory->read({record.args[1]}, shown)) io_.console_out(shown);
        }
        break;
      default:
        break;
    }
    (void)call;
    return Reply::answer(answer.value);
  }
}

Reply Kernel::replay_exec(Process &caller, const TrapRecord &record,
                          const run_event::TrapEnd &end) {
  // The exec failed in the run, so its answer is repeated without loading anything.
  if (end.value <= 0) return Reply::answer(end.value);
  const AddressSpace::String line = caller.memory->read_string({record.args[0]}, kMaxPathLength);
  const std::vector<std::string> argv = command_words(line.text);
  const std::span<const uint8_t> bytes = options_.replay->program(end.program);
  // The program comes from the recording, not from the host's files. The next pid must equal the
  // recorded one, because later events are matched to processes by pid.
  if (argv.empty() || bytes.empty() || next_pid_ != end.value) {
    replay_fails(&caller, "exec started process " + std::to_string(end.value) +
                              " in the run, which the replay cannot start");
    return Reply::none();
  }
  // Stays 0 until load() returns, which tells the handler below whether there is a process to
  // remove: if start() throws, the half-started one is erased.
  int32_t pid = 0;
  try {
    pid = load(argv[0], bytes, caller.pid);
    process(pid).path = options_.replay->program_path(end.program);
    process(pid).named = end.text.empty() ? argv[0] : end.text;
    start(pid, argv);
  } catch (const Error &e) {
    if (pid != 0) processes_.erase(pid);
    replay_fails(&caller, std::string("exec of the recorded program failed: ") + e.what());
    return Reply::none();
  }
  return Reply::answer(pid);
}

void Kernel::replay_fails(Process *p, const std::string &why) {
  // The first failure is kept; those that follow are mostly its consequences and would hide where
  // the replay parted from the run.
  if (!replay_failure_.empty()) return;
  replay_failure_ = "the replay went a different way: " + why;
  if (p == nullptr) return;
  const uint64_t at = p->engine ? p->engine->instructions() : 0;
  replay_failure_ = "the replay went a different way in process " + std::to_string(p->pid) + " (" +
                    escaped(p->name) + ") at instruction " + std::to_string(at) + " (eip " +
                    hex(p->eip) + "): " + why;
  // Stopping the process keeps it from running on with the empty reply its call gets. One that has
  // ended keeps that state.
  if (p->state != Process::State::Ended) p->state = Process::State::Stopped;
}

const run_event::Stop *Kernel::replay_stop(const Process &p) {
  if (!options_.replay) return nullptr;
  const RunEvent *next = options_.replay->peek();
  const auto *stop = next != nullptr ? std::get_if<run_event::Stop>(next) : nullptr;
  // A stop applies only in the same time slice and process as in the run. The event is only peeked
  // at here, not taken, and the pointer refers to the recording's own event.
  return stop != nullptr && stop->slice == slices_ && stop->pid == p.pid ? stop : nullptr;
}

void Kernel::note_end(Process &p) {
  const run_event::End end{.pid = p.pid,
                           .ending = static_cast<uint8_t>(p.ending),
                           .status = p.exit_status,
                           .at = p.engine ? p.engine->instructions() : 0};
  if (options_.recorder) options_.recorder->end(end);
  // After a failure the recording no longer matches, so further ends are not compared with it.
  if (!options_.replay || !replay_failure_.empty()) return;
  const RunEvent *next = options_.replay->peek();
  const auto *recorded = next != nullptr ? std::get_if<run_event::End>(next) : nullptr;
  if (recorded == nullptr || recorded->pid != end.pid || recorded->ending != end.ending ||
      recorded->status != end.status || recorded->at != end.at) {
    // No process is passed, as this one has ended and needs no stopping; the message names it
    // instead.
    replay_fails(nullptr, "process " + std::to_string(p.pid) + " (" + escaped(p.name) +
                              ") ended with status " + std::to_string(p.exit_status) + " after " +
                              std::to_string(end.at) + " instructions, where " + event_text(next));
    return;
  }
  options_.replay->take();
}

}  // namespace vardek
