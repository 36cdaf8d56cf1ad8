// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes snprintf of a shipped program (mintfel) through the harness: random
// format bytes, argument words and buffer sizes. The format ends on the last
// byte of a mapped page and the buffer on the last byte before an unmapped
// one, so a read past the terminator or a write at buf_size faults. Checked on
// every input: the result equals the size-0 result; nothing is written for
// size 0; a cut result is the prefix of the whole text, terminated, with every
// byte around it untouched; each call ends within a bound linear in the bytes
// read and produced.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzzer.h"
#include "harness/harness.h"

namespace {

using vardek::fuzz::fail;
using vardek::fuzz::show;
using vardek::harness::End;
using vardek::harness::Guest;
using vardek::harness::Outcome;

constexpr uint32_t kFormatRoom = 192;   // longest format, terminator included
constexpr uint32_t kBufferRoom = 1024;  // largest buf_size tried with a real buffer
constexpr uint32_t kPage = 4096;
constexpr int kWords = 10;          // argument words after the format
constexpr int kMaxWidthDigits = 2;  // keeps every output short (see mutate_format)
constexpr uint8_t kCanary = 0xa5;

// A linear bound on one call: a fixed cost plus a cost per format byte and per
// character produced. The costliest characters are digits, each a call of
// __umoddi3 and one of __udivdi3 on the 64-bit value and one of the output
// function, some 140 instructions; the bound leaves nearly twice that. A loop
// that fails to advance, or work quadratic in the output, breaks it.
constexpr uint64_t kFixedInstructions = 2'000;
constexpr uint64_t kInstructionsPerByte = 256;
// Far above the longest legitimate call (under 5,000 characters, see
// make_format and clamp_for_stars), far below a width of 2^31.
constexpr uint64_t kBudget = 400'000;
constexpr int32_t kMaxStarWord = 64;

constexpr std::array<uint32_t, 12> kBoundaryWords = {
    0,    1,     0xffffffff, 0x7fffffff, 0x80000000, 0x80000001,
    0xff, 0x100, 0xffff,     0x10000,    1000000,    0xfffffffe};
constexpr std::array<const char *, 5> kPoolStrings = {
    "", "abc", "\x80\xff high bytes", "0123456789abcdef0123456789abcdef0123456789", "%d %s %n"};

struct Counts {
  uint64_t calls = 0, inputs = 0, star_budget = 0, wild_pointer = 0;
  uint64_t most_per_byte = 0;  // the highest cost per byte seen, against the bound
};

Counts &counts() {
  static Counts c;
  return c;
}

void report_counts() {
  const Counts &c = counts();
  std::fprintf(stderr,
               "fuzz_snprintf: %llu snprintf calls over %llu inputs, every invariant held; "
               "%llu inputs stopped by the budget on a pointer taken as a `*` width, %llu by a "
               "wild %%s pointer; "
               "at most %llu instructions per byte (bound %llu)\n",
               static_cast<unsigned long long>(c.calls), static_cast<unsigned long long>(c.inputs),
               static_cast<unsigned long long>(c.star_budget),
               static_cast<unsigned long long>(c.wild_pointer),
               static_cast<unsigned long long>(c.most_per_byte),
               static_cast<unsigned long long>(kInstructionsPerByte));
}

struct Session {
  Guest guest;
  uint32_t format_end = 0;  // first address past the format's page: unmapped
  uint32_t buffer_end = 0;  // first address past the buffer room: unmapped
  std::array<uint32_t, kPoolStrings.size()> strings{};

