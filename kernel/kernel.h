// SPDX-License-Identifier: GPL-2.0-or-later
// The user-mode Vardek kernel: processes on Unicorn engines, a round-robin
// scheduler with instruction slices, the `int 0x30` trap dispatch, faults, and
// the services behind the twenty system calls.
#ifndef VARDEK_KERNEL_KERNEL_H
#define VARDEK_KERNEL_KERNEL_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "kernel/deadline.h"
#include "kernel/elf.h"
#include "kernel/file_mapping.h"
#include "kernel/filesystem.h"
#include "kernel/memory.h"
#include "kernel/profile.h"
#include "kernel/recording.h"
#include "kernel/timeline.h"
#include "kernel/trap.h"

namespace vardek {

// Limits a guest sees; written down in kernel/README.md.
inline constexpr size_t kSyscallCount = 20;  // SYS_HALT to SYS_INUMBER
inline constexpr int kMaxLiveProcesses = 32;
inline constexpr size_t kMaxMappings = 64;        // per process
inline constexpr uint32_t kMaxPathLength = 4096;  // longest string argument, NUL not counted
inline constexpr uint32_t kMaxArgumentBytes = 64 * 1024;  // argv strings and pointers on the stack
inline constexpr uint64_t kDefaultBudget = 10'000'000'000;  // instructions per process
inline constexpr uint64_t kSlice = 1'000'000;          // instructions before another process runs
inline constexpr int32_t kDefaultMaxProcesses = 4096;  // created over a run, the first included
inline constexpr uint64_t kMaxDefaultMemory = uint64_t{4} << 30;

// The default limit of a run's guest memory: a quarter of the host's RAM,
// at most kMaxDefaultMemory.
uint64_t default_memory_limit();

// How a process ended.
enum class Ending { Running, Exited, Halted, Faulted, Budget };

// What kind of fault ended (or, under a debugger, stopped) a process.
enum class FaultClass { Segmentation, IllegalInstruction, Arithmetic, Breakpoint };

// A debugger's hold on a process (vardek run --gdb; see kernel/gdb_process.h).
struct DebugHold {
  enum class Why { None, Limit, Breakpoint, Fault } why = Why::None;  // the last stop
  uint64_t stop_at = 0;  // engine instruction count at which the process stops
  FaultClass fault = FaultClass::Segmentation;  // Fault: what kind
  std::optional<std::string> end_with;          // the fault or kill that ends it when it runs again
  std::optional<uint32_t> fault_eip;  // Fault: where, for the call stack it ends with
};

// One mmap'd file: the guest's pages at ADDRESS are the host's shared
// mapping of the file.
struct Mapping {
  int32_t id = 0;
  uint32_t address = 0;
  uint32_t size = 0;  // page-rounded
  FileMapping host;
};

struct Process {
  enum class State {
    Loaded,    // mapped, at CPL 3, not yet given anything to run
    Runnable,  // will run when scheduled
    Blocked,   // in wait() for a live child
    Idle,      // a harness call returned; waits for the next call
    Stopped,   // held by a debugger at a breakpoint, step or fault
    Ended,
  };

  int32_t pid = 0;
  int32_t parent = 0;  // 0 for the first process
  std::string name;    // for messages: the program's file name
  State state = State::Loaded;
  Ending ending = Ending::Running;
  int32_t exit_status = 0;
  std::string message;       // the kernel's message when it ended the process
  bool waited = false;       // its parent has collected the status
  bool keep_memory = false;  // engine stays after the end (harness inspection)

  // Before the engine, so that it outlives the engine's pointers into it.
  std::vector<Mapping> mappings;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<AddressSpace> memory;
  std::optional<ProcessFiles> files;
  Image image;

  uint32_t eip = 0;          // where it resumes
  uint64_t budget_end = 0;   // engine instruction count at which it is stopped
  int32_t waiting_for = 0;   // Blocked: the child's pid
  TrapRecord pending;        // Blocked: the wait trap, answered when the child ends
  bool in_call = false;      // a harness call is running; the return stub ends it
  bool return_stub = false;  // the return stub page is mapped
  int32_t next_mapping = 1;
  std::optional<DebugHold> debug;  // engaged only under a debugger

