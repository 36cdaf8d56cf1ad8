// SPDX-License-Identifier: GPL-2.0-or-later
// Instruction counts of runtime calls, made through the harness inside the
// real deliverable mintfel (every program carries the whole runtime) and, for
// libgcc's division helpers, inside bench-peers. Counts are exact and the
// same on every run, so one call per operand set is enough.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/guest_calls.h"
#include "bench/table.h"
#include "engine/error.h"
#include "harness/harness.h"

namespace vardek::bench {
namespace {

using harness::Guest;

// Pairs drawn per operand class; the mean settles to a tenth of an
// instruction well before this.
constexpr int kPairsPerClass = 1000;
// Every random stream in this file starts from this base; draw_pairs adds an offset for the class
// and the signedness, so changing it changes all the division operands.
constexpr uint64_t kSeed = 0x76617264656b;  // "vardek"
// The largest 32-bit value. It bounds the random low words of the division operands and serves as
// both halves of UINT64_MAX in the "%llu" row.
constexpr uint64_t kWord = 0xffffffff;
// The block and string size of the memory and string routines.
constexpr uint32_t kBlock = 1024;
// Large enough for every snprintf row, so none is cut.
constexpr uint32_t kFormatBuffer = 4096;

// The guest takes a 64-bit operand as two 32-bit words; low and high split it, so 0x100000002
// gives 2 and 1.
uint32_t low(uint64_t value) { return static_cast<uint32_t>(value); }
uint32_t high(uint64_t value) { return static_cast<uint32_t>(value >> 32); }

// A fixed-seed source of operands. Draws reduce modulo the span: the bias is
// far below anything a mean of instruction counts shows, and the sequence is
// the same with every standard library.
class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}
  uint64_t next() { return engine_(); }
  // Uniform in [lo, hi].
  uint64_t between(uint64_t lo, uint64_t hi) {
    // The full range 0 to UINT64_MAX has 2^64 values, so the span wraps to 0. That case takes a
    // raw draw, since reducing modulo 0 is undefined. The unsigned "d = 10" and "random 64-bit
    // pairs" classes reach it.
    uint64_t span = hi - lo + 1;
    return span == 0 ? next() : lo + next() % span;
  }
  // A value whose highest set bit is bit BITS - 1.
  uint64_t with_bits(int bits) {
    // BITS must be 1 to 64, or the shift is out of range. For 33 the top bit is 2^32 and the mask
    // below it keeps 32 random bits, which gives a value from 2^32 to 2^33 - 1.
    uint64_t top = uint64_t{1} << (bits - 1);
    return top | (next() & (top - 1));
  }

 private:
  std::mt19937_64 engine_;
};

// VALUE must not be 0, for which the builtin is undefined. The two limits passed as MAX give 64
// for UINT64_MAX and 63 for INT64_MAX.
int bit_width(uint64_t value) { return 64 - __builtin_clzll(value); }

// The operands as raw 64-bit patterns, dividend then divisor. For a signed routine they hold two's
// complement values.
struct Pair {
  uint64_t n, d;
};

// An operand class: draws one pair of magnitudes of at most MAX (UINT64_MAX
// for the unsigned routines, INT64_MAX for the signed ones).
struct OperandClass {
  const char *name;
  Pair (*draw)(Random &random, uint64_t max);
};

