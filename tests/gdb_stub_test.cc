// SPDX-License-Identifier: GPL-2.0-or-later
// The gdb stub's protocol against a fake target: packets in, replies out.
#include "debugger/gdb_stub.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "debugger/gdb_socket.h"

namespace vardek::gdb {
namespace {

// The whole fake process is the range 0x08048000 up to but not including 0x08048100. Many expected
// replies in the tables below are worked out from these two numbers.
constexpr uint32_t kBase = 0x08048000;
constexpr uint32_t kSize = 0x100;

// A process of one small readable and writable region.
class FakeTarget : public DebugTarget {
 public:
  FakeTarget() : memory(kSize) {
    // Register i holds its own number in every hex digit, so register 3 is 0x33333333 and a
    // register sent in the wrong place shows at once in the g reply. Eip, number 8, is then
    // overwritten with kBase so that execution starts inside the region.
    for (int i = 0; i < kRegisterCount; ++i) regs[i] = 0x11111111u * static_cast<uint32_t>(i);
    regs[static_cast<int>(Reg::Eip)] = kBase;
    // Each byte equals its offset, so a read at 0x080480fe must give fe ff.
    for (uint32_t i = 0; i < kSize; ++i) memory[i] = static_cast<uint8_t>(i);
  }

  RegisterFile registers() override { return regs; }
  bool set_register(Reg reg, uint32_t value) override {
    // Registers are compared by their number: Cs (10) and all after it are refused, even when the
    // value would not change.
    if (reg >= Reg::Cs) return false;  // segments are fixed
    regs[static_cast<int>(reg)] = value;
    return true;
  }
  bool read_memory(uint32_t address, std::span<uint8_t> into) override {
    // A read is all or nothing here. The shortened answer to a read that crosses the end therefore
    // has to come from the session, not from this target.
    if (!inside(address, into.size())) return false;
    std::copy_n(memory.begin() + (address - kBase), into.size(), into.begin());
    return true;
  }
  bool write_memory(uint32_t address, std::span<const uint8_t> from) override {
    // The range is checked before the first byte is copied, so a refused write changes nothing.
    if (!inside(address, from.size())) return false;
    std::copy(from.begin(), from.end(), memory.begin() + (address - kBase));
    return true;
  }
  bool insert_breakpoint(uint32_t address) override {
    if (!inside(address, 1)) return false;
    // Duplicates are kept, while remove_breakpoint erases every copy of the address. A session
    // holding a software and a hardware breakpoint at one address must therefore not remove it
    // here until both are gone.
    breakpoints.push_back(address);
    return true;
  }
  void remove_breakpoint(uint32_t address) override { std::erase(breakpoints, address); }
  bool insert_watchpoint(WatchKind kind, uint32_t address, uint32_t length) override {
    if (!inside(address, length)) return false;
    watchpoints.push_back({kind, address, length});
    return true;
  }
  void remove_watchpoint(WatchKind kind, uint32_t address, uint32_t length) override {
    // Takes out just the first equal entry, unlike remove_breakpoint: a watchpoint inserted twice
    // needs two removals. Removing one that is not there does nothing.
    auto it = std::find(watchpoints.begin(), watchpoints.end(), Watched{kind, address, length});
    if (it != watchpoints.end()) watchpoints.erase(it);
  }
  // Decides the stop in a fixed order: a step wins over everything, then the wait for an
  // interrupt, then the oldest breakpoint, then next_stop. Tests that set next_stop need a
  // continue with no breakpoint left, or it is not reached.
  StopReason resume(bool step, const std::function<bool()> &interrupted) override {
    // Recorded before any outcome is chosen, so the list shows every resume that got through to
    // the target, in order.
    steps.push_back(step);
    if (step) {
      // Every instruction counts as one byte long, which makes the expected Eip after some steps
      // simple addition.
      regs[static_cast<int>(Reg::Eip)] += 1;
      return {StopReason::Kind::Step, kSigTrap};
    }
    if (run_until_interrupted) {
      // A busy loop whose only way out is the callback, so the channel behind it must in the end
      // deliver an interrupt or report the peer gone.
      while (!interrupted()) {
      }
      return {StopReason::Kind::Signal, kSigInt};
    }
    if (!breakpoints.empty()) {
      regs[static_cast<int>(Reg::Eip)] = breakpoints.front();
      return {StopReason::Kind::Breakpoint, kSigTrap};
    }
    return next_stop;
  }
  void kill() override { killed = true; }
  void detach() override {
    detached = true;
    breakpoints.clear();
  }