  // Observing the run (see KernelOptions::stats, profile).
  std::string path;  // the host file it was loaded from, for symbols
  // A replay's name for that file as its run had it (the file itself may be
  // elsewhere, or gone); empty: PATH.
  std::string named;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::array<uint64_t, kSyscallCount> traps{};  // stats: traps answered, by call number
  std::unique_ptr<Profile> profile;
  // The trap being answered, when durations or the summary are kept: when it
  // came, and the paths of its descriptor arguments (trace_fds) as they were
  // before the call (a close still shows what it closed).
  std::chrono::steady_clock::time_point trap_started;
  std::array<std::string, 3> trap_paths;
  // A replay's descriptors and the paths the run opened them by (it has no
  // descriptor table of its own).
  std::map<int32_t, std::string> replayed_paths;
};

// What the kernel uses of the outside world.
struct KernelIo {
  std::function<bool(std::span<const uint8_t>)> console_out;  // descriptor 1; false: failed
  std::function<int(std::span<uint8_t>)> console_in;          // descriptor 0; bytes read, 0 at end
  std::function<void(std::string_view)> message;              // one kernel line, no newline
  // Whether a read of descriptor 0 would wait now (a traced read shows its
  // start then); unset: it never waits.
  std::function<bool()> console_waits;
};

struct KernelOptions {
  std::shared_ptr<const Root> root;
  uint64_t instruction_budget = kDefaultBudget;  // per process
  bool trace = false;                            // print every trap
  bool strict = false;  // clobber ECX, EDX and the status flags at every trap
  std::optional<std::chrono::steady_clock::duration> timeout;  // from the first run()
  // When the run must stop, if it was decided before the kernel existed
  // (vardek run counts the wait for gdb too, and shares it with its own
  // waits on the host); wins over TIMEOUT.
  std::shared_ptr<RunDeadline> deadline;
  uint64_t memory_limit = default_memory_limit();  // bytes of guest memory, all processes
  int32_t max_processes = kDefaultMaxProcesses;    // created over the run
  // Asked after every slice and every trap: true ends the slice, every
  // process and the run (Stop::Interrupted).
  std::function<bool()> interrupted;
  // Test hooks: an answer instead of the service, and a record of each trap.
  TrapScript script;
  std::function<void(const TrapRecord &)> record;

  // Observing a run (vardek run --trace=CALLS, --trace-times, --stats, --profile).
  std::set<uint32_t> trace_only;  // call numbers traced; empty: every call
  bool trace_times = false;       // trace lines start with the time since the kernel started
  bool trace_clock = false;       // ... or with the time of day (HH:MM:SS.micro)
  bool trace_durations = false;   // a finished call's line ends with " <SECONDS>"
  bool trace_fds = false;         // descriptors shown with their paths: 3</notes.txt>
  uint32_t trace_strings = 32;    // longest string or buffer shown, in bytes
  bool summary = false;           // count calls, errors and time for summary_lines()
  bool stats = false;             // a statistics line for each process at its end
  bool profile = false;           // count every instruction of every process (Process::profile)
  bool timeline = false;          // record the run's course (Kernel::timeline)
  std::function<void(std::string_view)> trace_to;  // one trace line; unset: KernelIo::message
  // Called when a process has ended (after its statistics line), while its
  // profile and path are still there.
  std::function<void(const Process &)> ended;

  // vardek run --gdb-exec: the first process started running this program
  // (its file name) is held before its first instruction, and run() returns
  // Stop::Held so that a debugger can take it. Empty: none.
  std::string hold_program;

