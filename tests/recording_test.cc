// SPDX-License-Identifier: GPL-2.0-or-later
// `vardek run --record` and `vardek replay` as commands: a run replayed in
// an empty directory with its root gone, each way a run ends, a run killed
// with SIGKILL, and recordings damaged, cut short, foreign or absurd, all
// refused with a message that says what and where.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "kernel_test_support.h"
#include "record/format.h"
#include "record/reader.h"
#include "record/writer.h"

namespace vardek::testing {
namespace {

namespace fs = std::filesystem;
using Result = CommandResult;

class Recordings : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(elsewhere_);
    write_file(root_ / "notes.txt", "Notes kept beside the tests.\n");
    fs::copy_file(program("record_journey"), root_ / "journey");
  }

  Result vardek(const std::vector<std::string> &args, const std::string &input = "") {
    return run_shell(dir_.path(), command_line(VARDEK_COMMAND, args), input);
  }
  // `vardek replay ARGS` started in an empty directory, after the root is gone.
  Result replay(const std::vector<std::string> &args) {
    fs::remove_all(root_);
    return run_shell(dir_.path(),
                     "cd " + elsewhere_.string() + " && " + command_line(VARDEK_COMMAND, args));
  }
  std::string journey() const { return (root_ / "journey").string(); }

  ScratchDir dir_;
  const fs::path root_ = dir_.path() / "root";
  const fs::path elsewhere_ = dir_.path() / "elsewhere";
  const std::string recording_ = (dir_.path() / "run.rec").string();
};

// File reads, console input, a child that lists the directory, maps a file
// and writes one: the replay shows the same, byte for byte, anywhere.
TEST_F(Recordings, ReplayElsewhereShowsTheRunByteForByte) {
  const Result run = vardek({"run", "--root", root_.string(), "--record", recording_, "--trace",
                             "--trace-fds", "--trace-strings", "64", journey()},
                            "hello there\n");
  ASSERT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.out.find("input: hello there\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("entry notes.txt\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("mapped Notes\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ended with 7\n"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("read(2</notes.txt>, \"Notes kept"), std::string::npos) << run.err;

  const Result again =
      replay({"replay", "--trace", "--trace-fds", "--trace-strings", "64", recording_});
  EXPECT_EQ(again.status, run.status);
  EXPECT_EQ(again.out, run.out);
  EXPECT_EQ(again.err, run.err);
  // Nothing written on the host: the guest's files are not made again.
  EXPECT_TRUE(fs::is_empty(elsewhere_));
  EXPECT_FALSE(fs::exists(root_));

  // The observing options of a replay need not be the run's.
  const Result quiet = replay({"replay", recording_});
  EXPECT_EQ(quiet.status, 3);
  EXPECT_EQ(quiet.out, run.out);
  EXPECT_EQ(quiet.err, "");

  // gdb on a program no process of the replay runs: as without gdb, and said.
  const Result unserved = replay({"replay", "--gdb", "0", "--gdb-exec", "absent", recording_});
  EXPECT_EQ(unserved.status, 3);
  EXPECT_EQ(unserved.out, run.out);
  EXPECT_EQ(unserved.err, "vardek: no process ran absent, so gdb was never served\n");
}

// Each way a run ends replays at the same instruction with the same lines
// (the call stack names the instruction) and the same status.
TEST_F(Recordings, EachEndingReplaysAtTheSameInstruction) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string mode;
    int status;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"exit", {}, "", 3, ""},
      {"fault", {}, "fault", 255, "page fault writing 0x00000010 at eip"},
      {"budget", {"--budget", "3000000"}, "spin", 255, "instruction budget exhausted at eip"},
      {"deadline", {"--timeout", "0.3"}, "spin", 124, "vardek: stopped after"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"run", "--root", root_.string(), "--record", recording_};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(journey());
    if (!c.mode.empty()) args.push_back(c.mode);
    const Result run = vardek(args, "input\n");
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    if (c.status == 255 || c.status == 124) {
      EXPECT_NE(run.err.find("Call stack: ="), std::string::npos) << run.err;
    }
    const Result again = replay({"replay", recording_});
    EXPECT_EQ(again.status, run.status) << again.err;
    EXPECT_EQ(again.out, run.out);
    EXPECT_EQ(again.err, run.err);
    SetUp();
  }
}

