// SPDX-License-Identifier: GPL-2.0-or-later
// The `vardek` command as a subprocess: exit statuses, messages and --trace;
// and the system-call table and trace lines it prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "kernel/kernel.h"
#include "kernel_test_support.h"

namespace vardek::testing {
namespace {

using Result = CommandResult;

// Fixture for the tests that start the command as a real process. gtest builds a new one for each
// test, so file names such as "err", "root" or "hostile" can recur between tests without meeting
// each other.
class KernelCommand : public ::testing::Test {
 protected:
  // Runs `vardek ARGS` with INPUT as its standard input.
  Result vardek(const std::vector<std::string> &args, const std::string &input = "") {
    return run_shell(dir_.path(), command_line(VARDEK_COMMAND, args), input);
  }

  // A copy of the probe entered at SYMBOL instead of _start.
  std::string probe_entered_at(const std::string &symbol) {
    // Patches the entry address in the ELF header and leaves code and symbols as they are, so one
    // probe program serves many tests, each starting at a different function.
    std::vector<uint8_t> bytes = file_bytes(program("kernel_probe"));
    // Looked up in the unpatched program; the address holds for the copy too, because only the
    // header changes.
    const uint32_t entry = harness::Guest(program("kernel_probe")).symbol(symbol);
    // A 32-bit ELF header keeps its entry point in bytes 24 to 27, lowest byte first: 0x08048123
    // would be stored as 23 81 04 08.
    for (int i = 0; i < 4; ++i) bytes[24 + i] = uint8_t(entry >> (8 * i));
    // The file is named after the symbol, and the command's messages name the process after the
    // file. Tests count on that when they look for "(divide_by_zero)" or "(forever)". A second
    // call with the same symbol writes the same path again.
    const std::filesystem::path path = dir_.path() / symbol;
    // The view needs its explicit size, since an ELF file is full of zero bytes that would end a C
    // string early.
    write_file(path, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    return path.string();
  }

  ScratchDir dir_;
  // Kept as a string because the expected messages below are built by joining it with other text.
  const std::string probe_ = program("kernel_probe").string();
};

TEST_F(KernelCommand, RunsAProgramAndTracesItsTraps) {
  // The program itself counts in argc, so two arguments give 3, and the run without arguments
  // below gives 1.
  Result r = vardek({"run", probe_, "one", "two"});
  EXPECT_EQ(r.status, 3);  // the probe exits with argc
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(r.err, "");

  r = vardek({"run", "--trace", probe_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "hello\n");
  // The trace goes to stderr and the guest's own output stays on stdout. Lines carry no "[pid 1]"
  // prefix while there has been only one process.
  EXPECT_EQ(r.err, "write(1, \"hello\\n\", 6) = 6\nexit(1)\n");
}

TEST_F(KernelCommand, UsesTheRootAndStandardInput) {
  // The root has to exist before the run: a missing one is refused with status 125, as
  // StatusConventionsForItsOwnFailures checks.
  std::filesystem::create_directory(dir_.path() / "root");
  Result r = vardek(
      {"run", "--root", (dir_.path() / "root").string(), "--trace", probe_entered_at("make_file")});
  // The probe exits with the answer of its create call, so 1 here means that the file was made.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "create(\"made-by-probe\", 3) = 1\nexit(1)\n");
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / "root" / "made-by-probe"), 3u);

  // Same root as before, on purpose: create now finds its name taken and answers 0, which becomes
  // the status. This run also covers the --root=DIR spelling next to --root DIR.
  r = vardek({"run", "--root=" + (dir_.path() / "root").string(), probe_entered_at("make_file")});
  EXPECT_EQ(r.status, 0);  // it exists now

  r = vardek({"run", probe_entered_at("echo_input")}, "typed\n");
  // "typed\n" is six bytes with its newline.
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.out, "typed\n");