  bool inside(uint32_t address, std::size_t size) const {
    // The sum is made in 64 bits because it could wrap in 32: address 0xffffffff with size 2 would
    // become 1 and pass, but here it is 0x100000001 and fails. A size of 0 is accepted, even right
    // at the end of the region.
    return address >= kBase && uint64_t{address} + size <= uint64_t{kBase} + kSize;
  }

  RegisterFile regs{};
  std::vector<uint8_t> memory;
  std::vector<uint32_t> breakpoints;
  struct Watched {
    WatchKind kind;
    uint32_t address, length;
    bool operator==(const Watched &) const = default;
  };
  std::vector<Watched> watchpoints;
  std::vector<bool> steps;
  // Exit with status 0 unless a test sets something else; a session reports that as W00.
  StopReason next_stop{StopReason::Kind::Exited, 0};
  bool run_until_interrupted = false;
  bool killed = false;
  bool detached = false;
};

// Hands out its chunks one per receive (a timed poll with nothing left gets
// 0), then reports the peer gone.
class FakeChannel : public Channel {
 public:
  explicit FakeChannel(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}

  // Three results must be kept apart: a count of bytes, 0 for a timed poll that found nothing, and
  // nullopt for a peer that is gone. While chunks remain the timeout plays no part.
  std::optional<std::size_t> receive(std::span<uint8_t> into, int timeout_ms) override {
    if (next_ == chunks_.size()) {
      // A negative timeout means waiting without limit, which could never end once the chunks are
      // used up, so it reports the hang-up instead. With hang_up_when_polled set, a timed poll
      // does so too.
      if (timeout_ms >= 0 && !hang_up_when_polled) return 0;
      return std::nullopt;
    }
    std::string &chunk = chunks_[next_];
    std::size_t n = std::min(chunk.size(), into.size());
    std::copy_n(chunk.begin(), n, into.begin());
    // What did not fit stays at the front of the chunk for the next call; the next chunk's turn
    // comes when this one is empty.
    chunk.erase(0, n);
    if (chunk.empty()) ++next_;
    return n;
  }
  bool send(std::string_view bytes) override {
    sent += bytes;
    return true;
  }

  std::string sent;
  bool hang_up_when_polled = false;

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

// Feeds a fresh decoder one byte at a time and keeps only the bytes that completed something, so
// noise and half a packet leave no trace in the result.
std::vector<PacketDecoder::Event> decode(std::string_view bytes) {
  PacketDecoder decoder;
  std::vector<PacketDecoder::Event> events;
  for (char c : bytes) {
    if (auto e = decoder.feed(static_cast<uint8_t>(c))) events.push_back(std::move(*e));
  }
  return events;
}

using Kind = PacketDecoder::Event::Kind;

TEST(GdbFraming, DecodesPacketsAcksAndErrors) {
  struct Case {
    std::string bytes;
    std::vector<Kind> kinds;
    std::string last_payload;
  };
  // The checksum is the sum of the bytes between '$' and '#', modulo 256, as sent and before runs
  // are expanded: for "0* " it is 0x30 + 0x2a + 0x20 = 0x7a. The character after '*' is the repeat
  // count plus 29, so a space (32) means three more.
  const Case cases[] = {
      {"$g#67", {Kind::Packet}, "g"},
      {"$g#68", {Kind::BadChecksum}, ""},
      {"$g#6z", {Kind::BadChecksum}, ""},
      {"$g#zz+", {Kind::BadChecksum, Kind::Ack}, ""},  // both digits consumed
      {"+-\x03", {Kind::Ack, Kind::Nak, Kind::Interrupt}, ""},
      {"noise$?#3f", {Kind::Packet}, "?"},
      {"$m1,$?#3f", {Kind::Packet}, "?"},  // a restart drops the cut packet
      {"$#00", {Kind::Packet}, ""},
      {"$0* #7a", {Kind::Packet}, "0000"},  // '0' and three more
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes);
    auto events = decode(c.bytes);
    ASSERT_EQ(events.size(), c.kinds.size());
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].kind, c.kinds[i]);
    // The payload is compared only when the last event is a packet; in the other rows the empty
    // string is a filler. The size check above guarantees that there is a last event, since each
    // row names at least one kind.
    if (events.back().kind == Kind::Packet) {
      EXPECT_EQ(events.back().payload, c.last_payload);
    }
  }
}