// A replay's call stacks are named and its profiles written as the run's,
// from the program's host file (here outside the root, so still there).
TEST_F(Recordings, SymbolsAndProfilesOfAReplayAreTheRuns) {
  const std::string program = vardek::testing::program("record_journey").string();
  const std::string profile = (dir_.path() / "run.prof").string();
  const Result run = vardek({"run", "--root", root_.string(), "--record", recording_, "--symbolize",
                             "--profile", profile, program, "fault"});
  ASSERT_EQ(run.status, 255) << run.err;
  EXPECT_NE(run.err.find("#0 0x"), std::string::npos) << run.err;
  const std::string replayed = (dir_.path() / "replay.prof").string();
  const Result again = replay({"replay", "--symbolize", "--profile", replayed, recording_});
  EXPECT_EQ(again.status, 255);
  EXPECT_EQ(again.err, run.err);
  EXPECT_EQ(read_file(replayed + ".1"), read_file(profile + ".1"));
}

// A signal ends the run after its read of standard input, wherever the
// spin is by then; the replay ends at that instruction too.
TEST_F(Recordings, ASignalsEndReplaysWhereItStruck) {
  const std::string trace = (dir_.path() / "trace").string();
  const std::string script = std::string(VARDEK_COMMAND) + " run --root " + root_.string() +
                             " --record " + recording_ + " --trace-file " + trace + " " +
                             journey() + " read-spin <" + (dir_.path() / "in").string() +
                             " & pid=$!; until grep -q \"read(0\" " + trace +
                             " 2>/dev/null; do sleep 0.01; done; sleep 0.1; kill -TERM $pid; "
                             "wait $pid";
  const Result run = run_shell(dir_.path(), "sh -c '" + script + "'", "some input\n");
  ASSERT_EQ(run.status, 143) << run.err;
  EXPECT_EQ(run.out, "read 11\n");
  const Result again = replay({"replay", recording_});
  EXPECT_EQ(again.status, 143);
  EXPECT_EQ(again.out, run.out);
  EXPECT_EQ(again.err, "vardek: interrupted by SIGTERM\n");
}