// No class draws a divisor of 0. A class's position in this list goes into its seed, so inserting
// or moving a class changes the operands of those that shift; one added at the end leaves the
// others alone.
constexpr OperandClass kClasses[] = {
    {"d < 2^32, high word of n >= d",
     [](Random &r, uint64_t max) {
       // The high word of n is at least d, so the quotient needs more than 32 bits. Both are
       // capped at the high word of MAX, which keeps n within MAX whatever its low word is.
       uint64_t d = r.between(2, max >> 32);
       return Pair{r.between(d, max >> 32) << 32 | r.between(0, kWord), d};
     }},
    {"d < 2^32, 0 < high word of n < d",
     [](Random &r, uint64_t max) {
       // Starting d at 2 leaves at least the value 1 for a high word that must be nonzero and
       // below d. The quotient then fits in 32 bits: n = 0x1ffffffff and d = 2 give 0xffffffff.
       uint64_t d = r.between(2, kWord);
       return Pair{r.between(1, std::min(d - 1, max >> 32)) << 32 | r.between(0, kWord), d};
     }},
    {"d >= 2^32, n >= d",
     [](Random &r, uint64_t max) {
       // The bit length is drawn first, so each length from 33 up to that of MAX is equally
       // likely. A uniform draw of d would put about half the divisors at the greatest length.
       uint64_t d = r.with_bits(static_cast<int>(r.between(33, bit_width(max))));
       return Pair{r.between(d, max), d};
     }},
    {"d >= 2^32, n < d",
     [](Random &r, uint64_t max) {
       // Here the quotient is 0 and the remainder is n itself; d is drawn by bit length as in the
       // class above.
       uint64_t d = r.with_bits(static_cast<int>(r.between(33, bit_width(max))));
       return Pair{r.between(0, d - 1), d};
     }},
    {"n and d < 2^32",
     [](Random &r, uint64_t) {
       return Pair{r.between(0, kWord), r.between(1, kWord)};
     }},
    {"d = 10",
     [](Random &r, uint64_t max) {
       return Pair{r.between(0, max), 10};
     }},
    {"random 64-bit pairs",
     [](Random &r, uint64_t max) {
       // Both operands are uniform over nearly the whole range, so d almost always exceeds 2^32
       // and quotients are small. The divisor starts at 1 to rule out division by zero.
       return Pair{r.between(0, max), r.between(1, max)};
     }},
};

// One division routine under its symbol in each guest program, with the host's own calculation of
// the answer. The answer is taken and returned as raw bits, so signed and unsigned routines share
// one comparison.
struct Routine {
  const char *ours;
  const char *libgcc;
  bool is_signed;
  uint64_t (*expected)(uint64_t n, uint64_t d);
};

int64_t as_signed(uint64_t value) { return static_cast<int64_t>(value); }

constexpr Routine kRoutines[] = {
    {"__udivdi3", "libgcc_udivdi3", false, [](uint64_t n, uint64_t d) { return n / d; }},
    {"__umoddi3", "libgcc_umoddi3", false, [](uint64_t n, uint64_t d) { return n % d; }},
    {"__divdi3", "libgcc_divdi3", true,
     [](uint64_t n, uint64_t d) { return static_cast<uint64_t>(as_signed(n) / as_signed(d)); }},
    {"__moddi3", "libgcc_moddi3", true,
     [](uint64_t n, uint64_t d) { return static_cast<uint64_t>(as_signed(n) % as_signed(d)); }},
};

// The pairs of one class, the same for both implementations. Signed routines
// get magnitudes below 2^63 with a random sign on each operand.
std::vector<Pair> draw_pairs(const OperandClass &operand_class, size_t index, bool is_signed) {
  // Each class and signedness has its own seed, so a list does not depend on which lists were
  // drawn before it. Class 3 signed uses kSeed + 7, and __divdi3 and __moddi3 therefore see
  // identical pairs.
  Random random(kSeed + index * 2 + (is_signed ? 1 : 0));
  std::vector<Pair> pairs;
  for (int i = 0; i < kPairsPerClass; ++i) {
    // Limiting signed magnitudes to INT64_MAX means negation cannot produce INT64_MIN. INT64_MIN /
    // -1 overflows, and the host calculation of the expected result would be undefined as well.
    Pair pair = operand_class.draw(random, is_signed ? INT64_MAX : UINT64_MAX);
    if (is_signed) {
      // Unsigned subtraction from 0 gives the two's complement pattern of the negative number: 5
      // becomes 0xfffffffffffffffb, and 0 stays 0.
      if (random.next() & 1) pair.n = 0 - pair.n;
      if (random.next() & 1) pair.d = 0 - pair.d;
    }
    pairs.push_back(pair);
  }
  return pairs;
}

