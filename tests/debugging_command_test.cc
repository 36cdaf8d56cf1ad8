// SPDX-License-Identifier: GPL-2.0-or-later
// The debugging side of the `vardek` command, run as a subprocess on real
// programs: a fault's call stack, `vardek backtrace` on instruction
// addresses, --symbolize across processes, --profile read back by
// callgrind_annotate, --stats and the trace options.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <regex>

#include "kernel_test_support.h"
#include "source_lines.h"

namespace vardek::testing {
namespace {

using Result = CommandResult;

class DebuggingCommand : public ::testing::Test {
 protected:
  // Runs COMMAND (a shell command line) with INPUT as its standard input.
  Result shell(const std::string &command, const std::string &input = "") {
    return run_shell(dir_.path(), command, input);
  }
  Result vardek(const std::vector<std::string> &args, const std::string &input = "") {
    return shell(command_line(VARDEK_COMMAND, args), input);
  }

  ScratchDir dir_;
};

// The address after "Call stack: =" in TEXT.
std::string faulting_eip(const std::string &text) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, std::regex("Call stack: =(0x[0-9a-f]+) "))) << text;
  return m.size() > 1 ? m[1].str() : "";
}

TEST_F(DebuggingCommand, AFaultShowsItsCallStackFromTheFaultingInstruction) {
  const std::string crash = program("debugging_crash").string();
  const std::string source = "tests/programs/debugging/crash.cc";
  const Result run = vardek({"run", crash});
  EXPECT_EQ(run.status, 255);
  const std::string eip = faulting_eip(run.err);

  // Marked, the eip is looked up as the instruction it is; unmarked, as a
  // return address, it lands on the call before it.
  Result r = vardek({"backtrace", crash, "=" + eip, eip});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string at_fault = source + ":" + std::to_string(test::line_of(source, "faults: page"));
  const std::string at_call = source + ":" + std::to_string(test::line_of(source, "  prepare();"));
  EXPECT_NE(r.out.find("#0 0x0" + eip.substr(2) + " in (anonymous namespace)::crash()+0x"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(at_fault + "\n#1 "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(at_call + "\n")) << r.out;

  // The kernel's line through the filter, and --symbolize, give the same frames.
  const std::string frames = "#0 0x0" + eip.substr(2) +
                             " in (anonymous namespace)::crash()+0xb at ../" + at_fault + "\n#1 ";
  r = vardek({"backtrace", crash}, run.err);
  EXPECT_NE(r.out.find(frames), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" in main+0x"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" in _start+0x"), std::string::npos) << r.out;
  r = vardek({"run", "--symbolize", crash});
  EXPECT_NE(r.err.find("Frames of process 1 (" + crash + "):\n" + frames), std::string::npos)
      << r.err;
}

TEST_F(DebuggingCommand, SymbolizeNamesEachProcessAndItsProgram) {
  const std::filesystem::path bin = program("debugging_parent").parent_path();
  const Result r = vardek({"run", "--root", bin.string(), "--symbolize",
                           program("debugging_parent").string(), "debugging_nullcopy"});
  EXPECT_EQ(r.status, 1);  // the child's panic status, passed on
  const std::string child = std::filesystem::canonical(program("debugging_nullcopy")).string();
  const size_t frames = r.out.find("Frames of process 2 (" + child + "):\n#0 ");
  ASSERT_NE(frames, std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out.substr(frames),
                                std::regex("\n#1 0x[0-9a-f]{8} in memcpy\\+0x[0-9a-f]+ at "
                                           "\\.\\./lib/string\\.cc:[0-9]+\n")))
      << r.out;
  EXPECT_NE(r.out.find("nullcopy.cc:", frames), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("??"), std::string::npos) << r.out;
}

