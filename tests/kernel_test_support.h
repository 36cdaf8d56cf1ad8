// SPDX-License-Identifier: GPL-2.0-or-later
// Shared pieces of the kernel suites: where the programs are, a scratch root
// per test, and the host-side view of a few call numbers.
#ifndef VARDEK_TESTS_KERNEL_TEST_SUPPORT_H
#define VARDEK_TESTS_KERNEL_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "lib/syscall-nr.h"

namespace vardek::testing {

inline std::filesystem::path program(const std::string &name) {
  return std::filesystem::path(VARDEK_BIN_DIR) / name;
}

inline std::vector<uint8_t> file_bytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path &path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Appends an instruction of OPCODE and a 32-bit immediate (mov $imm, %reg).
inline void put_imm32(std::vector<uint8_t> &code, uint8_t opcode, uint32_t imm) {
  code.push_back(opcode);
  for (int i = 0; i < 4; ++i) code.push_back(static_cast<uint8_t>(imm >> (8 * i)));
}

// A fresh directory under the system's temporary directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device seed;
    path_ = std::filesystem::temp_directory_path() /
            ("vardek-kernel-" + std::to_string(seed()) + std::to_string(seed()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// What a command line run through the shell did.
struct CommandResult {
  int status = -1;  // its exit status; -1 when a signal ended it
  std::string out, err;
};

// Runs COMMAND (a shell command line) with INPUT as its standard input; its
// input and outputs pass through files in DIR.
inline CommandResult run_shell(const std::filesystem::path &dir, const std::string &command,
                               const std::string &input = "") {
  write_file(dir / "in", input);
  const std::string line = command + " <" + (dir / "in").string() + " >" + (dir / "out").string() +
                           " 2>" + (dir / "err").string();
  const int raw = std::system(line.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir / "out"), read_file(dir / "err")};
}

// PROGRAM ARGS as a shell command line, each argument quoted.
inline std::string command_line(const std::string &program, const std::vector<std::string> &args) {
  std::string line = program;
  for (const std::string &a : args) line += " '" + a + "'";
  return line;
}

}  // namespace vardek::testing

#endif