// Mean instructions of SYMBOL over PAIRS; every result is checked.
double mean_instructions(Guest &guest, const char *symbol, const Routine &routine,
                         const std::vector<Pair> &pairs) {
  uint64_t total = 0;
  for (const Pair &pair : pairs) {
    // The i386 calling convention puts the low word of a 64-bit argument at the lower address. n =
    // 0x100000002 and d = 10 are passed as 2, 1, 10, 0.
    const uint32_t words[] = {low(pair.n), high(pair.n), low(pair.d), high(pair.d)};
    harness::Outcome outcome = call_returning(guest, symbol, words);
    // A count is added to the total only after its result matches, so a routine that is fast but
    // wrong ends the benchmark with an error and never shows as a good figure.
    if (result64(outcome) != routine.expected(pair.n, pair.d)) {
      char message[160];
      std::snprintf(message, sizeof message, "%s(%#llx, %#llx) gave %#llx, not %#llx", symbol,
                    static_cast<unsigned long long>(pair.n),
                    static_cast<unsigned long long>(pair.d),
                    static_cast<unsigned long long>(result64(outcome)),
                    static_cast<unsigned long long>(routine.expected(pair.n, pair.d)));
      throw Error(message);
    }
    total += outcome.instructions;
  }
  return static_cast<double>(total) / static_cast<double>(pairs.size());
}

Guest load(const Settings &settings, const char *program) { return Guest(settings.bin / program); }

// What the harness counts for a call of a function that is one `ret`.
uint64_t empty_call(const Settings &settings) {
  // This loads a guest of its own, so it does not disturb one that is being measured. The count it
  // returns is reported beside the division figures, not subtracted from them.
  Guest peers = load(settings, "bench-peers");
  return call_returning(peers, "bench_return", {}).instructions;
}

// Shows a format the way C source writes it.
std::string quoted(const std::string &format) {
  std::string out = "\"";
  // Only newlines are escaped, which is enough for the one format passed here. A format with
  // quotes or backslashes would need more cases.
  for (char c : format) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

// An absent figure prints as a dash, so it cannot be mistaken for a measured zero. The cast drops
// any fraction.
std::string peer_figure(std::optional<double> figure) {
  return figure ? grouped(static_cast<uint64_t>(*figure)) : "—";
}

}  // namespace

// Both guests are loaded once and reused for every routine and class. The table is printed at the
// end, so a failed check throws before any of it appears.
void division_costs(const Settings &settings, std::ostream &out) {
  Guest ours = load(settings, "mintfel");
  Guest libgcc = load(settings, "bench-peers");

  Table table("64-bit division: guest instructions per call (mean of " +
                  std::to_string(kPairsPerClass) + " pairs per class)",
              {"routine", "operand class", "ours", "libgcc", "ours/libgcc"}, 2);
  for (const Routine &routine : kRoutines) {
    for (size_t c = 0; c < std::size(kClasses); ++c) {
      const OperandClass &operand_class = kClasses[c];
      // The list is drawn once per row and run through both implementations, so the ratio compares
      // equal work. A ratio below 1 means ours takes fewer instructions.
      std::vector<Pair> pairs = draw_pairs(operand_class, c, routine.is_signed);
      double mine = mean_instructions(ours, routine.ours, routine, pairs);
      double peer = mean_instructions(libgcc, routine.libgcc, routine, pairs);
      table.add(
          {routine.ours, operand_class.name, fixed(mine, 1), fixed(peer, 1), ratio(mine, peer)});
    }
  }
  table.note(
      "Ours: bin/mintfel. libgcc: its i386 objects from lib32gcc-12-dev, renamed and "
      "linked into bin/bench-peers. Every result is checked against host arithmetic.");
  table.note(
      "Signed routines: the same classes on magnitudes below 2^63, each operand's sign "
      "random. Seed " +
      std::to_string(kSeed) + ".");
  table.note("A call of a one-instruction function counts " + std::to_string(empty_call(settings)) +
             "; the figures include that much.");
  table.note(
      "libgcc's __udivdi3 under callgrind (x86, this machine kind): 28.0 for d < 2^32, "
      "63.7 for d >= 2^32, 23.5 for n < d, 39.6 for random pairs.");
  table.print(out);
}