  // Input that is there: the read does not wait, and is one line.
  r = vardek({"run", "--trace=read", probe_entered_at("echo_input")}, "typed\n");
  EXPECT_EQ(r.status, 6);
  // The match stops before the closing arguments, so it does not depend on the size of the probe's
  // buffer. A line ending in " ..." would mean that the call was shown while still waiting.
  EXPECT_TRUE(r.err.starts_with("read(0, \"typed\\n\", ")) << r.err;
  EXPECT_EQ(r.err.find(" ...\n"), std::string::npos) << r.err;
}

TEST_F(KernelCommand, FaultsBudgetsAndTimeouts) {
  Result r = vardek({"run", probe_entered_at("divide_by_zero")});
  EXPECT_EQ(r.status, 255);
  // rfind with position 0 can only match at the very start, so a result of 0 means "starts with"
  // and the rest of the string is not searched. The address is left out because it moves with each
  // build of the probe.
  EXPECT_EQ(r.err.rfind("vardek: process 1 (divide_by_zero): divide error at eip 0x", 0), 0u);
  // The fault's line, then its call stack from the faulting instruction.
  EXPECT_NE(r.err.find("\nvardek: process 1 (divide_by_zero): Call stack: =0x"), std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2);

  // The guest loops without end, so only the budget can stop it. The status is 255 as for a fault;
  // the message is what tells the two apart.
  r = vardek({"run", "--budget", "1000", probe_entered_at("forever")});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("(forever): instruction budget exhausted at eip 0x"), std::string::npos);
}

// --timeout holds however the time is spent: in guest code, in the kernel's
// services, in a read of standard input that never comes, waiting for gdb.
TEST_F(KernelCommand, TimeoutsHoldWhereverTheTimeGoes) {
  const std::filesystem::path big = dir_.path() / "big";
  write_file(big, "");
  // Extends the empty file to 64 MiB (64 << 20 = 67108864 bytes) that read as zeros, without
  // writing them. It lies in the directory that the map-loop case gets as its root.
  std::filesystem::resize_file(big, 64 << 20);
  std::filesystem::copy_file(program("hostile"), dir_.path() / "hostile");
  // Input that never comes: this process holds the FIFO's writing end.
  const std::filesystem::path input = dir_.path() / "input";
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  // On Linux, opening a FIFO with O_RDWR returns at once, where O_WRONLY would wait for a reader.
  // While this descriptor is open, the shell's "<" does not block in its open, and a read finds
  // neither data nor end of file.
  const int writer = ::open(input.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  // Within this test the name hides the fixture's vardek() method; the cases are complete shell
  // commands instead.
  const std::string vardek = VARDEK_COMMAND;
  const std::string run = vardek + " run --timeout 0.5 ";
  // The paths go into the shell text unquoted, so neither the scratch directory nor the program
  // paths may contain blanks or characters special to the shell.
  const std::string cases[] = {
      run + probe_entered_at("forever"),
      run + "--root " + dir_.path().string() + " " + (dir_.path() / "hostile").string() +
          " map-loop",
      // A read that waits for its input shows its start: what the run hangs in.
      run + "--trace=read " + probe_entered_at("echo_input") + " <" + input.string(),
      run + "--gdb 0 " + probe_,
  };
  for (const std::string &command : cases) {
    SCOPED_TRACE(command);
    // The steady clock is not moved by changes to the system time, so the measured span is real
    // elapsed time.
    const auto start = std::chrono::steady_clock::now();
    // Each round truncates "err" through the shell's redirection, so the checks below see the
    // output of the current case alone.
    const int raw = std::system((command + " 2>" + (dir_.path() / "err").string()).c_str());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // A shell killed by a signal has no exit status; -1 stands for that and can never equal 124,
    // the status that timeout(1) also uses.
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 124);
    // Generous: the point is that nothing waits for the guest or the input.
    EXPECT_LT(took.count(), 3.0);
    const std::string err = read_file(dir_.path() / "err");
    const size_t at = err.find("vardek: stopped after 0.");
    ASSERT_NE(at, std::string::npos) << err;
    // "vardek: stopped after " is 22 characters long, so the number starts at at + 22, on the "0"
    // that the search already matched. stod stops at the blank before the "s".
    const double said = std::stod(err.substr(at + 22));
    EXPECT_GE(said, 0.5);
    EXPECT_LT(said, 3.0);
    // The substring runs to the end of the output, so this also checks that nothing is printed
    // after the timeout line.
    EXPECT_EQ(err.substr(err.find(" s (", at)), " s (--timeout 0.5)\n");
    if (command.find("--trace=read") != std::string::npos) {
      EXPECT_TRUE(err.starts_with("read(0, ") && err.find(") ...\n") != std::string::npos) << err;
    }
  }
  ::close(writer);
}