  // vardek run --record: every answer the host gives the run is told to
  // RECORDER as it is given.
  std::shared_ptr<RunRecorder> recorder;
  // vardek replay: the host's answers come from REPLAY instead, in the same
  // order; no file of any root is touched (ROOT may be empty).
  std::shared_ptr<RunReplay> replay;
};

class Kernel;

// The system-call table, shared by the dispatcher and the tracer.
enum class ArgKind {
  Int,        // signed decimal
  Unsigned,   // unsigned decimal
  Fd,         // a descriptor
  String,     // NUL-terminated input string
  InBuffer,   // bytes the call reads; the size is the next argument
  OutBuffer,  // bytes the call writes; the size is the next argument, the answer says how many
  OutString,  // a string the call stores (readdir), shown when the answer is true
  Pointer,    // an address the call uses as a number
};

// The classes of calls a trace filter names (%file, %desc, ...), as bits.
enum CallClass : uint8_t {
  kFileCalls = 1,     // take a file name
  kDescCalls = 2,     // work on a descriptor
  kProcessCalls = 4,  // start, wait for or end processes
  kMemoryCalls = 8,   // map or unmap memory
};
struct CallClassName {
  std::string_view name;
  uint8_t bit;
};
std::span<const CallClassName> call_classes();

// Which answers of a call are failures (the summary's errors column).
enum class Failure : uint8_t { Never, Negative, Zero };

// What a service decided.
struct Reply {
  enum class Kind { Answer, NoAnswer, Block, Exit, Halt, Fault } kind = Kind::Answer;
  int32_t value = 0;    // Answer: EAX; Exit: the status
  std::string message;  // Fault: why the process ends
  static Reply answer(int32_t v) { return {Kind::Answer, v, {}}; }
  static Reply none() { return {Kind::NoAnswer, 0, {}}; }
  static Reply fault(std::string m) { return {Kind::Fault, -1, std::move(m)}; }
};

using Handler = Reply (*)(Kernel &, Process &, const std::array<uint32_t, 3> &);

struct Syscall {
  uint32_t number;
  std::string_view name;
  uint32_t arity;
  std::array<ArgKind, 3> kinds;
  uint8_t classes;  // CallClass bits
  Failure failure;
  Handler handler;
};

std::span<const Syscall> syscall_table();

// How much a trace line shows: the bytes of strings and buffers, and the
// path of each descriptor argument (empty: the number alone).
struct TraceStyle {
  uint32_t string_limit = 32;
  std::array<std::string, 3> paths;
};

// The strace-style line of one trap: `write(1, "hi\n", 3) = 3`. ANSWER empty
// for calls that give none; MEMORY reads strings and buffers.
std::string trace_line(const Syscall &call, const std::array<uint32_t, 3> &args,
                       std::optional<int32_t> answer, const AddressSpace &memory,
                       const TraceStyle &style = {});

class Kernel {
 public:
  Kernel(KernelOptions options, KernelIo io);
  ~Kernel();
  Kernel(const Kernel &) = delete;
  Kernel &operator=(const Kernel &) = delete;

  // Loads IMAGE as a new process named NAME (pid 1 first), in the Loaded
  // state; what it reads of IMAGE is in the engine, nothing kept besides.
  // Throws vardek::Error with the loader's message.
  int32_t load(std::string_view name, const ExecutableFile &image, int32_t parent,
               std::optional<ProcessFiles> files = std::nullopt);
  int32_t load(std::string_view name, std::span<const uint8_t> image_bytes, int32_t parent,
               std::optional<ProcessFiles> files = std::nullopt) {
    return load(name, ExecutableFile(image_bytes), parent, std::move(files));
  }
  // Gives a Loaded, Runnable or Idle process the initial stack for ARGV and
  // points it at the entry. Throws vardek::Error when ARGV is too large.
  void start(int32_t pid, const std::vector<std::string> &argv);
  // Prepares a call of FUNCTION with WORDS (cdecl) returning to the stub.
  void prepare_call(int32_t pid, uint32_t function, std::span<const uint32_t> words,
                    const CallRegisters &regs);
  // Sets the budget of PID to INSTRUCTIONS from now.
  void set_budget(int32_t pid, uint64_t instructions);

