// SPDX-License-Identifier: GPL-2.0-or-later
// The debugging side of the `vardek` command, run as a subprocess on real
// programs: a fault's call stack, `vardek backtrace` on instruction
// addresses, --symbolize across processes, --profile read back by
// callgrind_annotate, --stats and the trace options.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>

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

// A fault inside a function inlined into main: each inlined function is a
// frame of its own at its line, above the function it was inlined into at
// the line of the call, as gdb's bt shows them; the same in the profile,
// where the inlined function is called from that line.
TEST_F(DebuggingCommand, InlinedFunctionsAreFramesAtTheirCallersLines) {
  const std::string inlined = program("debugging_inlined").string();
  const std::string source = "tests/programs/debugging/inlined.c";
  const std::string in_first =
      "../" + source + ":" + std::to_string(test::line_of(source, "values[0]"));
  const std::string call =
      "../" + source + ":" + std::to_string(test::line_of(source, "first(hidden)"));
  const Result run = vardek({"run", "--symbolize", inlined});
  EXPECT_EQ(run.status, 255);
  const std::string eip = "0x0" + faulting_eip(run.err).substr(2);
  EXPECT_NE(run.err.find("Frames of process 1 (" + inlined + "):\n#0 " + eip +
                         " in first (inlined) at " + in_first + "\n#1 " + eip + " in main+0x"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(" at " + call + "\n#2 0x"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" in _start+0x"), std::string::npos) << run.err;
  // vardek backtrace on the same report gives the same frames.
  Result r = vardek({"backtrace", inlined}, run.err);
  EXPECT_NE(r.out.find("#0 " + eip + " in first (inlined) at " + in_first + "\n#1 " + eip +
                       " in main+0x"),
            std::string::npos)
      << r.out;

  const std::string profile = (dir_.path() / "inlined").string();
  r = vardek({"run", "--profile", profile, inlined});
  const std::string text = read_file(profile + ".1");
  EXPECT_TRUE(std::regex_search(
      text, std::regex("\nfn=first\n0x[0-9a-f]+ " +
                       std::to_string(test::line_of(source, "values[0]")) + " 1\n")))
      << text;
  EXPECT_TRUE(std::regex_search(
      text, std::regex("\nfn=main\n(.*\n)*cfn=first\ncalls=1 0x[0-9a-f]+ [0-9]+\n0x[0-9a-f]+ " +
                       std::to_string(test::line_of(source, "first(hidden)")) + " 1\n")))
      << text;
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

  // The runtime's division helper, hand-written code without lines, is
  // named with the file it is written in.
  r = shell(std::string(VARDEK_CALLGRIND_ANNOTATE) + " --threshold=100 " + profile + ".1");
  EXPECT_NE(r.out.find("../lib/arithmetic.cc:__udivdi3 ["), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("???"), std::string::npos) << r.out;
  // Positions are instructions and lines: a reader can show the machine code.
  const std::string text = read_file(profile + ".1");
  EXPECT_NE(text.find("\npositions: instr line\n"), std::string::npos);
  EXPECT_NE(text.find("\nob=" + program("profile_hot").string() + "\n"), std::string::npos);
  EXPECT_TRUE(
      std::regex_search(text, std::regex("\nfn=\\(anonymous namespace\\)::spin\\(unsigned "
                                         "int\\)\n(0x[0-9a-f]+ [1-9][0-9]* [1-9][0-9]*\n)+")))
      << text;
}

// vardek flame trusts no profile: each of these edits of a real one is
// refused with the line at fault, and nothing is drawn.
TEST_F(DebuggingCommand, FlameRefusesAProfileThatDoesNotAddUp) {
  const std::string profile = (dir_.path() / "p").string();
  ASSERT_EQ(vardek({"run", "--profile", profile, program("profile_callers").string()}).status, 0);
  const std::string good = read_file(profile + ".1");
  Result r = vardek({"flame", profile + ".1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("<?xml ")) << r.out.substr(0, 100);
  EXPECT_NE(r.out.find("::leaf(unsigned int) in ../tests/programs/profile/callers.cc: 4,000 "
                       "instructions, "),
            std::string::npos);

  const size_t paths = good.find("\n#path 0 0 ");
  ASSERT_NE(paths, std::string::npos);
  const std::string before = good.substr(0, paths + 1);
  const std::string rest = good.substr(paths + 1);
  const std::string first = rest.substr(0, rest.find('\n') + 1);
  const std::string others = rest.substr(first.size());
  const size_t path_line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  // The first path's count, one more.
  const size_t count_at = first.rfind(' ') + 1;
  const std::string more =
      first.substr(0, count_at) + std::to_string(std::stoull(first.substr(count_at)) + 1) + "\n";
  struct Case {
    std::string text;
    std::string err;  // after "vardek: flame: FILE: "
  };
  const std::vector<Case> cases = {
      {before.substr(0, before.find("# call paths:")), "no call paths"},
      {before + others + first, "line " + std::to_string(path_line) + ": call path 1 out of order"},
      {before + more + others, "the call paths hold "},
      {before + "#path 0 0 zz 1\n" + others,
       "line " + std::to_string(path_line) + ": a call path is \"#path NODE PARENT ENTRY"},
      {before + "#path 0 0 0x1 99999999999999999999\n" + others,
       "line " + std::to_string(path_line) + ": a call path is"},
      {"# callgrind format\nfn=f\n0x10 1 1\nrubbish\n", "line 4: not a line of a profile"},
      {"", "empty: not a profile"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    write_file(profile + ".bad", c.text);
    r = vardek({"flame", profile + ".bad", "-o", (dir_.path() / "f.svg").string()});
    EXPECT_EQ(r.status, 1);
    const std::string expected = "vardek: flame: " + profile + ".bad: " + c.err;
    EXPECT_EQ(r.err.substr(0, expected.size()), expected);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// A child is profiled too, and every process's profile is written when it
// ends, however it ends: exit, fault, budget, deadline; the timeline, written
// at the end of the run, says how each ended.
TEST_F(DebuggingCommand, ProfilesEveryProcessWhenItEnds) {
  const std::filesystem::path root = dir_.path() / "root";
  std::filesystem::create_directory(root);
  for (const std::string name : {"debugging_frameless", "debugging_frameless.debug"}) {
    std::filesystem::copy_file(program("debugging_parent").parent_path() / name, root / name);
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> functions;  // one a profile, by pid
    std::vector<std::string> endings;    // the timeline's, by pid
  };
  const std::string parent = program("debugging_parent").string();
  const std::string frameless = program("debugging_frameless").string();
  const std::string divide = "(anonymous namespace)::divide(int, int)";
  const std::string spin = "(anonymous namespace)::spin(int volatile*)";
  const std::vector<Case> cases = {
      {{parent, "debugging_frameless"}, 255, {"main", divide}, {"exit -1", "fault"}},
      {{"--timeout", "0.3", parent, "debugging_frameless x"},
       124,
       {"wait", spin},
       {"stopped", "stopped"}},
      {{"--budget", "100000", frameless, "x"}, 255, {spin}, {"budget"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.args[0]);
    const std::string profile = (dir_.path() / ("profile-" + std::to_string(i))).string();
    const std::string timeline = profile + ".html";
    std::vector<std::string> args = {"run",   "--root",     root.string(), "--profile",
                                     profile, "--timeline", timeline};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = vardek(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string page = read_file(timeline);
    for (size_t pid = 1; pid <= c.endings.size(); ++pid) {
      // [pid, parent, name, started, started s, ended, ended s, how, message]
      EXPECT_TRUE(
          std::regex_search(page, std::regex("\\[" + std::to_string(pid) +
                                             ",[0-9]+,\"[^\"]*\",[0-9]+,[0-9.]+,[0-9]+,[0-9.]+,\"" +
                                             c.endings[pid - 1] + "\"")))
          << page.substr(page.find("\"lanes\""), 400);
    }
    for (size_t pid = 1; pid <= c.functions.size(); ++pid) {
      const std::string text = read_file(profile + "." + std::to_string(pid));
      EXPECT_NE(text.find("\npid: " + std::to_string(pid) + "\n"), std::string::npos) << text;
      EXPECT_NE(text.find("\nfn=" + c.functions[pid - 1] + "\n"), std::string::npos) << text;
    }
    EXPECT_FALSE(std::filesystem::exists(profile + "." + std::to_string(c.functions.size() + 1)));
  }
}

// Through a leaf without a frame, at a fault, the end of a budget and the
// deadline, the call stack holds every caller, as gdb's bt shows them.
TEST_F(DebuggingCommand, CallStacksGoThroughCodeWithoutFrames) {
  const std::string frameless = program("debugging_frameless").string();
  const std::string source = "../tests/programs/debugging/frameless.cc:";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string leaf;
  };
  const std::vector<Case> cases = {
      {{}, 255, "(anonymous namespace)::divide(int, int)"},
      {{"--budget", "100000"}, 255, "(anonymous namespace)::spin(int volatile*)"},
      {{"--timeout", "0.2"}, 124, "(anonymous namespace)::spin(int volatile*)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.leaf + (c.args.empty() ? "" : " " + c.args[0]));
    std::vector<std::string> args = {"run", "--symbolize"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(frameless);
    if (!c.args.empty()) args.emplace_back("spin");
    const Result r = vardek(args);
    EXPECT_EQ(r.status, c.status);
    // Frame I in FUNCTION (a regular expression) at FILE (a literal prefix).
    std::string frames = "Frames of process 1 \\(" + frameless + "\\):\n";
    auto frame = [&frames](int i, const std::string &function, const std::string &file) {
      frames += "#" + std::to_string(i) + " 0x[0-9a-f]{8} in ";
      frames += function;
      frames += "\\+0x[0-9a-f]+ at ";
      frames += std::regex_replace(file, std::regex("[.]"), "\\.");
      frames += "[0-9]+\n";
    };
    frame(0, std::regex_replace(c.leaf, std::regex("[()*]"), "\\$&"), source);
    frame(1, R"(\(anonymous namespace\)::caller\(int, int\))", source);
    frame(2, "main", source);
    frame(3, "_start", "../lib/user/entry.cc:");
    EXPECT_TRUE(std::regex_search(r.err, std::regex(frames))) << r.err;
    if (c.args.empty()) {
      // The kernel's line through `vardek backtrace` gives the same frames.
      const Result b = vardek({"backtrace", frameless}, r.err);
      EXPECT_NE(b.out.find(" in (anonymous namespace)::caller(int, int)+0x"), std::string::npos)
          << b.out;
    }
  }

  // Without its debug file the program has no call-frame information: the
  // frame-pointer chain still reaches _start, without the leaf's caller.
  const std::filesystem::path bare = dir_.path() / "debugging_frameless";
  std::filesystem::copy_file(frameless, bare);
  const std::regex line("Call stack: =0x[0-9a-f]+((?: 0x[0-9a-f]+)*)\\.");
  std::smatch with, without;
  const Result full = vardek({"run", frameless});
  const Result chain = vardek({"run", bare.string()});
  ASSERT_TRUE(std::regex_search(full.err, with, line)) << full.err;
  ASSERT_TRUE(std::regex_search(chain.err, without, line)) << chain.err;
  const std::string returns = with[1].str();
  EXPECT_EQ(without[1].str(), returns.substr(returns.find(' ', 1)));
}

// The trace's options as strace has them, on one small program's calls.
TEST_F(DebuggingCommand, TraceOptionsAsStraceHasThem) {
  const std::filesystem::path root = dir_.path() / "root";
  std::filesystem::create_directory(root);
  write_file(root / "notes.txt", "hello notes\n");
  const std::string reader = program("debugging_reader").string();
  const std::string time = "[0-9]+\\.[0-9]{6}";
  struct Case {
    std::vector<std::string> options;
    std::string err;  // a regular expression for the whole of standard error
  };
  // Whatever the filter, the trace ends with how the process ended, unless
  // the exit call itself is shown.
  const std::string exited = "\\+\\+\\+ exited with 0 \\+\\+\\+\n";
  const std::string clock = "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{6} ";
  const std::vector<Case> cases = {
      {{"--trace=%desc"},
       "read\\(2, \"hello notes\\\\n\", 64\\) = 12\n"
       "write\\(1, \"hello notes\\\\n\", 12\\) = 12\n"
       "close\\(2\\)\n" +
           exited},
      {{"--trace=!%desc,exit"},
       "open\\(\"notes.txt\"\\) = 2\nremove\\(\"missing\"\\) = 0\n" + exited},
      {{"--trace=%file", "--trace-strings", "4"},
       "open\\(\"note\"\\.\\.\\.\\) = 2\nremove\\(\"miss\"\\.\\.\\.\\) = 0\n" + exited},
      {{"--trace=read,close", "--trace-fds"},
       "read\\(2</notes.txt>, \"hello notes\\\\n\", 64\\) = 12\nclose\\(2</notes.txt>\\)\n" +
           exited},
      // A call that ends its process never finishes: no time.
      {{"--trace=open,close,exit", "--trace-durations"},
       R"(open\("notes.txt"\) = 2 <)" + time + ">\nclose\\(2\\) <" + time + ">\nexit\\(0\\)\n"},
      {{"--trace=open", "--trace-times=clock"},
       clock + "open\\(\"notes.txt\"\\) = 2\n" + clock + exited},
      {{"--trace=open", "--trace-times"},
       "\\+" + time + " open\\(\"notes.txt\"\\) = 2\n\\+" + time + " " + exited},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options[0] + " " + c.options.back());
    std::vector<std::string> args = {"run", "--root", root.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(reader);
    const Result r = vardek(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello notes\n");
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
  }
}

// The summary: a row per call made, most time first, errors by the call's
// own failure answer, every process counted; alone it prints only the table.
TEST_F(DebuggingCommand, SummaryTableAsStraceCountsIt) {
  const std::filesystem::path root = dir_.path() / "root";
  std::filesystem::create_directory(root);
  write_file(root / "notes.txt", "hello notes\n");
  std::filesystem::copy_file(program("joinfel"), root / "joinfel");
  const std::string row = " *[0-9]+\\.[0-9]{2} +[0-9]+\\.[0-9]{6} +[0-9]+ +";
  const std::string rule = "------ ----------- ----------- --------- --------- ----------------";
  const std::string head =
      "% time     seconds  usecs/call     calls    errors syscall\n" + rule + "\n";

  Result r =
      vardek({"run", "--root", root.string(), "--summary", program("debugging_reader").string()});
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.err.starts_with(head)) << r.err;
  for (const std::string call : {"open", "read", "write", "close", "exit"}) {
    std::string pattern = "\n" + row;
    pattern += "1 +" + call + "\n";
    EXPECT_TRUE(std::regex_search(r.err, std::regex(pattern))) << r.err;
  }
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\n" + row + "1 +1 remove\n"))) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("\n" + rule + "\n100\\.00 +[0-9]+\\.[0-9]{6} +[0-9]+ +6 +1 total\n$")))
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 10) << r.err;
  // Sorted by time: each row's seconds at most the one above it.
  std::vector<double> seconds;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, std::regex(row + ".*")) && !line.ends_with(" total"))
      seconds.push_back(std::stod(line.substr(7, 11)));
  }
  EXPECT_TRUE(std::is_sorted(seconds.rbegin(), seconds.rend())) << r.err;

  // Both processes' calls, and the lines too when asked, to the trace file.
  const std::string trace = (dir_.path() / "trace").string();
  r = vardek({"run", "--root", root.string(), "--summary", "--trace=wait,exit", "--trace-file",
              trace, program("debugging_parent").string(), "joinfel"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string text = read_file(trace);
  EXPECT_TRUE(text.starts_with("[pid 1] wait(2) ...\n[pid 2] wait(1) = -1\n")) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("\n" + row + "2 +1 wait\n"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("\n" + row + "2 +exit\n"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(" +4 +1 total\n$"))) << text;

  // With the file and no trace asked for, the file holds the table alone.
  r = vardek({"run", "--root", root.string(), "--summary", "--trace-file", trace,
              program("joinfel").string()});
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(read_file(trace).starts_with(head)) << read_file(trace);
}

TEST_F(DebuggingCommand, StatsAndTheTraceOptions) {
  const std::string mintfel = program("mintfel").string();
  std::filesystem::create_directory(dir_.path() / "root");
  const std::string root = (dir_.path() / "root").string();
  Result r = vardek({"run", "--root", root, "--stats", "--trace=create", mintfel});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("create\\(\"myfile.txt\", 1024\\) = 1\n"
                        "\\+\\+\\+ exited with 0 \\+\\+\\+\n"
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

  // A child's fault report stays together, its call stack under its line,
  // and the trace says how it ended before its parent's wait returns.
  std::filesystem::copy_file(program("debugging_crash"),
                             std::filesystem::path(root) / "debugging_crash");
  r = vardek(
      {"run", "--trace", "--root", root, program("debugging_parent").string(), "debugging_crash"});
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("\\[pid 1\\] exec\\(\"debugging_crash\"\\) = 2\n"
                        "\\[pid 1\\] wait\\(2\\) \\.\\.\\.\n"
                        "vardek: process 2 \\(debugging_crash\\): (page fault writing 0x0+ at eip "
                        "0x[0-9a-f]+)\n"
                        "vardek: process 2 \\(debugging_crash\\): Call stack: =0x[0-9a-fx ]+\\.\n"
                        "\\[pid 2\\] \\+\\+\\+ killed: \\1 \\+\\+\\+\n"
                        "\\[pid 1\\] wait\\(2\\) = -1\n"
                        "\\[pid 1\\] exit\\(-1\\)\n")))
      << r.err;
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