  Session() : guest(vardek::fuzz::program("mintfel"), options()) {
    format_end = guest.alloc_guarded(kFormatRoom) + kFormatRoom;
    buffer_end = guest.alloc_guarded(kBufferRoom) + kBufferRoom;
    for (size_t i = 0; i < kPoolStrings.size(); ++i) {
      std::string_view text = kPoolStrings[i];
      uint32_t at = guest.alloc_guarded(text.size() + 1);
      guest.write(at, {reinterpret_cast<const uint8_t *>(text.data()), text.size() + 1});
      strings[i] = at;
    }
  }
  static vardek::harness::Options options() {
    vardek::harness::Options o;
    o.instruction_budget = kBudget;
    return o;
  }
  bool in_guard(uint32_t address) const {
    return (address - format_end < kPage) || (address - buffer_end < kPage);
  }
};

std::unique_ptr<Session> &session() {
  static std::unique_ptr<Session> s;
  if (!s) {
    s = std::make_unique<Session>();
    static bool registered = (std::atexit(report_counts), true);
    (void)registered;
  }
  return s;
}

// The argument words: each takes a kind byte and four value bytes.
std::array<uint32_t, kWords> make_words(vardek::fuzz::Input &in, const Session &s) {
  std::array<uint32_t, kWords> words{};
  for (uint32_t &w : words) {
    uint8_t kind = in.byte();
    uint32_t value = in.word();
    switch (kind % 8) {
      case 0:
        w = static_cast<uint32_t>(static_cast<int8_t>(value));
        break;
      case 1:
        w = static_cast<uint32_t>(static_cast<int16_t>(value));
        break;
      case 2:
        w = kBoundaryWords[value % kBoundaryWords.size()];
        break;
      case 3:
        w = value % 100;
        break;
      case 4:
      case 5:
        w = s.strings[value % s.strings.size()];
        break;
      default:
        w = value;
        break;
    }
  }
  return words;
}

// When the format takes widths or precisions from the words, any word may be
// one: all but the pool pointers (and the most negative int, whose negation
// is no width at all) are brought down to at most kMaxStarWord in magnitude.
// A pool pointer taken as a width stays huge; such an input may run out of
// budget, which then says nothing.
bool clamp_for_stars(std::array<uint32_t, kWords> &words, const Session &s) {
  bool pointers = false;
  for (uint32_t &w : words) {
    if (std::find(s.strings.begin(), s.strings.end(), w) != s.strings.end()) {
      pointers = true;
      continue;
    }
    int32_t v = static_cast<int32_t>(w);
    if (v == INT32_MIN || (v >= -kMaxStarWord && v <= kMaxStarWord)) continue;
    uint32_t magnitude = (v < 0 ? 0u - w : w) % (kMaxStarWord + 1);
    w = v < 0 ? 0u - magnitude : magnitude;
  }
  return pointers;
}

// The format: the rest of the input up to its first NUL, with runs of digits
// cut to kMaxWidthDigits so that no width or precision written in the format
// passes 99 (outputs stay short enough to run a million calls). Widths from
// `*` take whole argument words and may be huge.
std::string make_format(std::span<const uint8_t> bytes) {
  std::string format;
  int digits = 0;
  for (uint8_t b : bytes) {
    if (b == 0 || format.size() + 1 == kFormatRoom) break;
    digits = (b >= '0' && b <= '9') ? digits + 1 : 0;
    if (digits > kMaxWidthDigits) continue;
    format += static_cast<char>(b);
  }
  return format;
}

enum class Verdict { Ok, Abandon };

struct Call {
  uint32_t buffer, size;
};

struct Case {
  Session &s;
  uint32_t format = 0;
  std::string text;  // the format itself
  std::array<uint32_t, kWords> words{};
  bool has_star = false;
  bool budget_inconclusive = false;  // a pool pointer may be taken as a width

  // Runs one snprintf; nullopt when the input has to be abandoned for a
  // reason that is not a fault of snprintf.
  std::optional<Outcome> run(Call call, const char *what) {
    std::vector<uint32_t> args = {call.buffer, call.size, format};
    args.insert(args.end(), words.begin(), words.end());
    Outcome o = s.guest.call("snprintf", args);
    ++counts().calls;
    switch (o.end) {
      case End::Returned:
        return o;
      case End::Budget:
        if (budget_inconclusive) {
          ++counts().star_budget;
          return std::nullopt;
        }
        fail("%s call of snprintf(%#x, %u, \"%s\") ran past %llu instructions", what, call.buffer,
             call.size, text.c_str(), static_cast<unsigned long long>(kBudget));
      case End::Faulted:
        // A word taken by %s as a pointer may point anywhere: a read fault
        // away from the guard pages is the caller's doing, not snprintf's.
        if (!guard_fault(o.kernel_message) &&
            o.kernel_message.find("fault reading") != std::string::npos) {
          ++counts().wild_pointer;
          return std::nullopt;
        }
        fail("%s call of snprintf(%#x, %u, \"%s\") faulted: %s", what, call.buffer, call.size,
             show({reinterpret_cast<const uint8_t *>(text.data()), text.size()}).c_str(),
             o.kernel_message.c_str());
      case End::Exited:
        fail("%s call of snprintf(\"%s\") ended the process with %d: %s", what, text.c_str(),
             o.exit_status, s.guest.console().c_str());
    }
    return std::nullopt;
  }

  // Whether the kernel's message names an address in one of the guard pages.
  bool guard_fault(const std::string &message) const {
    for (size_t at = message.find("0x"); at != std::string::npos; at = message.find("0x", at + 2)) {
      uint32_t address = static_cast<uint32_t>(std::strtoul(message.c_str() + at, nullptr, 16));
      if (s.in_guard(address)) return true;
    }
    return false;
  }