// A signal ends the wait for a gdb client as it ends a run: in order, with
// its line and 128 + its number.
TEST_F(KernelCommand, ASignalEndsTheWaitForGdb) {
  // The script polls the log until the command says that it is waiting, because a signal sent
  // sooner would test its start instead. The final wait makes the command's status that of the
  // script. A shell without job control starts background commands with SIGINT ignored, so the
  // command must install its own handling for the signal to have an effect.
  const std::string err = (dir_.path() / "err-vardek").string();
  const std::string script = std::string(VARDEK_COMMAND) + " run --gdb 0 " + probe_ + " 2>" + err +
                             " & pid=$!; until grep -q \"waiting for gdb\" " + err +
                             "; do sleep 0.01; done; kill -INT $pid; wait $pid";
  const Result r = run_shell(dir_.path(), "sh -c '" + script + "'");
  // SIGINT is signal 2, and 128 + 2 = 130.
  EXPECT_EQ(r.status, 130) << r.err;
  const std::string said = read_file(err);
  EXPECT_NE(said.find("vardek: interrupted by SIGINT\n"), std::string::npos) << said;
}

// Under a low limit of open files the run admits only the processes whose
// whole descriptor tables fit, so none starves another; exec says why.
TEST_F(KernelCommand, EveryLiveProcessKeepsRoomForItsDescriptors) {
  std::filesystem::copy_file(program("hostile"), dir_.path() / "hostile");
  write_file(dir_.path() / "inside.txt", "x");
  // prlimit sets the soft and hard limits for this one command, so the test process keeps its own.
  const std::string command = "prlimit --nofile=800:800 " + std::string(VARDEK_COMMAND) +
                              " run --root " + dir_.path().string() + " " +
                              (dir_.path() / "hostile").string() + " fill-all 2>" +
                              (dir_.path() / "err").string();
  const int raw = std::system(command.c_str());
  // WEXITSTATUS means something only after a normal exit, so a death by signal has to end the test
  // here.
  ASSERT_TRUE(WIFEXITED(raw));
  const int status = WEXITSTATUS(raw);
  // Each child got all 128 (status < 100), and there was room for a few.
  EXPECT_GE(status, 2);
  // With 128 descriptors to a process, 800 / 128 = 6.25: six whole tables take 768 and a seventh
  // would need 896. The bounds leave some slack around that.
  EXPECT_LT(status, 8);
  EXPECT_NE(read_file(dir_.path() / "err").find("exec: the host's limit of open files"),
            std::string::npos)
      << read_file(dir_.path() / "err");
}