void formatting_costs(const Settings &settings, std::ostream &out) {
  Guest guest = load(settings, "mintfel");
  // Every row formats into this one guest buffer, so each result has to be read back before the
  // next call overwrites it.
  const uint32_t buffer = guest.alloc(kFormatBuffer);

  struct Peers {
    // The empty defaults let a row leave out any peer, or all of them. The initialisers below are
    // positional: glibc, dietlibc, musl.
    std::optional<double> glibc{}, dietlibc{}, musl{};
  };
  struct Row {
    std::string label;
    std::string format;
    // The variadic arguments as 32-bit stack words. A 64-bit value takes two entries, low word
    // first, and a string is passed as its guest address.
    std::vector<uint32_t> args;
    std::string expected;
    Peers peers{};
  };

  const std::string ten = "abcdefghij";
  std::string thousand;
  // Only letters are used, so the text can also serve as a format in the literal row without a '%'
  // being interpreted.
  for (int i = 0; i < 1000; ++i) thousand += static_cast<char>('a' + i % 26);
  const uint32_t ten_at = guest.put_string(ten);
  const uint32_t thousand_at = guest.put_string(thousand);
  const uint32_t name_at = guest.put_string("myfile.txt");
  constexpr uint32_t kPointer = 0x0804a000;

  // Two positions matter. The empty format must stay first, because the loop takes the fixed cost
  // from the first row, and the last row is the one repeated through printf afterwards.
  const std::vector<Row> rows = {
      {"\"\" (the fixed cost of a call)", "", {}, ""},
      {"\"%d\" 12345", "%d", {12345}, "12345", {750, 369, 962}},
      {"\"%5d|%-5d\" 42, -7", "%5d|%-5d", {42, static_cast<uint32_t>(-7)}, "   42|-7   "},
      {"\"%x\" 0xdeadbeef", "%x", {0xdeadbeef}, "deadbeef"},
      {"\"%lld\" INT64_MIN", "%lld", {0, 0x80000000}, "-9223372036854775808", {1040, {}, {}}},
      {"\"%llu\" UINT64_MAX", "%llu", {kWord, kWord}, "18446744073709551615", {1040, {}, {}}},
      {"\"%llx\" 0xfedcba9876543210", "%llx", {0x76543210, 0xfedcba98}, "fedcba9876543210"},
      {"\"%s\" of 10 characters", "%s", {ten_at}, ten, {638, 231, {}}},
      {"\"%.3s\" of 10 characters", "%.3s", {ten_at}, ten.substr(0, 3)},
      {"\"%c\" 'x'", "%c", {'x'}, "x", {485, 168, {}}},
      {"\"%p\" 0x0804a000", "%p", {kPointer}, "0x804a000"},
      {"1000-character literal", thousand, {}, thousand, {4943, 8146, 12782}},
      {"\"%s\" of 1000 characters", "%s", {thousand_at}, thousand},
      {quoted("offset %08x size %u name %s\n") + " 0x1f40, 1024, \"myfile.txt\"",
       "offset %08x size %u name %s\n",
       {0x1f40, 1024, name_at},
       "offset 00001f40 size 1024 name myfile.txt\n",
       {1913, 1504, 2758}},
  };

  Table table("snprintf into a 4 KiB buffer: guest instructions per call",
              {"format and arguments", "ours", "per char", "beyond \"\", per char", "glibc",
               "dietlibc", "musl"});
  std::optional<uint64_t> fixed_cost;
  for (const Row &row : rows) {
    // These are snprintf's arguments in order: buffer, size, address of the format, then the row's
    // own words.
    std::vector<uint32_t> words = {buffer, kFormatBuffer, guest.put_string(row.format)};
    words.insert(words.end(), row.args.begin(), row.args.end());
    harness::Outcome outcome = call_returning(guest, "snprintf", words);
    std::string stored = guest.read_string(buffer, kFormatBuffer);
    // snprintf returns the length without the terminating NUL, so EAX must equal the expected
    // string's size as well as the text matching.
    if (stored != row.expected || outcome.eax != row.expected.size())
      throw Error("snprintf " + row.label + " gave \"" + stored + "\" (" +
                  std::to_string(outcome.eax) + "), not \"" + row.expected + "\"");

    if (!fixed_cost) fixed_cost = outcome.instructions;
    const auto instructions = static_cast<double>(outcome.instructions);
    const auto chars = static_cast<double>(row.expected.size());
    double per_char = instructions / chars;
    // The subtraction is unsigned, so no row may cost less than the empty format. As a made-up
    // case, 360 instructions for 5 characters over a fixed cost of 60 give 72.0 per character and
    // 60.0 beyond it. The empty row divides by zero characters; fixed() turns the infinity and the
    // NaN into dashes.
    double marginal = static_cast<double>(outcome.instructions - *fixed_cost) / chars;
    table.add({row.label, grouped(outcome.instructions), fixed(per_char, 1), fixed(marginal, 1),
               peer_figure(row.peers.glibc), peer_figure(row.peers.dietlibc),
               peer_figure(row.peers.musl)});
  }
  table.note(
      "Ours: snprintf called in bin/mintfel; each output is checked. \"beyond \"\"\": "
      "the instructions above the empty format's, per character produced.");
  table.note(
      "Peers: static x86 builds under callgrind on this machine kind, as quoted (they do "
      "not run in this harness).");
  table.print(out);

  // The last format again, to the console: the same interpreter with the
  // 64-byte console buffer, and its write traps.
  const Row &last = rows.back();
  // printf takes no buffer or size, so the format's address comes first.
  std::vector<uint32_t> words = {guest.put_string(last.format)};
  words.insert(words.end(), last.args.begin(), last.args.end());
  // Console text and traps are cleared just before the call, so the output compared and the traps
  // counted below belong to this call alone.
  guest.clear_console();
  guest.clear_traps();
  harness::Outcome outcome = call_returning(guest, "printf", words);
  if (guest.console() != last.expected || outcome.eax != last.expected.size())
    throw Error("printf " + last.label + " printed \"" + guest.console() + "\"");
  Table console("printf to the console: guest instructions and traps per call",
                {"format and arguments", "chars", "instructions", "per char", "write traps"});
  console.add(
      {last.label, std::to_string(last.expected.size()), grouped(outcome.instructions),
       fixed(static_cast<double>(outcome.instructions) / static_cast<double>(last.expected.size()),
             1),
       std::to_string(guest.traps().size())});
  console.note(
      "One write per 64 characters and one for the rest; the instructions are the "
      "guest's only (the kernel's service of the write is not counted).");
  console.print(out);
}

