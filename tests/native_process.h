// SPDX-License-Identifier: GPL-2.0-or-later
// The processor as the judge of the engine: a program run natively (this
// x86-64 host runs static i386 code itself) under ptrace, held before its
// first instruction, then made to call its functions as the harness does,
// run to their end or one instruction at a time.
#ifndef VARDEK_TESTS_NATIVE_PROCESS_H
#define VARDEK_TESTS_NATIVE_PROCESS_H

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vardek::testing {

class NativeProcess {
 public:
  // Where a call returns to: never mapped, so the return itself stops the
  // process (a SIGSEGV with EIP here).
  static constexpr uint32_t kReturn = 0xfffff000;

  // PROGRAM (an i386 executable) started and held before its first instruction.
  explicit NativeProcess(const std::filesystem::path &program) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      ::execl(program.c_str(), program.c_str(), nullptr);
      ::_exit(127);
    }
    if (wait() != SIGTRAP) throw std::runtime_error("cannot start " + program.string());
    ::ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_EXITKILL);
    mem_ = ::open(("/proc/" + std::to_string(pid_) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
    if (mem_ < 0) throw std::runtime_error("cannot open the memory of " + program.string());
    stack_ = static_cast<uint32_t>(regs().rsp) - kStackRoom;
  }
  ~NativeProcess() {
    if (mem_ >= 0) ::close(mem_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  NativeProcess(const NativeProcess &) = delete;
  NativeProcess &operator=(const NativeProcess &) = delete;

  // Bytes of its memory, read or written as a debugger would (code included).
  std::vector<uint8_t> read(uint32_t address, uint32_t size) const {
    std::vector<uint8_t> bytes(size);
    if (::pread(mem_, bytes.data(), size, address) != static_cast<ssize_t>(size))
      throw std::runtime_error("cannot read native memory");
    return bytes;
  }
  void write(uint32_t address, std::span<const uint8_t> bytes) {
    if (::pwrite(mem_, bytes.data(), bytes.size(), address) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("cannot write native memory");
  }

  user_regs_struct regs() const {
    user_regs_struct r{};
    ::ptrace(PTRACE_GETREGS, pid_, nullptr, &r);
    return r;
  }
  void set_regs(const user_regs_struct &r) { ::ptrace(PTRACE_SETREGS, pid_, nullptr, &r); }
  uint32_t eip() const { return static_cast<uint32_t>(regs().rip); }

  // Sets up a cdecl call of the function at ADDRESS with WORDS (words[0] the
  // first argument) returning to kReturn; the other registers stay as they are.
  void call(uint32_t address, std::span<const uint32_t> words) {
    std::vector<uint32_t> frame{kReturn};
    frame.insert(frame.end(), words.begin(), words.end());
    const uint32_t esp = stack_ - static_cast<uint32_t>(4 * frame.size());
    write(esp, std::span(reinterpret_cast<const uint8_t *>(frame.data()), 4 * frame.size()));
    user_regs_struct r = regs();
    r.rsp = esp;
    r.rip = address;
    set_regs(r);
  }

  // Runs one instruction (one element of a repeated string instruction, as
  // the processor steps them); the signal that stopped it, SIGTRAP for a step.
  int step() {
    ::ptrace(PTRACE_SINGLESTEP, pid_, nullptr, nullptr);
    return wait();
  }
  // Runs until a signal stops it: SIGSEGV at kReturn when the call returns.
  int run() {
    ::ptrace(PTRACE_CONT, pid_, nullptr, nullptr);
    return wait();
  }
  bool returned() const { return eip() == kReturn; }

  // Steps through the call set up by call() to its return or a fault, or
  // through MOST instructions: the EIP of each instruction before it ran.
  std::vector<uint32_t> trace(size_t most) {
    std::vector<uint32_t> eips;
    while (eips.size() < most && !returned()) {
      eips.push_back(eip());
      if (step() != SIGTRAP) break;
    }
    return eips;
  }

 private:
  // Below the stack the program started with: room for its own frames.
  static constexpr uint32_t kStackRoom = 4096;

  int wait() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status))
      throw std::runtime_error("the native process ended");
    return WSTOPSIG(status);
  }

  pid_t pid_ = -1;
  int mem_ = -1;
  uint32_t stack_ = 0;
};

}  // namespace vardek::testing

#endif