TEST_F(KernelCommand, StatusConventionsForItsOwnFailures) {
  write_file(dir_.path() / "text", "not a program");
  // The profile of process 1 goes to the given name with ".1" added, so a directory called
  // "taken.1" blocks --profile taken.
  std::filesystem::create_directory(dir_.path() / "taken.1");
  // Only a prefix of stderr is compared, so an entry may stop before a part that varies, such as
  // the address after "entry point 0x".
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of the one line on stderr
  };
  const std::string missing = (dir_.path() / "missing").string();
  const std::string text = (dir_.path() / "text").string();
  // Nobody writes into it: opening it must not wait for a writer.
  const std::string fifo = (dir_.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The statuses follow the custom of env and nohup: 125 for a mistake in using the command
  // itself, 126 for a file that is there but cannot be run, 127 for one that is missing. flame
  // runs no program and gives 1 for a profile it cannot read. Where a bad option precedes a valid
  // probe_, a run that went ahead would print "hello" and fail the check for empty stdout.
  const std::vector<Case> cases = {
      {{}, 125, "vardek: no command"},
      {{"frobnicate"}, 125, "vardek: unknown command 'frobnicate'"},
      {{"run"}, 125, "vardek: no program to run"},
      {{"run", "--bogus", probe_}, 125, "vardek: unknown option '--bogus'"},
      {{"run", "--root"}, 125, "vardek: --root needs a directory"},
      {{"run", "--root", missing, probe_}, 125, "vardek: --root: "},
      {{"run", "--timeout", "soon", probe_}, 125, "vardek: invalid --timeout 'soon'"},
      {{"run", "--timeout", "-1", probe_}, 125, "vardek: invalid --timeout '-1'"},
      {{"run", "--budget", "0", probe_}, 125, "vardek: invalid --budget '0'"},
      {{"run", "--memory", "12X", probe_}, 125, "vardek: invalid --memory '12X'"},
      {{"run", "--memory", "0", probe_}, 125, "vardek: invalid --memory '0'"},
      {{"run", "--memory", "99999999999G", probe_}, 125, "vardek: invalid --memory"},
      {{"run", "--max-processes", "0", probe_}, 125, "vardek: invalid --max-processes '0'"},
      {{"run", "--memory=64K", probe_}, 126, "vardek: " + probe_ + ": needs "},
      {{"run", fifo}, 126, "vardek: " + fifo + ": not a regular file"},
      {{"run", "/dev/zero"}, 126, "vardek: /dev/zero: not a regular file"},
      {{"run", missing}, 127, "vardek: " + missing + ": No such file or directory"},
      {{"run", text}, 126, "vardek: " + text + ": not an ELF file (bad magic)"},
      {{"run", dir_.path().string()},
       126,
       "vardek: " + dir_.path().string() + ": not a regular file"},
      {{"run", program("kernel_probe").string() + ".debug"},
       126,
       "vardek: " + program("kernel_probe").string() + ".debug: entry point 0x"},
      {{"run", "--trace=open,nope", probe_}, 125, "vardek: unknown system call 'nope' in --trace"},
      {{"run", "--trace=", probe_}, 125, "vardek: --trace= needs call names"},
      {{"run", "--trace=%file,%nope", probe_}, 125, "vardek: unknown class of calls '%nope'"},
      {{"run", "--trace=!%file,%desc,%process,%memory", probe_},
       125,
       "vardek: --trace= selects no call"},
      {{"run", "--trace-times=wall", probe_}, 125, "vardek: --trace-times= takes 'clock'"},
      {{"run", "--trace-strings", "-1", probe_}, 125, "vardek: --trace-strings needs a length"},
      // Nothing runs when the profile could not be written (the probe would say hello).
      {{"run", "--profile", (dir_.path() / "none" / "p").string(), probe_},
       125,
       "vardek: " + (dir_.path() / "none" / "p").string() +
           ".1: cannot be written (--profile): No such file or directory"},
      {{"run", "--profile", (dir_.path() / "taken").string(), probe_},
       125,
       "vardek: " + (dir_.path() / "taken").string() +
           ".1: cannot be written (--profile): Is a directory"},
      {{"run", "--timeline", (dir_.path() / "none" / "t.html").string(), probe_},
       125,
       "vardek: " + (dir_.path() / "none" / "t.html").string() +
           ": cannot be written (--timeline): No such file or directory"},
      {{"run", "--timeline"}, 125, "vardek: --timeline needs a file"},
      {{"run", "--trace-file"}, 125, "vardek: --trace-file needs a file"},
      {{"run", "--profile"}, 125, "vardek: --profile needs a file"},
      // The same message, with the reason, for each output file.
      {{"run", "--trace-file", dir_.path().string(), probe_},
       125,
       "vardek: " + dir_.path().string() + ": cannot be written (--trace-file): Is a directory"},
      {{"run", "--trace-file", (dir_.path() / "none" / "t").string(), probe_},
       125,
       "vardek: " + (dir_.path() / "none" / "t").string() +
           ": cannot be written (--trace-file): No such file or directory"},
      {{"prog"}, 125, "vardek: unknown command 'prog'"},
      {{probe_},
       125,
       "vardek: unknown command '" + probe_ + "'; to run the program: vardek run " + probe_ +
           " (try"},
      {{"run", "--trace=file", probe_},
       125,
       "vardek: unknown system call 'file' in --trace; the class of calls is '%file'"},
      {{"backtrace"}, 125, "vardek: backtrace: no program"},
      {{"backtrace", probe_, "=zz"}, 125, "vardek: backtrace: bad address '=zz'"},
      {{"backtrace", missing}, 127, "vardek: " + missing + ": No such file or directory"},
      {{"backtrace", text}, 126, "vardek: " + text + " is not an ELF file"},
      {{"flame"}, 125, "vardek: flame: no profile"},
      {{"flame", "-x", text}, 125, "vardek: flame: unknown option '-x'"},
      {{"flame", text, "-o"}, 125, "vardek: flame: -o needs a file"},
      // A profile that cannot be read, FIFOs included (never waited on).
      {{"flame", missing}, 1, "vardek: flame: " + missing + ": No such file or directory"},
      {{"flame", fifo}, 1, "vardek: flame: " + fifo + ": not a regular file"},
      {{"flame", dir_.path().string()}, 1, "vardek: flame: " + dir_.path().string() + ": not a"},
      {{"flame", text}, 1, "vardek: flame: " + text + ": line 1: not a profile"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    const Result r = vardek(c.args);
    EXPECT_EQ(r.status, c.status);
    // When stderr is shorter than expected, substr returns what there is, so the case fails with
    // the real text shown.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    // Exactly one newline: a refusal is a single line, with no usage text after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(KernelCommand, HelpAndVersion) {
  Result r = vardek({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: vardek run [--root DIR] [--trace[=CALLS]] [--trace-file FILE]", 0),
            0u);
  // The help is the same text whether asked of the command or of run.
  EXPECT_EQ(vardek({"run", "--help"}).out, r.out);
  r = vardek({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("vardek ", 0), 0u);
  // Keeps the blank and the newline: from "vardek N\n" it takes " N\n", which is why the expected
  // text below joins "backtrace (vardek)" to it without a space.
  const std::string version = r.out.substr(r.out.find(' '));

  // backtrace answers both by either name: its own text, the command's version.
  const std::string tool =
      (std::filesystem::path(VARDEK_COMMAND).parent_path() / "backtrace").string();
  // The separate backtrace program is looked for in the directory of the command, and both ways to
  // start it must give identical answers.
  for (const std::string &start : {command_line(VARDEK_COMMAND, {"backtrace"}), tool}) {
    SCOPED_TRACE(start);
    r = run_shell(dir_.path(), start + " --help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: vardek backtrace PROGRAM", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    r = run_shell(dir_.path(), start + " --version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "backtrace (vardek)" + version);
    EXPECT_EQ(r.err, "");
  }
}

TEST(KernelSyscallTable, HasOneRowPerCallNumberWithItsName) {
  // Listed in the order of the call numbers, because the loop compares row i of the table with
  // entry i here.
  const std::vector<std::pair<int, std::string_view>> expected = {
      {SYS_HALT, "halt"},   {SYS_EXIT, "exit"},         {SYS_EXEC, "exec"},
      {SYS_WAIT, "wait"},   {SYS_CREATE, "create"},     {SYS_REMOVE, "remove"},
      {SYS_OPEN, "open"},   {SYS_FILESIZE, "filesize"}, {SYS_READ, "read"},
      {SYS_WRITE, "write"}, {SYS_SEEK, "seek"},         {SYS_TELL, "tell"},
      {SYS_CLOSE, "close"}, {SYS_MMAP, "mmap"},         {SYS_MUNMAP, "munmap"},
      {SYS_CHDIR, "chdir"}, {SYS_MKDIR, "mkdir"},       {SYS_READDIR, "readdir"},
      {SYS_ISDIR, "isdir"}, {SYS_INUMBER, "inumber"}};
  const auto table = syscall_table();
  ASSERT_EQ(table.size(), expected.size());
  // One row more than the highest number means that no number lacks a row. Code that indexes the
  // table by call number, as the arity checks below do, depends on this.
  ASSERT_EQ(table.size(), size_t{SYS_INUMBER} + 1);
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(expected[i].second);
    EXPECT_EQ(table[i].number, static_cast<uint32_t>(expected[i].first));
    EXPECT_EQ(table[i].name, expected[i].second);
    EXPECT_NE(table[i].handler, nullptr);
  }
  // Arities as the wrappers push them.
  EXPECT_EQ(table[SYS_HALT].arity, 0u);
  EXPECT_EQ(table[SYS_CREATE].arity, 2u);
  EXPECT_EQ(table[SYS_READ].arity, 3u);
  EXPECT_EQ(table[SYS_WRITE].arity, 3u);
  EXPECT_EQ(table[SYS_READDIR].arity, 2u);

  // The classes --trace=%CLASS names, as strace groups calls.
  const std::vector<std::pair<std::string_view, std::string>> classes = {
      {"file", "create remove open chdir mkdir"},
      {"desc", "filesize read write seek tell close mmap readdir isdir inumber"},
      {"process", "halt exit exec wait"},
      {"memory", "mmap munmap"}};
  // The count and the order of the classes are both fixed here, since the loop pairs them by
  // index.
  ASSERT_EQ(call_classes().size(), classes.size());
  for (size_t i = 0; i < classes.size(); ++i) {
    SCOPED_TRACE(classes[i].first);
    EXPECT_EQ(call_classes()[i].name, classes[i].first);
    std::string names;
    for (const Syscall &call : table) {
      // Classes are bits in a mask, so a call can belong to several: mmap is in both "desc" and
      // "memory". The names are gathered in table order, which is the order the expected strings
      // must use.
      if ((call.classes & call_classes()[i].bit) != 0)
        names += (names.empty() ? "" : " ") + std::string(call.name);
    }
    EXPECT_EQ(names, classes[i].second);
  }
}

TEST(KernelTrace, DecodesArgumentsFromTheirKinds) {
  ScratchDir dir;
  KernelOptions options;
  options.root = std::make_shared<const Root>(dir.path());
  // No guest code runs in this test. The kernel is here to load a process whose memory trace_line
  // can read strings from.
  Kernel kernel(options, {});
  const int32_t pid = kernel.load("probe", file_bytes(program("kernel_probe")), 0);
  Process &p = kernel.process(pid);
  const uint32_t at = 0xbff10000;  // inside the stack
  auto put = [&](uint32_t address, std::string_view s) {
    p.memory->write_any(address, std::span(reinterpret_cast<const uint8_t *>(s.data()), s.size()));
  };
  // The length is given so that exactly these six bytes are written: a, quote, b, backslash,
  // newline and the byte 1.
  put(at, std::string("a\"b\\\n\x01", 6));
  // Forty characters exceed the 32 that a trace line shows by default, so this string tests the
  // cut.
  put(at + 0x100, std::string(40, 'x') + '\0');
  // The explicit 5 keeps the terminating zero, which the constructor would otherwise drop.
  put(at + 0x200, std::string("name\0", 5));
  // Arguments left out of the braces become 0, and the table's arity decides how many are printed.
  // An empty answer leaves off the " = " part.
  auto line = [&](int number, std::array<uint32_t, 3> args, std::optional<int32_t> answer) {
    return trace_line(syscall_table()[number], args, answer, *p.memory);
  };
  EXPECT_EQ(line(SYS_WRITE, {1, at, 6}, 6), "write(1, \"a\\\"b\\\\\\n\\x01\", 6) = 6");
  // The size is printed unsigned, while the same bits given to exit below come out as -1: the kind
  // of each argument decides its form. The dots stand outside the quotes, so they cannot be taken
  // for part of the string.
  EXPECT_EQ(line(SYS_CREATE, {at + 0x100, 0xffffffff}, 0),
            "create(\"" + std::string(32, 'x') + "\"..., 4294967295) = 0");
  EXPECT_EQ(line(SYS_WRITE, {1, at + 0x100, 40}, 40),
            "write(1, \"" + std::string(32, 'x') + "\"..., 40) = 40");
  EXPECT_EQ(line(SYS_OPEN, {0}, -1), "open(0x00000000) = -1");  // unreadable: the address
  // After a read the answer bounds the text, not the size asked for: 2 of 100 bytes were filled,
  // so only a and the quote are shown. A failed read filled nothing, so the next line prints the
  // address.
  EXPECT_EQ(line(SYS_READ, {3, at, 100}, 2), "read(3, \"a\\\"\", 100) = 2");
  EXPECT_EQ(line(SYS_READ, {3, at, 100}, -1), "read(3, 0xbff10000, 100) = -1");
  EXPECT_EQ(line(SYS_READDIR, {2, at + 0x200}, 1), "readdir(2, \"name\") = 1");
  // With the answer 0 no name was delivered, so the buffer is not decoded even though a readable
  // string lies there.
  EXPECT_EQ(line(SYS_READDIR, {2, at + 0x200}, 0), "readdir(2, 0xbff10200) = 0");
  EXPECT_EQ(line(SYS_MMAP, {-2u, 0x50000000}, -1), "mmap(-2, 0x50000000) = -1");
  EXPECT_EQ(line(SYS_SEEK, {2, 7}, std::nullopt), "seek(2, 7)");
  EXPECT_EQ(line(SYS_EXIT, {0xffffffff}, std::nullopt), "exit(-1)");
  EXPECT_EQ(line(SYS_HALT, {}, std::nullopt), "halt()");

  // Shorter strings and descriptors with their paths (strace's -s and -y).
  const TraceStyle style{.string_limit = 4, .paths = {"/notes \"1\".txt", "", ""}};
  auto styled = [&](int number, std::array<uint32_t, 3> args, std::optional<int32_t> answer) {
    return trace_line(syscall_table()[number], args, answer, *p.memory, style);
  };
  // Quotes inside a path are escaped like those in strings. The string is cut to four characters
  // while the count stays at the real 40.
  EXPECT_EQ(styled(SYS_WRITE, {3, at + 0x100, 40}, 40),
            "write(3</notes \\\"1\\\".txt>, \"xxxx\"..., 40) = 40");
  // "name" has exactly four characters, which is within the limit, so no dots follow. create takes
  // no descriptor, so the path in the style goes unused.
  EXPECT_EQ(styled(SYS_CREATE, {at + 0x200, 1}, 1), "create(\"name\", 1) = 1");
  EXPECT_EQ(styled(SYS_CLOSE, {3}, std::nullopt), "close(3</notes \\\"1\\\".txt>)");
  // A limit of 0 still prints the quotes, and the dots show that there was text.
  EXPECT_EQ(trace_line(syscall_table()[SYS_CREATE], {at + 0x200, 1}, 1, *p.memory,
                       TraceStyle{.string_limit = 0, .paths = {}}),
            "create(\"\"..., 1) = 1");
}

TEST(KernelTrace, PrintsEachTrapWhenAnsweredWithItsPidOnceThereAreTwoProcesses) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.path() / "bin");
  // Process 1 is loaded from bytes in memory, but its exec looks the program up under the root, so
  // a copy has to be there.
  std::filesystem::copy_file(program("kernel_probe"), dir.path() / "bin" / "probe");
  KernelOptions options;
  options.root = std::make_shared<const Root>(dir.path());
  options.trace = true;
  std::vector<std::string> lines;
  KernelIo io;
  // The callback gets a view, so each line is copied. It refers to lines, which is declared before
  // the kernel and so outlives it.
  io.message = [&](std::string_view line) { lines.emplace_back(line); };
  Kernel kernel(options, io);
  const int32_t pid = kernel.load("probe", file_bytes(program("kernel_probe")), 0);
  Process &p = kernel.process(pid);
  const uint32_t command = 0xbff10000;
  const std::string text = "bin/probe x";
  // "bin/probe x" is 11 characters; the twelfth byte is the zero that ends it for the guest.
  p.memory->write_any(command, std::span(reinterpret_cast<const uint8_t *>(text.c_str()), 12));
  // Entering the probe at trap1 with a call number and one word lets the test make process 1 issue
  // any call with one argument.
  const uint32_t trap1 = p.image.symbols.at("trap1");
  kernel.prepare_call(pid, trap1, std::vector<uint32_t>{SYS_EXEC, command}, {});
  kernel.run(pid);
  // Process 2 does not run until this wait blocks, so its lines fall between the "..." line and
  // the completed one. Its two words, "bin/probe" and "x", make it exit with 2, which is what wait
  // answers.
  kernel.prepare_call(pid, trap1, std::vector<uint32_t>{SYS_WAIT, 2}, {});
  kernel.run(pid);
  // The exec's line comes after its answer, when process 2 exists.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[pid 1] exec(\"bin/probe x\") = 2", "[pid 1] wait(2) ...",
                                      "[pid 2] write(1, \"hello\\n\", 6) = 6", "[pid 2] exit(2)",
                                      "[pid 1] wait(2) = 2"}));
}

