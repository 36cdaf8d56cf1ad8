// SPDX-License-Identifier: GPL-2.0-or-later
// What a recording keeps of a run, and what a replay hands back in the
// host's place. The kernel tells a recorder everything the host decided
// (the answers of calls on files and console input with the bytes they put
// into the process, the programs exec read, where each process ended, and
// where the deadline or a signal ended the run); a replay gives the same
// events back in the same order, and everything else (guest code, the
// scheduler, the kernel's own answers) comes out the same by itself.
#ifndef VARDEK_KERNEL_RECORDING_H
#define VARDEK_KERNEL_RECORDING_H

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vardek {

// How a recorded call was answered.
enum class Answered : uint8_t { Value = 1, Nothing = 2, Fault = 3 };

namespace run_event {

// A call whose answer comes from the host, as the process made it: the
// events up to its TrapEnd belong to it.
struct TrapBegin {
  int32_t pid = 0;
  uint64_t at = 0;  // the process's instruction count at the trap
  uint32_t number = 0;
  std::array<uint32_t, 3> args{};
};
// Bytes the kernel wrote into the process's memory for the call.
struct Write {
  uint32_t address = 0;
  std::vector<uint8_t> bytes;
};
// A line the call's service printed.
struct Message {
  std::string text;
};
// mmap placed a mapping of SIZE bytes at ADDRESS; the file's bytes follow as writes.
struct Map {
  uint32_t address = 0;
  uint32_t size = 0;
};
// The call's answer. TEXT: a fault's reason, an open's path beneath the
// root, exec's host file; PROGRAM: the program exec loaded (-1: none).
struct TrapEnd {
  Answered how = Answered::Value;
  int32_t value = 0;
  std::string text;
  int32_t program = -1;
};
// A process ended (ENDING: the kernel's Ending) after AT instructions.
struct End {
  int32_t pid = 0;
  uint8_t ending = 0;
  int32_t status = 0;
  uint64_t at = 0;
};
// The deadline (or else a signal) ended the run after the scheduler's slice
// number SLICE, which process PID ran to instruction AT.
struct Stop {
  bool deadline = false;
  uint64_t slice = 0;
  int32_t pid = 0;
  uint64_t at = 0;
};

}  // namespace run_event

using RunEvent = std::variant<run_event::TrapBegin, run_event::Write, run_event::Message,
                              run_event::Map, run_event::TrapEnd, run_event::End, run_event::Stop>;

// Where a run's host answers go as they happen (vardek run --record).
class RunRecorder {
 public:
  virtual ~RunRecorder() = default;
  virtual void trap_begin(const run_event::TrapBegin &trap) = 0;
  virtual void write(uint32_t address, std::span<const uint8_t> bytes) = 0;
  virtual void message(std::string_view text) = 0;
  virtual void map(uint32_t address, uint32_t size) = 0;
  virtual void trap_end(const run_event::TrapEnd &answer) = 0;
  virtual void end(const run_event::End &end) = 0;
  virtual void stop(const run_event::Stop &stop) = 0;
  // The program a process was loaded from, kept once however often it runs:
  // its index for TrapEnd::program.
  virtual int32_t program(std::span<const uint8_t> bytes) = 0;
};

// Where a replay's host answers come from (vardek replay).
class RunReplay {
 public:
  virtual ~RunReplay() = default;
  // The next event, or nullptr where the recording ends; it stays the next
  // until take().
  virtual const RunEvent *peek() = 0;
  virtual void take() = 0;
  // The bytes of program INDEX (empty for none), and the host path its
  // symbols are read from ("" for none).
  virtual std::span<const uint8_t> program(int32_t index) const = 0;
  virtual std::string program_path(int32_t index) const = 0;
};

}  // namespace vardek

#endif