TEST(GdbFraming, OverlongPacketIsFlaggedNotStored) {
  std::string payload(kPacketSize + 10, 'a');
  uint8_t sum = 0;
  // The checksum is right for the full text, so the decoder has to go on summing bytes it no
  // longer stores; otherwise this would come out as BadChecksum.
  for (char c : payload) sum = static_cast<uint8_t>(sum + c);
  char check[3];
  snprintf(check, sizeof check, "%02x", sum);
  auto events = decode("$" + payload + "#" + check);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::Packet);
  EXPECT_TRUE(events[0].too_long);
  EXPECT_TRUE(events[0].payload.empty());
}

TEST(GdbFraming, EncodedRunsDecodeToTheSamePayload) {
  // Every run length around the forbidden counts 6 and 7 and the 97 limit.
  for (std::size_t run = 1; run <= 200; ++run) {
    std::string payload = "T05" + std::string(run, '0') + "thread:1;" + std::string(run, 'x');
    std::string packet = encode_packet(payload);
    SCOPED_TRACE(packet);
    // The search starts at 1 to skip the opening '$'. The next '$' or '#' must be the one before
    // the two checksum digits; a repeat count of 6 or 7 would be sent as 35 '#' or 36 '$' and
    // break the framing here.
    EXPECT_EQ(packet.find_first_of("$#", 1), packet.size() - 3);
    auto events = decode(packet);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].kind, Kind::Packet);
    EXPECT_EQ(events[0].payload, payload);
  }
  // Text that is not hex is never run-length encoded.
  EXPECT_EQ(encode_packet("OK;;;;;;"), "$OK;;;;;;#fc");
}

TEST(GdbFraming, BinaryEscapes) {
  // The length is given because the text holds a zero byte, at which the string would otherwise
  // end. The four special characters and the zero must all survive the round trip.
  const std::string raw = std::string("a$b#c}d*e\0f", 11);
  std::string escaped = escape_binary(raw);
  EXPECT_EQ(escaped.find_first_of("$#*"), std::string::npos);
  EXPECT_EQ(unescape_binary(escaped), raw);
  EXPECT_EQ(unescape_binary("ab}"), std::nullopt);
}

// A decoded payload and the payload of its answer, both without '$', checksum or acks, because
// handle() works below the framing.
struct Exchange {
  std::string packet;
  std::string reply;
};

// All rows go to one session in order, so a row may depend on what earlier ones changed, and
// moving rows can change the expected replies.
void expect_replies(Session &session, std::span<const Exchange> table) {
  for (const Exchange &e : table) {
    SCOPED_TRACE(e.packet);
    EXPECT_EQ(session.handle(e.packet), e.reply);
  }
}