  void check_bound(const Outcome &o, uint32_t length, const char *what) const {
    uint64_t bytes = text.size() + 1 + length;
    uint64_t bound = kFixedInstructions + kInstructionsPerByte * bytes;
    if (o.instructions > kFixedInstructions)
      counts().most_per_byte =
          std::max(counts().most_per_byte, (o.instructions - kFixedInstructions) / bytes);
    if (o.instructions > bound)
      fail("%s call of snprintf(\"%s\") took %llu instructions for %u characters (bound %llu)",
           what, text.c_str(), static_cast<unsigned long long>(o.instructions), length,
           static_cast<unsigned long long>(bound));
  }
};

void fill_canary(Session &s) {
  std::vector<uint8_t> canary(kBufferRoom, kCanary);
  s.guest.write(s.buffer_end - kBufferRoom, canary);
}

Verdict fuzz_one(Session &s, vardek::fuzz::Input &in) {
  uint8_t size_kind = in.byte();
  uint32_t size_value = in.word();
  Case c{.s = s};
  c.words = make_words(in, s);
  c.text = make_format(in.rest());
  c.has_star = c.text.find('*') != std::string::npos;
  if (c.has_star) c.budget_inconclusive = clamp_for_stars(c.words, s);
  c.format = s.format_end - static_cast<uint32_t>(c.text.size() + 1);
  s.guest.write(c.format, {reinterpret_cast<const uint8_t *>(c.text.c_str()), c.text.size() + 1});

  // Sizes from 0 to the buffer room, and now and then one above 2^31, for
  // which only the terminator may be stored (2^31 itself still stores all).
  bool huge = size_kind % 16 == 0;
  uint32_t size = huge ? 0x80000001u + size_value % 0x7fffffffu : size_value % (kBufferRoom + 1);

  // Size 0, with the buffer pointer on the unmapped page: any store faults.
  std::optional<Outcome> zero = c.run({s.buffer_end, 0}, "size-0");
  if (!zero) return Verdict::Abandon;
  uint32_t length = zero->eax;
  if (static_cast<int32_t>(length) < 0) fail("size-0 result %d is negative", zero->eax);
  c.check_bound(*zero, length, "size-0");

  fill_canary(s);
  uint32_t buffer = huge ? s.buffer_end - 1 : s.buffer_end - size;
  std::optional<Outcome> cut = c.run({buffer, size}, "bounded");
  if (!cut) return Verdict::Abandon;
  if (cut->eax != length)
    fail("snprintf(\"%s\") returned %u with size %u but %u with size 0", c.text.c_str(), cut->eax,
         size, length);
  c.check_bound(*cut, length, "bounded");

  std::vector<uint8_t> room = s.guest.read(s.buffer_end - kBufferRoom, kBufferRoom);
  uint32_t start = buffer - (s.buffer_end - kBufferRoom);
  uint32_t stored = huge ? 0 : std::min(length, size == 0 ? 0 : size - 1);
  for (uint32_t i = 0; i < start; ++i)
    if (room[i] != kCanary)
      fail("snprintf(\"%s\", size %u) wrote %u bytes before its buffer", c.text.c_str(), size,
           start - i);
  if (size != 0 && room[start + stored] != 0)
    fail("snprintf(\"%s\", size %u) left no terminator after %u characters: %s", c.text.c_str(),
         size, stored, show(std::span(room).subspan(start)).c_str());
  for (uint32_t i = start + stored + (size != 0 ? 1 : 0); i < kBufferRoom; ++i)
    if (room[i] != kCanary)
      fail("snprintf(\"%s\", size %u) wrote byte %u past its %u characters and terminator",
           c.text.c_str(), size, i - start, stored);

  // The whole text, to compare the cut one with, when it fits the room.
  if (huge || stored == length || length + 1 > kBufferRoom) return Verdict::Ok;
  fill_canary(s);
  uint32_t whole_at = s.buffer_end - (length + 1);
  std::optional<Outcome> whole = c.run({whole_at, length + 1}, "whole");
  if (!whole) return Verdict::Abandon;
  if (whole->eax != length)
    fail("snprintf(\"%s\") returned %u with room for all, %u with size 0", c.text.c_str(),
         whole->eax, length);
  c.check_bound(*whole, length, "whole");
  std::vector<uint8_t> all = s.guest.read(whole_at, length + 1);
  if (all[length] != 0) fail("whole text of snprintf(\"%s\") not terminated", c.text.c_str());
  if (!std::equal(all.begin(), all.begin() + stored, room.begin() + start))
    fail("snprintf(\"%s\", size %u) stored %s, not the start of %s", c.text.c_str(), size,
         show(std::span(room).subspan(start, stored)).c_str(), show(all).c_str());
  return Verdict::Ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::unique_ptr<Session> &s = session();
  vardek::fuzz::Input in(data, size);
  ++counts().inputs;
  if (fuzz_one(*s, in) == Verdict::Abandon || s->guest.ended()) s.reset();
  if (counts().inputs % 100'000 == 0) report_counts();
  return 0;
}