// An ended process is forgotten once its parent has collected its status or
// has ended itself, so a long run's table does not grow.
TEST(KernelProcessTable, EndedProcessesAreForgottenOnceCollected) {
  ScratchDir dir;
  std::filesystem::copy_file(program("kernel_probe"), dir.path() / "probe");
  KernelOptions options;
  options.root = std::make_shared<const Root>(dir.path());
  Kernel kernel(options, {});
  const int32_t pid = kernel.load("probe", file_bytes(program("kernel_probe")), 0);
  // This reference is used until the end of the test, while other processes are added and
  // forgotten, so it relies on the entry of process 1 staying in place.
  Process &p = kernel.process(pid);
  const uint32_t command = 0xbff10000;
  p.memory->write_any(command, std::span(reinterpret_cast<const uint8_t *>("probe"), 6));
  const uint32_t trap1 = p.image.symbols.at("trap1");
  // Issues one call as process 1 and returns its answer from eax, where the guest would find it.
  // The signed cast makes a failure read as -1.
  auto call = [&](uint32_t number, uint32_t word) {
    kernel.prepare_call(pid, trap1, std::vector<uint32_t>{number, word}, {});
    kernel.run(pid);
    return static_cast<int32_t>(p.engine->reg(UC_X86_REG_EAX));
  };
  // Pids are not used again: each child gets the next number although the one before it is already
  // forgotten. The first wait collects the status, 1 for a probe without arguments, and the second
  // finds nothing to collect.
  for (int32_t child = 2; child < 6; ++child) {
    ASSERT_EQ(call(SYS_EXEC, command), child);
    EXPECT_EQ(call(SYS_WAIT, uint32_t(child)), 1);
    EXPECT_FALSE(kernel.has_process(child));
    EXPECT_EQ(call(SYS_WAIT, uint32_t(child)), -1);
  }
  // Five processes came before this one, and the pid is still 6 with four of them gone from the
  // table.
  ASSERT_EQ(call(SYS_EXEC, command), 6);
  kernel.run();  // not collected: the parent may still ask
  EXPECT_TRUE(kernel.has_process(6));
}

}  // namespace
}  // namespace vardek::testing