TEST(GdbSession, RegistersAndQueries) {
  FakeTarget target;
  FakeChannel channel({});
  Session session(channel, target);
  // Numbers in packets are hex and register values are in target byte order, low byte first: Eip
  // 0x08048000 reads as 00800408, and P0=78563412 stores 0x12345678. Registers 0 to f are the
  // sixteen of the target, 10 to 17 the eight x87 ones of ten bytes, 18 to 1f their eight control
  // words, so 20 is the first invalid number.
  const Exchange table[] = {
      {"g",
       "00000000111111112222222233333333444444445555555566666666777777770080040899999999aaaaaaaa"
       "bbbbbbbbccccccccddddddddeeeeeeeeffffffff" +
           std::string(8 * 20 + 8 * 8, 'x')},  // the x87 registers, unavailable
      {"p8", "00800408"},
      {"pf", "ffffffff"},
      {"p10", std::string(20, 'x')},  // st0
      {"p18", std::string(8, 'x')},   // fctrl
      {"p20", "E01"},                 // one past fop
      {"pzz", "E01"},
      {"p", "E01"},
      {"P0=78563412", "OK"},
      {"p0", "78563412"},
      {"P0=1234", "E01"},      // not a whole word
      {"Pa=00000000", "E01"},  // cs does not change
      {"G00", "E01"},
      {"?", "T05thread:1;"},
      {"qAttached", "0"},
      {"qC", "QC1"},
      {"qfThreadInfo", "m1"},
      {"qsThreadInfo", "l"},
      {"Hg0", "OK"},
      {"Hc-1", "OK"},
      {"vCont?", ""},
      {"vMustReplyEmpty", ""},
      {"qTStatus", ""},
      {"!", ""},
      {"", ""},
  };
  expect_replies(session, table);
  std::string supported = *session.handle("qSupported:multiprocess+;swbreak+;xmlRegisters=i386");
  // The features gdb offers that the stub does not use are left out of the answer. PacketSize is
  // hex, so 4000 means 16384 bytes.
  EXPECT_EQ(supported, "PacketSize=4000;qXfer:features:read+;swbreak+;hwbreak+");

  // G writes every register that changed and refuses segments.
  std::string g = *session.handle("g");
  // Each register takes eight digits, so register 1 starts at digit 8. The packet also carries the
  // segments with their present values and the x's of the x87 registers, and must still be
  // accepted.
  g.replace(8, 8, "efbeadde");
  EXPECT_EQ(session.handle("G" + g), "OK");
  EXPECT_EQ(target.regs[1], 0xdeadbeefu);
  // Register 10 is cs. Its value now differs from the present one, and only that turns the answer
  // into an error.
  g.replace(size_t{8} * 10, 8, "00000000");
  EXPECT_EQ(session.handle("G" + g), "E01");
}

TEST(GdbSession, MemoryReadsAndWritesStayInsideTheProcess) {
  FakeTarget target;
  FakeChannel channel({});
  Session session(channel, target);
  // Malformed packets get E01 and addresses outside the region E0e. Reads and writes differ at the
  // end of the region: a read is cut to what exists, a write is refused whole. In an X packet the
  // length counts bytes after unescaping, so eight bytes on the wire make up the four announced.
  const Exchange table[] = {
      {"m8048000,4", "00010203"},
      {"m80480fe,2", "feff"},
      {"m80480fe,4", "feff"},  // cut at the end of the process
      {"m8048100,1", "E0e"},
      {"m0,4", "E0e"},
      {"mffffffff,2", "E0e"},
      {"m8048000,0", ""},
      {"m8048000", "E01"},
      {"mxyz,4", "E01"},
      {"m123456789,1", "E01"},  // wider than an address
      {"M8048010,2:abcd", "OK"},
      {"m8048010,2", "abcd"},
      {"M8048010,2:abc", "E01"},
      {"M8048010,2:abcdef", "E01"},  // more bytes than the length says
      {"M8048010,1:zz", "E01"},
      {"M80480ff,2:0102", "E0e"},
      {"X8048000,0:", "OK"},                   // gdb's probe for binary writes
      {"X8048020,4:}\x03}\x0a}]}\x04", "OK"},  // escaped '#', '*', '}', '$'
      {"m8048020,4", "232a7d24"},
      {"X8048020,2:a}", "E01"},   // dangling escape
      {"X8048020,2:abc", "E01"},  // length mismatch
      {"X80480ff,2:ab", "E0e"},
  };
  expect_replies(session, table);
  // The failed write left the last byte alone.
  EXPECT_EQ(target.memory[0xff], 0xff);
}