TEST_F(DebuggingCommand, ProfileReadByCallgrindAnnotateNamesTheHotFunction) {
  const std::string profile = (dir_.path() / "profile").string();
  Result r = vardek({"run", "--profile", profile, program("profile_hot").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(std::filesystem::exists(profile + ".1"));

  // Exclusive: spin holds nearly all instructions, most on its hot line. The
  // source paths are relative to the build directory.
  const std::string build_dir = program("profile_hot").parent_path().parent_path().string();
  r = shell("cd " + build_dir + " && " + VARDEK_CALLGRIND_ANNOTATE + " " + profile + ".1");
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m, std::regex("file:function\n-+\n *([0-9,]+) \\(([0-9.]+)%\\)  ([^\n]+)")))
      << r.out;
  EXPECT_NE(m[3].str().find("spin(unsigned int)"), std::string::npos) << m[0];
  EXPECT_GT(std::stod(m[2].str()), 95.0) << m[0];
  // The loop's two lines share its instructions about evenly.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\\((3[5-9]|4[0-9]|5[0-9])\\.[0-9]+%\\) +value = value \\*")))
      << r.out;

  // Inclusive, through the call graph: main, then warm, then spin.
  r = shell(std::string(VARDEK_CALLGRIND_ANNOTATE) + " --inclusive=yes " + profile + ".1");
  const size_t main_at = r.out.find("hot.cc:main [");
  const size_t warm_at = r.out.find("::warm(unsigned int) [");
  const size_t spin_at = r.out.find("::spin(unsigned int) [");
  ASSERT_NE(spin_at, std::string::npos) << r.out;
  EXPECT_LT(main_at, warm_at) << r.out;
  EXPECT_LT(warm_at, spin_at) << r.out;
  r = shell(std::string(VARDEK_CALLGRIND_ANNOTATE) + " --tree=caller " + profile + ".1");
  EXPECT_TRUE(std::regex_search(r.out, std::regex("< [^\n]*::warm\\(unsigned int\\) \\(10x\\)")))
      << r.out;
}

TEST_F(DebuggingCommand, StatsAndTheTraceOptions) {
  const std::string mintfel = program("mintfel").string();
  std::filesystem::create_directory(dir_.path() / "root");
  const std::string root = (dir_.path() / "root").string();
  Result r = vardek({"run", "--root", root, "--stats", "--trace=create", mintfel});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("create\\(\"myfile.txt\", 1024\\) = 1\n"
                        "vardek: process 1 \\(mintfel\\): [1-9][0-9]* instructions, [0-9.]+ s, "
                        "peak memory [1-9][0-9]* KiB, traps: create 1 exit 1\n")))
      << r.err;

  const std::string trace = (dir_.path() / "trace").string();
  r = vardek({"run", "--root", root, "--trace-file", trace, "--trace-times", mintfel});
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::regex_match(
      read_file(trace), std::regex("\\+[0-9]\\.[0-9]{6} create\\(\"myfile.txt\", 1024\\) = 0\n"
                                   "\\+[0-9]\\.[0-9]{6} exit\\(0\\)\n")))
      << read_file(trace);

  // A call that blocks is shown when it starts, and again with its answer;
  // one answered at once only with its answer.
  std::filesystem::copy_file(program("joinfel"), std::filesystem::path(root) / "joinfel");
  r = vardek({"run", "--trace", "--root", root, program("debugging_parent").string(), "joinfel"});
  EXPECT_EQ(r.err,
            "[pid 1] exec(\"joinfel\") = 2\n"
            "[pid 1] wait(2) ...\n"
            "[pid 2] wait(1) = -1\n"
            "[pid 2] exit(0)\n"
            "[pid 1] wait(2) = 0\n"
            "[pid 1] exit(0)\n");
}

TEST_F(DebuggingCommand, TheBacktraceNameRunsTheSameTool) {
  const std::filesystem::path tool =
      std::filesystem::path(VARDEK_COMMAND).parent_path() / "backtrace";
  const std::string crash = program("debugging_crash").string();
  const Result run = vardek({"run", crash});
  const Result r = shell(tool.string() + " " + crash, run.err);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("#0 0x0" + faulting_eip(run.err).substr(2) + " in "), std::string::npos)
      << r.out;

  // The debug file beside a program is no program: said so, not run.
  const std::string debug_file = program("mintfel").string() + ".debug";
  const Result rejected = vardek({"run", debug_file});
  EXPECT_EQ(rejected.status, 126);
  EXPECT_TRUE(
      std::regex_match(rejected.err, std::regex("vardek: " + debug_file +
                                                ": entry point 0x[0-9a-f]{8} lies in no file bytes "
                                                "\\(the code is not in the file: a separate debug "
                                                "file\\?\\)\n")))
      << rejected.err;
}

}  // namespace
}  // namespace vardek::testing
