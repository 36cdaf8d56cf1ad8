// SPDX-License-Identifier: GPL-2.0-or-later
// Runs a static Linux i386 program natively under ptrace and says how it
// ended, or single-steps it and prints every instruction's stop and stores:
// the processor's own answer for the differential test.
//
//   differential-native run DIR PROGRAM [--stop ADDRESS]...
//   differential-native trace DIR PROGRAM --from ADDRESS --until ADDRESS
//                             --region ADDRESS SIZE [--max STEPS]
//
// The program runs with DIR as its current directory. `run` prints one line:
// `exit STATUS`, `stop EIP` (it reached a --stop address: each gets an int3,
// and nothing of the instruction there runs) or `fault KIND EIP ADDRESS`.
// `trace` steps from the entry until EIP is the --from address, then counts:
// after step N it prints `step N EIP` and a `store OFFSET HEX` line for each
// run of bytes of the region that changed; it ends with `end until EIP`,
// `end exit STATUS` or `end fault KIND EIP ADDRESS`.
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The one exception type: a usage or host error, reported by main.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A runaway native program is ended by the host after this much CPU time.
constexpr rlim_t kCpuSeconds = 10;
constexpr uint8_t kInt3 = 0xcc;

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

uint32_t parse_number(std::string_view text) {
  uint64_t value = 0;
  int base = 10;
  if (text.starts_with("0x")) text.remove_prefix(2), base = 16;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || value > UINT32_MAX) {
    throw Failure("not a 32-bit number: " + std::string(text));
  }
  return static_cast<uint32_t>(value);
}

// A traced child, killed and reaped when it goes out of scope.
class Tracee {
 public:
  Tracee(const std::string &dir, const std::string &name) {
    const std::string program = std::filesystem::absolute(name).string();
    pid_ = fork();
    if (pid_ < 0) throw Failure(errno_text("fork"));
    if (pid_ == 0) {
      const rlimit cpu{kCpuSeconds, kCpuSeconds};
      setrlimit(RLIMIT_CPU, &cpu);
      personality(ADDR_NO_RANDOMIZE);
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || chdir(dir.c_str()) != 0) _exit(127);
      char *const argv[] = {const_cast<char *>(program.c_str()), nullptr};
      char *const envp[] = {nullptr};
      execve(program.c_str(), argv, envp);
      _exit(127);
    }
    const int status = wait_stop();
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) {
      pid_ = -1;
      throw Failure("cannot start " + program);
    }
  }
  ~Tracee() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Tracee(const Tracee &) = delete;
  Tracee &operator=(const Tracee &) = delete;

  int wait_stop() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) throw Failure(errno_text("waitpid"));
    if (WIFEXITED(status) || WIFSIGNALED(status)) pid_ = -1;
    return status;
  }
  int resume(enum __ptrace_request how) {
    if (ptrace(how, pid_, nullptr, nullptr) != 0) throw Failure(errno_text("ptrace resume"));
    return wait_stop();
  }
  uint32_t eip() const {
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid_, nullptr, &regs) != 0) throw Failure(errno_text("GETREGS"));
    return static_cast<uint32_t>(regs.rip);
  }
  void set_eip(uint32_t eip) {
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid_, nullptr, &regs) != 0) throw Failure(errno_text("GETREGS"));
    regs.rip = eip;
    if (ptrace(PTRACE_SETREGS, pid_, nullptr, &regs) != 0) throw Failure(errno_text("SETREGS"));
  }
  siginfo_t siginfo() const {
    siginfo_t info{};
    if (ptrace(PTRACE_GETSIGINFO, pid_, nullptr, &info) != 0) throw Failure(errno_text("SIGINFO"));
    return info;
  }
  // Writes an int3 over the byte at ADDRESS (code pages too, as a debugger does).
  void plant_int3(uint32_t address) {
    errno = 0;
    const long word = ptrace(PTRACE_PEEKDATA, pid_, address, nullptr);
    if (errno != 0) throw Failure(errno_text("PEEKDATA"));
    const long patched = (word & ~0xffL) | kInt3;
    if (ptrace(PTRACE_POKEDATA, pid_, address, patched) != 0) throw Failure(errno_text("POKE"));
  }
  std::vector<uint8_t> read(uint32_t address, uint32_t size) const {
    std::vector<uint8_t> bytes(size);
    const iovec local{bytes.data(), size};
    const iovec remote{std::bit_cast<void *>(static_cast<uintptr_t>(address)), size};
    if (process_vm_readv(pid_, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size)) {
      throw Failure(errno_text("process_vm_readv"));
    }
    return bytes;
  }

 private:
  pid_t pid_ = -1;
};