TEST(GdbSession, TargetDescriptionReadsInChunks) {
  FakeTarget target;
  FakeChannel channel({});
  Session session(channel, target);
  std::string xml;
  for (;;) {
    std::string reply = *session.handle("qXfer:features:read:target.xml:" + [&] {
      char range[32];
      // The next offset is the number of bytes already gathered, and the length 64 is hex for 100.
      snprintf(range, sizeof range, "%zx,64", xml.size());
      return std::string(range);
    }());
    ASSERT_FALSE(reply.empty());
    ASSERT_TRUE(reply[0] == 'm' || reply[0] == 'l') << reply;
    // The offset counts unescaped bytes, so each chunk is unescaped before it is added; counting
    // the escapes would make the next request skip text.
    xml += *unescape_binary(reply.substr(1));
    // The first letter says whether more follows: m for more, l for the last chunk.
    if (reply[0] == 'l') break;
  }
  EXPECT_EQ(xml, target_description());
  EXPECT_NE(xml.find("org.gnu.gdb.i386.core"), std::string::npos);
  // An offset past the end is no error but an empty last chunk. An unknown document and a missing
  // range are told apart by their codes.
  EXPECT_EQ(session.handle("qXfer:features:read:target.xml:ffff,10"), "l");
  EXPECT_EQ(session.handle("qXfer:features:read:other.xml:0,10"), "E00");
  EXPECT_EQ(session.handle("qXfer:features:read:target.xml"), "E01");
}

TEST(GdbSession, BreakpointsStepsAndStops) {
  FakeTarget target;
  FakeChannel channel({});
  Session session(channel, target);
  // While both kinds are set at 0x08048010 the stop is reported as swbreak; after z0 the same
  // address stops as hwbreak. The malformed Szz must be turned down before the target is resumed.
  const Exchange table[] = {
      {"Z0,8048010,1", "OK"},
      {"Z1,8048010,1", "OK"},  // both kinds, one target breakpoint
      {"Z0,9000000,1", "E0e"},
      {"Z0,zz,1", "E01"},
      {"Z0", "E01"},
      {"s", "T05thread:1;"},
      {"c", "T05swbreak:;thread:1;"},
      {"?", "T05swbreak:;thread:1;"},
      {"z0,8048010,1", "OK"},
      {"c", "T05hwbreak:;thread:1;"},  // the hardware one is still there
      {"z1,8048010,1", "OK"},
      {"z1,8048010,1", "OK"},  // removing twice is harmless
      {"s8048040", "T05thread:1;"},
      {"S0b", "T05thread:1;"},  // a signal to pass on does not stop stepping
      {"Szz", "E01"},
  };
  expect_replies(session, table);
  EXPECT_TRUE(target.breakpoints.empty());
  // s8048040 first moves Eip to 0x08048040 and steps to 41; S0b then steps from there to 42.
  EXPECT_EQ(target.regs[static_cast<int>(Reg::Eip)], 0x08048042u);
  // In order: s, the two continues, s with an address, S. The ? packets repeat a stop and must not
  // add an entry.
  EXPECT_EQ(target.steps, (std::vector<bool>{true, false, false, true, true}));

  // Reaches the fake's next_stop because the table removed the last breakpoint.
  target.next_stop = {StopReason::Kind::Signal, kSigSegv};
  EXPECT_EQ(session.handle("c"), "T0bthread:1;");
  target.next_stop = {StopReason::Kind::Terminated, kSigSegv};
  // The process is gone, so the reply is X with the signal instead of T. The address after the
  // semicolon is set before the continue, and as nothing steps, Eip still holds it afterwards.
  EXPECT_EQ(session.handle("C0b;8048000"), "X0b");
  EXPECT_EQ(target.regs[static_cast<int>(Reg::Eip)], 0x08048000u);
}