  // Diverged: a replay went a different way than its recording, or the
  // recording ended (replay_failure() says where).
  enum class Stop { Done, Target, Timeout, Interrupted, Held, Diverged };
  // Runs the scheduler until TARGET ends, goes Idle or Stopped (when given), or until
  // nothing can run, the timeout, or options.interrupted says so. Once the
  // deadline or a signal has ended the run, every later call answers so at once.
  Stop run(std::optional<int32_t> target = std::nullopt);
  // After Stop::Held: the held process, once; it runs when run() is called
  // again unless a debugger holds it first.
  int32_t take_held() { return std::exchange(held_, 0); }
  // Whether a process of options.hold_program has run (and was held).
  bool held_any() const { return hold_taken_; }
  // The run's deadline, if it has one (a TIMEOUT's once run() has begun): a
  // debugger holds its clock while it holds a process stopped.
  RunDeadline *deadline() { return deadline_ ? deadline_.get() : options_.deadline.get(); }
  // Why a replay stopped early (Stop::Diverged); empty while it agrees.
  const std::string &replay_failure() const { return replay_failure_; }

  Process &process(int32_t pid);
  const Process &process(int32_t pid) const;
  bool has_process(int32_t pid) const;
  // Every process ever loaded, in pid order.
  std::vector<int32_t> pids() const;
  // The process whose trap is being serviced (0 between traps): who writes the console.
  int32_t serving() const { return serving_; }
  // With options.summary: the table of calls made so far (calls, errors,
  // time), one string a line, as strace -c prints it.
  std::vector<std::string> summary_lines() const;
  // With options.timeline: the run's course so far; null without.
  const Timeline *timeline() const { return timeline_.get(); }

  void set_strict(bool strict) { options_.strict = strict; }
  void set_script(TrapScript script) { options_.script = std::move(script); }

  // The services, for the system-call table.
  KernelIo &io() { return io_; }
  // SIZE bytes for moving a call's data between guest and host, the same
  // buffer for every call: a call is done with it before the next starts.
  std::span<uint8_t> transfer_buffer(size_t size);
  Reply exec(Process &caller, std::string_view command_line);
  Reply wait(Process &caller, int32_t pid);
  Reply mmap(Process &caller, int32_t fd, uint32_t address);
  Reply munmap(Process &caller, int32_t id);

 private:
  void run_slice(Process &p);
  void handle_stop(Process &p, const StopEvent &ev, uc_err err, uint32_t eip);
  Engine::Trap fast_trap(Process &p);
  // The number at a trap's ESP and the three words above it, as far as the
  // guest may read them.
  struct TrapWords {
    uint32_t esp = 0;
    std::array<uint32_t, 4> words{};  // 0 where not readable
    std::array<bool, 4> readable{};
  };
  TrapWords trap_words(const Process &p, uint32_t esp) const;
  // The bus error of P when a file mapped into it was truncated under the
  // mapping and a page past the file's end was touched since (by the guest,
  // or by the kernel reading for it: see FileMapping::truncated).
  std::optional<std::string> bus_error(const Process &p) const;
  void service_trap(Process &p);
  void service_trap(Process &p, const TrapWords &t);
  // The service of a call, or its recorded answer on a replay (recording.cc).
  Reply serve(Process &p, const Syscall &call, const TrapRecord &record);
  Reply serve_recording(Process &p, const Syscall &call, const TrapRecord &record);
  Reply serve_replay(Process &p, const Syscall &call, const TrapRecord &record);
  Reply replay_answer(Process &p, const Syscall &call, const TrapRecord &record);
  Reply replay_exec(Process &p, const TrapRecord &record, const run_event::TrapEnd &end);
  // A replay cannot go on: says WHY at P's current instruction and stops it.
  void replay_fails(Process *p, const std::string &why);
  // The recorded end of the run, when it falls in the slice P is running.
  const run_event::Stop *replay_stop(const Process &p);
  // The end of P told to the recorder, or checked against the recording.
  void note_end(Process &p);
  void release(Process &p);
  void answer_trap(Process &p, TrapRecord record, const Syscall &call, const Reply &reply);
  // Ends P HOW with STATUS: its MESSAGE and then STACK (a call stack line)
  // when given, one after the other, before anything that the end sets off
  // (a parent's wait answered) is printed; under --trace, how it ended.
  void end(Process &p, Ending how, int32_t status, const std::string &message = {},
           const std::string &stack = {});
  void trace_end(const Process &p);
  // Ends P for WHAT; with EIP, also prints its call stack from that instruction.
  void fault(Process &p, const std::string &what, FaultClass kind = FaultClass::Segmentation,
             std::optional<uint32_t> eip = std::nullopt);
  // Ends P HOW with status -1 and the message WHAT (none when empty); with
  // EIP, then prints its call stack from that instruction.
  void end_showing_stack(Process &p, Ending how, const std::string &what,
                         std::optional<uint32_t> eip);
  // A fault at an instruction: WHAT " at eip EIP", and the call stack.
  void fault_at(Process &p, const std::string &what, uint32_t eip,
                FaultClass kind = FaultClass::Segmentation);
  // DURATION: the call has finished after this long (--trace-durations).
  void trace(const Process &p, const std::string &line,
             std::optional<std::chrono::steady_clock::duration> duration = std::nullopt);
  bool traced(uint32_t number) const;
  bool timed(uint32_t number) const;  // its time is taken (durations or the summary)
  // A call of P starts: its time (when timed) and its descriptors' paths (trace_fds).
  void begin_call(Process &p, const Syscall &call, const std::array<uint32_t, 3> &args);
  TraceStyle trace_style(const Process &p) const;
  // A call of P has finished (ANSWER empty for none): counted for the summary;
  // the time it took when it is timed.
  std::optional<std::chrono::steady_clock::duration> finish_call(const Process &p, uint32_t number,
                                                                 std::optional<int32_t> answer);
  void observe(Process &p);
  // The run's clock: instructions of every process so far (to the block of
  // a trap being answered) and the wall time since the kernel started.
  Timeline::When clock_now() const;
  // A trap of P answered (ANSWER empty for none), or BLOCKED, for the timeline.
  void chronicle(const Process &p, const Syscall &call, const TrapRecord &record,
                 std::optional<int32_t> answer, bool blocked);
  void report_end(Process &p);
  void report_stats(const Process &p);
  Registers registers(const Process &p) const;
  void clobber(Process &p);
  int live_processes() const;
  // Live processes the host's limit of open files leaves room for, each
  // with its whole descriptor table (at most kMaxLiveProcesses).
  int live_process_room() const;
  void forget_collected();
  void watch_deadline(const std::stop_token &stop, RunDeadline::Clock::time_point at);