void memory_costs(const Settings &settings, std::ostream &out) {
  Guest guest = load(settings, "mintfel");
  std::vector<uint8_t> pattern(kBlock);
  // The pattern holds neither a NUL nor a '#', so strlen and the strchr search both have to go
  // through the whole block.
  for (uint32_t i = 0; i < kBlock; ++i) pattern[i] = static_cast<uint8_t>('a' + i % 26);

  const uint32_t source = guest.put_bytes(pattern);
  // A second copy at its own address gives memcmp equal contents, so no early difference can end
  // the comparison.
  const uint32_t same = guest.put_bytes(pattern);
  const uint32_t destination = guest.alloc(kBlock);
  const uint32_t overlap = guest.alloc(kBlock + 1);  // a block shifted by one byte in place
  const uint32_t string = guest.put_string(std::string(pattern.begin(), pattern.end()));

  struct Row {
    const char *label;
    const char *symbol;
    std::vector<uint32_t> words;
    // The copying routines return their destination, memcmp returns 0 for equal blocks, strlen the
    // length, and strchr a null pointer when the byte is absent.
    uint32_t expected;  // EAX
  };
  const Row rows[] = {
      {"memcpy", "memcpy", {destination, source, kBlock}, destination},
      {"memmove, dst below src (ascending)", "memmove", {overlap, overlap + 1, kBlock}, overlap},
      {"memmove, dst above src (descending)",
       "memmove",
       {overlap + 1, overlap, kBlock},
       overlap + 1},
      {"memcmp, equal blocks", "memcmp", {source, same, kBlock}, 0},
      {"strlen", "strlen", {string}, kBlock},
      {"strchr, byte absent", "strchr", {string, '#'}, 0},
  };

  Table table("Memory and string routines on 1 KiB: guest instructions",
              {"routine", "bytes", "instructions", "per byte", "goal", "met"});
  for (const Row &row : rows) {
    harness::Outcome outcome = call_returning(guest, row.symbol, row.words);
    if (outcome.eax != row.expected)
      throw Error(std::string(row.label) + " returned " + std::to_string(outcome.eax));
    Verdict verdict = no_goal();
    table.add({row.label, std::to_string(kBlock), grouped(outcome.instructions),
               fixed(static_cast<double>(outcome.instructions) / kBlock, 2), verdict.goal,
               verdict.met});
  }
  // The copied bytes can be checked after the loop because no row after memcpy writes to this
  // block; both memmove rows stay inside the overlap area.
  if (guest.read(destination, kBlock) != pattern) throw Error("memcpy copied the wrong bytes");
  table.note("Byte-at-a-time loops by design; no goal is set per byte. Calls in bin/mintfel.");
  table.print(out);
}

}  // namespace vardek::bench