// The processor's fault as the kernel delivered it, named as the comparison
// names faults; the address is the faulting data address where there is one.
std::string fault_line(const Tracee &tracee, int signal) {
  const siginfo_t info = tracee.siginfo();
  const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info.si_addr));
  uint32_t eip = tracee.eip();
  const char *kind = nullptr;
  bool with_address = false;
  switch (signal) {
    case SIGSEGV:
      if (info.si_code == SEGV_MAPERR) kind = "page-fault", with_address = true;
      if (info.si_code == SEGV_ACCERR) kind = "protection-fault", with_address = true;
      // #GP, #OF and #BR all arrive so; the comparison takes them as one kind.
      if (info.si_code == SI_KERNEL) kind = "gp/of/br";
      break;
    case SIGILL:
      kind = "invalid-opcode";
      break;
    case SIGFPE:
      kind = "divide-error";
      break;
    case SIGTRAP:
      // A trap: the processor's EIP is past the int3; name the int3 itself,
      // as vardek does.
      kind = "breakpoint";
      eip -= 1;
      break;
    case SIGBUS:
      kind = "bus-error";
      break;
    default:
      break;
  }
  char line[96];
  if (kind == nullptr) {
    std::snprintf(line, sizeof line, "fault signal-%d 0x%08x 0", signal, eip);
  } else {
    std::snprintf(line, sizeof line, "fault %s 0x%08x 0x%08x", kind, eip,
                  with_address ? address : 0);
  }
  return line;
}

std::string exit_line(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  return "killed " + std::to_string(WTERMSIG(status));
}

int run(const std::string &dir, const std::string &program, const std::vector<uint32_t> &stops) {
  Tracee tracee(dir, program);
  for (uint32_t address : stops) tracee.plant_int3(address);
  for (;;) {
    const int status = tracee.resume(PTRACE_CONT);
    if (!WIFSTOPPED(status)) return std::puts(exit_line(status).c_str()), 0;
    const int signal = WSTOPSIG(status);
    const uint32_t eip = tracee.eip();
    if (signal == SIGTRAP && std::find(stops.begin(), stops.end(), eip - 1) != stops.end()) {
      std::printf("stop 0x%08x\n", eip - 1);
      return 0;
    }
    std::puts(fault_line(tracee, signal).c_str());
    return 0;
  }
}

// Prints the runs of bytes that differ between BEFORE and AFTER.
void print_stores(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after) {
  for (size_t i = 0; i < after.size();) {
    if (before[i] == after[i]) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < after.size() && before[end] != after[end]) ++end;
    std::printf("store %zu ", i);
    for (size_t k = i; k < end; ++k) std::printf("%02x", after[k]);
    std::putchar('\n');
    i = end;
  }
}

int trace(const std::string &dir, const std::string &program, uint32_t from, uint32_t until,
          uint32_t region, uint32_t size, uint64_t max_steps) {
  Tracee tracee(dir, program);
  // The platform's own start-up is not counted: step to the common code.
  uint64_t setup_steps = 0;
  while (tracee.eip() != from) {
    const int status = tracee.resume(PTRACE_SINGLESTEP);
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP || ++setup_steps > max_steps) {
      throw Failure("the program never reached the start of its counted code");
    }
  }
  std::vector<uint8_t> memory = tracee.read(region, size);
  for (uint64_t step = 1; step <= max_steps; ++step) {
    const int status = tracee.resume(PTRACE_SINGLESTEP);
    if (!WIFSTOPPED(status)) return std::printf("end %s\n", exit_line(status).c_str()), 0;
    if (WSTOPSIG(status) != SIGTRAP) {
      return std::printf("end %s\n", fault_line(tracee, WSTOPSIG(status)).c_str()), 0;
    }
    const uint32_t eip = tracee.eip();
    std::printf("step %llu 0x%08x\n", static_cast<unsigned long long>(step), eip);
    std::vector<uint8_t> now = tracee.read(region, size);
    print_stores(memory, now);
    memory = std::move(now);
    if (eip == until) return std::printf("end until 0x%08x\n", eip), 0;
  }
  return std::printf("end steps\n"), 0;
}

int main_of(std::vector<std::string_view> args) {
  const char *usage =
      "usage: differential-native run DIR PROGRAM [--stop ADDRESS]...\n"
      "       differential-native trace DIR PROGRAM --from ADDRESS --until ADDRESS "
      "--region ADDRESS SIZE [--max STEPS]";
  if (args.size() < 3) throw Failure(usage);
  const std::string mode(args[0]), dir(args[1]), program(args[2]);
  std::vector<uint32_t> stops;
  std::optional<uint32_t> from, until, region, size;
  uint64_t max_steps = 1'000'000;
  for (size_t i = 3; i < args.size(); ++i) {
    auto value = [&] {
      if (i + 1 >= args.size()) throw Failure(usage);
      return parse_number(args[++i]);
    };
    if (args[i] == "--stop") {
      stops.push_back(value());
    } else if (args[i] == "--from") {
      from = value();
    } else if (args[i] == "--until") {
      until = value();
    } else if (args[i] == "--region") {
      region = value(), size = value();
    } else if (args[i] == "--max") {
      max_steps = value();
    } else {
      throw Failure(usage);
    }
  }
  if (mode == "run") return run(dir, program, stops);
  if (mode == "trace" && from && until && region) {
    return trace(dir, program, *from, *until, *region, *size, max_steps);
  }
  throw Failure(usage);
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return main_of(std::vector<std::string_view>(argv + 1, argv + argc));
  } catch (const Failure &failure) {
    std::fprintf(stderr, "differential-native: %s\n", failure.what());
    return 2;
  }
}