// Every kind and length gdb sends reaches the target, as many as it sets;
// their stops name the kind and the data address.
TEST(GdbSession, WatchpointsOfEveryKindAndTheirStops) {
  FakeTarget target;
  FakeChannel channel({});
  Session session(channel, target);
  // Lengths are hex: 9f is 159 bytes, and 0x08048021 + 0x9f = 0x080480c0 is still inside. A length
  // of 0 would pass the fake's own range check, so the session has to reject it.
  const Exchange table[] =
      {
          {"Z2,8048010,4", "OK"},  {"Z2,8048010,4", "OK"},   // twice: two to remove
          {"Z3,8048020,1", "OK"},  {"Z4,8048021,9f", "OK"},  // any length, as long as it is inside
          {"Z4,80480ff,2", "E0e"}, {"Z2,8048010,0", "E01"}, {"Z2,8048010", "E01"},
          {"Z3,zz,1", "E01"},      {"z2,8048010,4", "OK"},  {"z4,8048021,9f", "OK"},
          {"z4,8048021,9f", "OK"},  // removing twice is harmless
      };
  expect_replies(session, table);
  using Watched = FakeTarget::Watched;
  // Of the two equal write watchpoints one is left, because z2 came once; the read one was never
  // removed.
  EXPECT_EQ(target.watchpoints, (std::vector<Watched>{{WatchKind::Write, 0x08048010, 4},
                                                      {WatchKind::Read, 0x08048020, 1}}));
  // The address in the reply is the one that was accessed, 0x08048012, not the start of a watched
  // range, and it is printed without leading zeros.
  const std::pair<StopReason, std::string> stops[] = {
      {{StopReason::Kind::Watchpoint, kSigTrap, WatchKind::Write, 0x08048012},
       "T05watch:8048012;thread:1;"},
      {{StopReason::Kind::Watchpoint, kSigTrap, WatchKind::Read, 0x08048020},
       "T05rwatch:8048020;thread:1;"},
      {{StopReason::Kind::Watchpoint, kSigTrap, WatchKind::Access, 0}, "T05awatch:0;thread:1;"},
  };
  for (const auto &[stop, reply] : stops) {
    target.next_stop = stop;
    EXPECT_EQ(session.handle("c"), reply);
    // Asking again must repeat the kind and address of the last stop without running the target.
    EXPECT_EQ(session.handle("?"), reply);
  }
}

// A target with a past: gdb is offered bs and bc, which reach it as steps
// and continues backward; the start of its history is the replaylog stop.
class RecordingTarget : public FakeTarget {
 public:
  bool can_go_back() const override { return true; }
  // Ignores the interrupt callback, since it returns at once with whatever the test put in
  // next_back.
  StopReason resume_backward(bool step, const std::function<bool()> &) override {
    backward.push_back(step);
    return next_back;
  }
  std::vector<bool> backward;
  StopReason next_back{StopReason::Kind::Step, kSigTrap};
};

TEST(GdbSession, GoingBackIsOfferedOnlyByATargetWithAPast) {
  FakeTarget plain;
  FakeChannel channel({});
  Session without(channel, plain);
  EXPECT_EQ(without.handle("qSupported:swbreak+")->find("Reverse"), std::string::npos);
  // An empty reply is how the protocol says that a packet is not supported.
  EXPECT_EQ(without.handle("bs"), "");
  EXPECT_EQ(without.handle("bc"), "");

  RecordingTarget target;
  Session session(channel, target);
  EXPECT_NE(session.handle("qSupported:swbreak+")->find(";ReverseStep+;ReverseContinue+"),
            std::string::npos);
  const std::pair<StopReason, std::string> table[] = {
      {{StopReason::Kind::Step, kSigTrap}, "T05thread:1;"},
      {{StopReason::Kind::HistoryEnd, kSigTrap}, "T05replaylog:begin;thread:1;"},
      {{StopReason::Kind::Watchpoint, kSigTrap, WatchKind::Write, 0x08048010},
       "T05watch:8048010;thread:1;"},
  };
  for (const auto &[stop, reply] : table) {
    SCOPED_TRACE(reply);
    target.next_back = stop;
    EXPECT_EQ(session.handle("bs"), reply);
    EXPECT_EQ(session.handle("bc"), reply);
    EXPECT_EQ(session.handle("?"), reply);
  }
  EXPECT_EQ(session.handle("bx"), "");
  // Three rows, each sending bs (a step, true) and then bc (false). Neither ? nor the unknown bx
  // may reach the target.
  EXPECT_EQ(target.backward, (std::vector<bool>{true, false, true, false, true, false}));
  EXPECT_TRUE(target.steps.empty());  // nothing went forward
}