// A run killed outright leaves its recording up to its last complete call:
// the replay goes that far, then says the recording ends there.
TEST_F(Recordings, ARunKilledLeavesItsCallsUpToTheLast) {
  const std::string trace = (dir_.path() / "trace").string();
  const std::string fifo = (dir_.path() / "fifo").string();
  // Standard input a FIFO that this shell holds open and never writes.
  const std::string script =
      "mkfifo " + fifo + "; " + std::string(VARDEK_COMMAND) + " run --root " + root_.string() +
      " --record " + recording_ + " --trace-file " + trace + " " + journey() + " <" + fifo +
      " & pid=$!; exec 3>" + fifo + "; until grep -q \"read(0\" " + trace +
      " 2>/dev/null; do sleep 0.01; done; kill -KILL $pid; wait $pid; " + "exec 3>&-; exit 0";
  ASSERT_EQ(run_shell(dir_.path(), "sh -c '" + script + "'").status, 0);
  const Result again = replay({"replay", "--trace", recording_});
  EXPECT_EQ(again.status, 126);
  EXPECT_EQ(again.out, "notes: 29 bytes\n");
  EXPECT_NE(again.err.find("close(2)\n"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("vardek: recording " + recording_ +
                           ": the replay went a different way in process 1 (journey)"),
            std::string::npos)
      << again.err;
  EXPECT_NE(again.err.find("the recording ends inside read(0, "), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("the run did not finish"), std::string::npos) << again.err;
}

// The writer stopped after every step it takes (putting each deflated
// block in its place, and ending the file), as a kill there would leave
// the file: each such file replays every call that was whole by then, and
// says that the run did not finish; the last is the whole run.
TEST_F(Recordings, AKillAtAnyStepOfTheWriterLeavesEveryWholeCall) {
  std::string big;
  uint32_t seed = 1;
  for (int i = 0; i < 900 * 1024; ++i) {
    seed = seed * 1103515245 + 12345;
    big.push_back(static_cast<char>(i % 3 == 0 ? seed >> 24 : 'a' + i % 7));
  }
  write_file(root_ / "big.bin", big);
  const Result run =
      vardek({"run", "--root", root_.string(), "--record", recording_, journey(), "read-big"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string whole = read_file(recording_);

  // The run's events written again, by a writer that stops after each step.
  struct Snapshot {
    std::string step;
    std::string bytes;
    size_t reads = 0;  // whole reads of big.bin by then
  };
  std::vector<Snapshot> snapshots;
  record::Reader events(recording_);
  const std::string again_path = (dir_.path() / "again.rec").string();
  std::optional<record::Start> start;
  std::vector<uint8_t> first_program;
  std::optional<record::Writer> writer;
  size_t reads = 0;
  auto hook = [&](std::string_view step) {
    snapshots.push_back({std::string(step), read_file(again_path), reads});
  };
  while (std::optional<record::Event> event = events.next()) {
    if (auto *s = std::get_if<record::Start>(&*event)) {
      start = *s;
    } else if (auto *piece = std::get_if<record::ProgramPiece>(&*event)) {
      ASSERT_EQ(piece->index, 0);  // read-big runs no other program
      first_program.insert(first_program.end(), piece->bytes.begin(), piece->bytes.end());
      if (first_program.size() == piece->total && !writer) {
        ASSERT_TRUE(start);
        writer.emplace(again_path, *start, first_program, hook);
      }
    } else if (auto *finish = std::get_if<record::Finish>(&*event)) {
      ASSERT_TRUE(writer);
      ASSERT_TRUE(writer->finish(finish->status, finish->line)) << writer->failure();
    } else {
      ASSERT_TRUE(writer);
      std::visit(
          [&](const auto &e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, run_event::TrapBegin>) writer->trap_begin(e);
            if constexpr (std::is_same_v<E, run_event::Write>) writer->write(e.address, e.bytes);
            if constexpr (std::is_same_v<E, run_event::Message>) writer->message(e.text);
            if constexpr (std::is_same_v<E, run_event::Map>) writer->map(e.address, e.size);
            if constexpr (std::is_same_v<E, run_event::TrapEnd>) {
              writer->trap_end(e);
              // Each read of big.bin fills the chunk (it is 225 chunks long).
              if (e.how == Answered::Value && e.value == 4096) ++reads;
            }
            if constexpr (std::is_same_v<E, run_event::End>) writer->end(e);
            if constexpr (std::is_same_v<E, run_event::Stop>) writer->stop(e);
          },
          std::get<RunEvent>(*event));
    }
  }
  EXPECT_EQ(read_file(again_path), whole);
  // The constructor's step, five for each of the four blocks, three to end.
  ASSERT_EQ(snapshots.size(), 1 + 4 * 5 + 3);

  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = run.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(run.out.substr(at, nl + 1 - at));
  }
  const fs::path killed = dir_.path() / "killed.rec";
  for (size_t k = 0; k < snapshots.size(); ++k) {
    const Snapshot &snap = snapshots[k];
    SCOPED_TRACE("after step " + std::to_string(k) + ", " + snap.step);
    write_file(killed, snap.bytes);
    const Result r =
        run_shell(dir_.path(), command_line(VARDEK_COMMAND, {"replay", killed.string()}));
    if (k + 1 == snapshots.size()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, run.out);
      continue;
    }
    EXPECT_EQ(r.status, 126) << r.err;
    if (k == 0) {
      EXPECT_NE(r.err.find("not a recording of vardek"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_NE(r.err.find("the run did not finish"), std::string::npos) << r.err;
    // Every read that was whole, and the one after it up to its trap.
    std::string shown;
    for (size_t i = 0; i < snap.reads && i < lines.size(); ++i) shown += lines[i];
    EXPECT_EQ(r.out, shown) << r.err;
  }
}

// Where a recording's parts begin: the header, then each block.
std::vector<size_t> part_starts(const std::string &bytes) {
  std::vector<size_t> starts = {0, record::kHeaderBytes};
  for (size_t at = record::kHeaderBytes; at + record::kBlockHeaderBytes <= bytes.size();) {
    uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) stored |= uint32_t(uint8_t(bytes[at + 8 + i])) << (8 * i);
    // A finished run's open block is empty, closed by one frame.
    if (stored == record::kOpenSize) stored = record::kFrameHeaderBytes;
    at += record::kBlockHeaderBytes + stored;
    starts.push_back(at);
  }
  return starts;
}

std::string as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// A recording whose only block holds one event of EVENT's bytes: its
// checksums all right, its content whatever EVENT says.
std::string recording_of(std::span<const uint8_t> event) {
  std::vector<uint8_t> events;
  record::put_varint(event.size(), events);
  events.insert(events.end(), event.begin(), event.end());
  return as_text(record::header_bytes()) + as_text(record::deflated_block(0, events));
}

TEST_F(Recordings, DamagedCutShortForeignAndAbsurdFilesAreRefused) {
  ASSERT_EQ(
      vardek({"run", "--root", root_.string(), "--record", recording_, journey()}, "x\n").status,
      3);
  const std::string whole = read_file(recording_);
  const std::vector<size_t> starts = part_starts(whole);
  ASSERT_EQ(starts.back(), whole.size());
  ASSERT_GE(starts.size(), 4u);  // header, blocks, the end block

  struct Case {
    std::string name;
    std::string bytes;
    std::string said;  // in the message after "vardek: recording FILE: "
  };
  std::vector<Case> cases;
  auto flipped = [&](size_t at) {
    std::string b = whole;
    b[at] = static_cast<char>(b[at] ^ 0x20);
    return b;
  };
  cases.push_back({"magic flipped", flipped(1), "not a recording of vardek"});
  cases.push_back({"version flipped", flipped(8), "checksum is wrong"});
  cases.push_back({"header checksum flipped", flipped(17), "the header's checksum is wrong"});
  cases.push_back({"header's zeros flipped", flipped(21), "the header's bytes 20-23 are not zero"});
  cases.push_back({"detour flipped", flipped(record::kDetourAt + 1), "the detour to byte 8192"});
  for (size_t k = 1; k + 1 < starts.size(); ++k) {
    const std::string part = "part " + std::to_string(k);
    cases.push_back({part + ": magic flipped", flipped(starts[k]), "has no block magic"});
    cases.push_back({part + ": sequence flipped", flipped(starts[k] + 4), "wrong checksum"});
    cases.push_back({part + ": size flipped", flipped(starts[k] + 9), "wrong checksum"});
    cases.push_back({part + ": payload flipped",
                     flipped((starts[k] + record::kBlockHeaderBytes + starts[k + 1]) / 2),
                     "checksum is wrong"});
  }
  for (size_t k = 0; k < starts.size() - 1; ++k) {
    for (size_t at : {starts[k], starts[k] + 5, starts[k + 1] - 1}) {
      cases.push_back({"cut at " + std::to_string(at), whole.substr(0, at), ""});
    }
  }
  cases.push_back({"trailing bytes", whole + "x", "1 bytes follow the end block"});
  cases.push_back({"wrong version",
                   as_text(record::header_bytes(record::kFormatVersion + 1)) + whole.substr(32),
                   "format version 3, this vardek reads version 2"});
  cases.push_back({"not a recording", "#!/bin/sh\necho hello\n", "not a recording of vardek"});
  // Checksums all right, counts absurd.
  const std::vector<uint8_t> huge_argc = {
      uint8_t(record::Type::Start), 1, 1, 1, 0xff, 0xff, 0xff, 0xff, 0x0f};
  cases.push_back({"a huge count of arguments", recording_of(huge_argc),
                   "the count of arguments 4294967295 is out of bounds"});
  const std::vector<uint8_t> huge_piece = {
      uint8_t(record::Type::Program), 0, 0x80, 0x80, 0x80, 0x80, 0x01, 0, 0};
  cases.push_back({"a huge program", recording_of(huge_piece), "a program's size"});
  std::vector<uint8_t> huge_length;
  record::put_varint(uint64_t{1} << 40, huge_length);
  std::string lying_block = as_text(record::header_bytes());
  {
    std::vector<uint8_t> events = huge_length;
    events.push_back(uint8_t(record::Type::Start));
    lying_block += as_text(record::deflated_block(0, events));
  }
  cases.push_back({"a huge event length", lying_block, "length out of bounds"});
  const auto swapped = record::block_header(record::kDeflatedBlock, 7, 10, 10, 0);
  cases.push_back(
      {"a block out of order", whole.substr(0, 32) + as_text(swapped), "block 0 is numbered 7"});

  const fs::path bad = dir_.path() / "bad.rec";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(bad, c.bytes);
    const Result r = run_shell(dir_.path(), command_line(VARDEK_COMMAND, {"replay", bad.string()}));
    EXPECT_EQ(r.status, 126) << r.err;
    const std::string head = "vardek: recording " + bad.string() + ": ";
    EXPECT_NE(r.err.find(head), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.said, head.size()), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace
}  // namespace vardek::testing
