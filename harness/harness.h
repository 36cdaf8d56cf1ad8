// SPDX-License-Identifier: GPL-2.0-or-later
// Test harness over the user-mode kernel: load a Vardek program, run it from
// _start or call one of its functions by symbol, and observe everything it did
// (console bytes, traps, instruction counts) from the same host process.
// Installed with the SDK as <vardek/harness.h>; the headers it includes keep
// their places relative to it.
#ifndef VARDEK_HARNESS_HARNESS_H
#define VARDEK_HARNESS_HARNESS_H

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/error.h"
#include "kernel/trap.h"

namespace vardek::harness {

// The kernel's own trap types, under the names the suites use.
using vardek::CallRegisters;
using vardek::Registers;
using vardek::TrapRecord;
using vardek::TrapScript;

struct Options {
  std::filesystem::path root = ".";          // directory the file services work in
  uint64_t instruction_budget = 50'000'000;  // per run or call; exceeding it ends the process
  bool strict = false;  // kernel clobbers ECX, EDX and the status flags at every trap
  // Counts how often each instruction ran (see Guest::executions).
  bool profile = false;
};

// How a run or a call ended.
enum class End {
  Returned,  // call(): the function returned to the harness
  Exited,    // the process trapped SYS_EXIT (or SYS_HALT); see exit_status
  Faulted,   // the kernel ended the process (fault, bad trap); status -1
  Budget,    // the instruction budget ran out; status -1
};

struct Outcome {
  End end = End::Exited;
  int32_t exit_status = 0;     // for Exited, Faulted (-1), Budget (-1)
  uint32_t eax = 0, edx = 0;   // for Returned: the function's result (EDX:EAX for 64-bit)
  uint64_t instructions = 0;   // guest instructions executed by this run or call only
  std::string kernel_message;  // the kernel's message for Faulted/Budget, else empty
};

// A loaded program: one process of its own, with its own kernel.
class Guest {
 public:
  // Loads PROGRAM (a path, usually build/bin/<name>); throws vardek::Error
  // with the loader's message when it cannot be loaded.
  explicit Guest(const std::filesystem::path &program, Options options = {});
  ~Guest();
  Guest(Guest &&) noexcept;
  Guest &operator=(Guest &&) noexcept;

  // Runs the program from _start with argv = {program name, args...}.
  Outcome run(const std::vector<std::string> &args = {});

  // Calls the function SYMBOL, cdecl, with WORDS pushed so that words[0] is
  // the first argument (variadic arguments are just more words; a 64-bit
  // argument is two words, low first). Ends when it returns or the process
  // ends. A call after the process has ended throws vardek::Error.
  Outcome call(std::string_view symbol, std::span<const uint32_t> words, CallRegisters regs = {});
  Outcome call(std::string_view symbol, std::initializer_list<uint32_t> words,
               CallRegisters regs = {});

  // Address of a symbol of the program; throws vardek::Error when absent.
  uint32_t symbol(std::string_view name) const;
  bool has_symbol(std::string_view name) const;

  // Scratch memory inside the process, read-write, zero-filled, 16-aligned.
  uint32_t alloc(uint32_t size);
  // Scratch memory whose last byte is the last byte of a mapped page, the next
  // page unmapped: a one-byte overrun faults.
  uint32_t alloc_guarded(uint32_t size);
  uint32_t put_string(std::string_view text);          // NUL-terminated copy
  uint32_t put_bytes(std::span<const uint8_t> bytes);  // copy, no terminator

  std::vector<uint8_t> read(uint32_t address, uint32_t size) const;
  std::string read_string(uint32_t address, uint32_t max = 1 << 20) const;
  uint32_t read_word(uint32_t address) const;
  void write(uint32_t address, std::span<const uint8_t> bytes);
  void write_word(uint32_t address, uint32_t value);

  // Everything written to descriptor 1 so far, and a way to start afresh.
  const std::string &console() const;
  void clear_console();

  // Every trap so far, oldest first, and a way to start afresh.
  const std::vector<TrapRecord> &traps() const;
  void clear_traps();

  // Scripted answers per call number; an empty function removes the script.
  void script(uint32_t number, TrapScript answer);
  void set_strict(bool strict);

  // Whether the process has ended (exit, fault, budget) and with what status.
  bool ended() const;
  int32_t exit_status() const;

  // Bytes descriptor 0 hands out, in order; after them it reads as end of file.
  void set_stdin(std::string bytes);
  // Every line the kernel printed (faults, exec failures), each ending in '\n'.
  const std::string &kernel_messages() const;

  // With Options::profile: how often each instruction address has run so far;
  // the first instruction of a function counts its calls.
  std::unordered_map<uint32_t, uint64_t> executions() const;
  // With Options::profile: each call that has returned (or that the end of
  // the process closed), by (address of the call instruction, the callee's
  // first instruction): how many, and the instructions from the callee's
  // first until each returned, in all.
  std::map<std::pair<uint32_t, uint32_t>, std::pair<uint64_t, uint64_t>> calls() const;

  // The process's user memory as it stands, lowest address first.
  struct MappedRange {
    uint32_t start = 0, size = 0;
    bool read = false, write = false, execute = false;
  };
  std::vector<MappedRange> memory_map() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vardek::harness

#endif