TEST(GdbSession, ServeAcksRetransmitsAndEnds) {
  struct Case {
    const char *name;
    std::vector<std::string> input;
    std::string expected_sent;
    SessionEnd end;
    bool killed, detached;
  };
  // When the input runs out the channel reports the peer gone, which must detach the target so
  // that it can run on. A resend after '-' repeats the reply without a new '+'. After a kill
  // nothing more is read: the qC packet behind it gets no answer, and k itself gets only its ack.
  // An exit neither kills nor detaches, as no process is left.
  const Case cases[] = {
      {"bad checksum, then good",
       {"$g#00", "$qC#b4"},
       "-+$QC1#c5",
       SessionEnd::Disconnected,
       false,
       true},
      {"nak resends",
       {"$qC#b4", "-", "+"},
       "+$QC1#c5$QC1#c5",
       SessionEnd::Disconnected,
       false,
       true},
      {"several packets in one read",
       {"$qC#b4+$qsThreadInfo#c8"},
       "+$QC1#c5+$l#6c",
       SessionEnd::Disconnected,
       false,
       true},
      {"kill", {"$k#6b", "$qC#b4"}, "+", SessionEnd::Killed, true, false},
      {"detach", {"$D#44"}, "+$OK#9a", SessionEnd::Detached, false, true},
      {"exit ends it", {"$c#63", "+"}, "+$W00#b7", SessionEnd::Ended, false, false},
      {"disconnect at once", {}, "", SessionEnd::Disconnected, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeTarget target;
    FakeChannel channel(c.input);
    Session session(channel, target);
    EXPECT_EQ(session.serve(), c.end);
    EXPECT_EQ(channel.sent, c.expected_sent);
    EXPECT_EQ(target.killed, c.killed);
    EXPECT_EQ(target.detached, c.detached);
  }
}

TEST(GdbSession, InterruptStopsARunningTarget) {
  FakeTarget target;
  target.run_until_interrupted = true;
  // The interrupt byte is a chunk of its own so that it is still unread when the target starts to
  // run; the poll inside resume then finds it. The ? afterwards shows that the stop was
  // remembered.
  FakeChannel channel({"$c#63", "\x03", "$?#3f"});
  Session session(channel, target);
  EXPECT_EQ(session.serve(), SessionEnd::Disconnected);
  EXPECT_EQ(channel.sent, "+$T02thread:1;#d4+$T02thread:1;#d4");

  // A gdb that goes away while the target runs stops it and detaches.
  FakeTarget lost;
  lost.run_until_interrupted = true;
  FakeChannel hung_up({"$c#63"});
  // Without this a timed poll would go on getting 0, which is not a hang-up, and the fake's busy
  // loop would not end.
  hung_up.hang_up_when_polled = true;
  Session abandoned(hung_up, lost);
  EXPECT_EQ(abandoned.serve(), SessionEnd::Disconnected);
  EXPECT_TRUE(lost.detached);
  // Only the ack of the continue was sent; the stop gets no reply, since nobody is there to read
  // it.
  EXPECT_EQ(hung_up.sent, "+");
}

TEST(GdbSocket, ServesOneLoopbackClient) {
  // Port 0 lets the system choose a free one, so the test must ask the listener which port it got
  // before connecting.
  Listener listener(0);
  ASSERT_NE(listener.port(), 0);
  FakeTarget target;
  std::optional<SessionEnd> end;
  // The thread uses listener, target and end by reference; the test looks at target and end only
  // after the join.
  std::thread stub([&] {
    Socket client = std::move(*listener.accept());
    end = Session(client, target).serve();
  });

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  // From here the Socket owns the descriptor, and replacing it further down is what closes the
  // connection.
  Socket gdb(fd);
  ASSERT_TRUE(gdb.send("$m8048000,2#2f"));
  std::string reply;
  uint8_t buffer[64];
  // TCP keeps no message boundaries, so the ack and the reply may arrive in pieces; reading goes
  // on until all nine expected bytes are there.
  while (reply.size() < std::string_view("+$0001#c1").size()) {
    auto got = gdb.receive(buffer, 5000);
    // Both a timeout (0 bytes) and a closed connection (nullopt) fail the test here instead of
    // looping on.
    ASSERT_TRUE(got && *got > 0);
    reply.append(reinterpret_cast<char *>(buffer), *got);
  }
  EXPECT_EQ(reply, "+$0001#c1");
  // Has to come before the join: the stub's serve() returns only once it sees the client gone.
  gdb = Socket(-1);  // hang up
  stub.join();
  EXPECT_EQ(end, SessionEnd::Disconnected);
  EXPECT_TRUE(target.detached);
}

}  // namespace
}  // namespace vardek::gdb