  KernelOptions options_;
  KernelIo io_;
  MemoryAccount memory_;  // before processes_: every address space credits it
  std::map<int32_t, std::unique_ptr<Process>> processes_;
  int32_t next_pid_ = 1;
  int32_t last_run_ = 0;
  int32_t held_ = 0;            // see KernelOptions::hold_program
  bool hold_taken_ = false;     // a process has been held
  Process *running_ = nullptr;  // whose engine is inside uc_emu_start
  // The deadline's watchdog stops whatever engine runs once it has passed.
  std::mutex running_lock_;  // guards running_ against the watchdog
  std::atomic<bool> expired_ = false;
  uint32_t strict_salt_ = 0;
  std::shared_ptr<RunDeadline> deadline_;
  // Once the deadline or a signal ended every process: what each later
  // run() answers too (a debugger's runs end one by one).
  std::optional<Stop> ended_by_;
  int32_t serving_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // The summary's counts, by call number.
  struct CallTally {
    uint64_t calls = 0, errors = 0;
    std::chrono::steady_clock::duration time{};
  };
  std::array<CallTally, kSyscallCount> tallies_{};
  // The run's clock (clock_now): instructions of every finished engine run,
  // and the engine inside a run with its count when the run started.
  uint64_t clock_ = 0;
  const Process *counting_ = nullptr;
  uint64_t engine_at_start_ = 0;
  std::unique_ptr<Timeline> timeline_;
  std::unique_ptr<uint8_t[]> transfer_;  // see transfer_buffer()
  size_t transfer_size_ = 0;
  // Recordings and replays.
  uint64_t slices_ = 0;            // slices the scheduler has run
  bool recording_call_ = false;    // writes and lines belong to the call being recorded
  int32_t recorded_program_ = -1;  // exec: the program the call loaded
  std::string recorded_text_;      // exec: its host file
  std::string replay_failure_;
};

}  // namespace vardek

#endif
