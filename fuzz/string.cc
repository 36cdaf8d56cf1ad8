// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the string and memory routines of a shipped program (mintfel)
// against the host's C library, and strlcpy/strlcat against libbsd, on the
// inputs where the two are meant to agree. Every input of a routine ends on
// the last byte of a mapped page, so a read or write past it faults; the
// bytes of each page around the input must come back as the host leaves them.
#include <bsd/string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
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

constexpr uint32_t kRoom = 512;  // bytes of each scratch region
using Bytes = std::vector<uint8_t>;

// One scratch region in the guest, ending where an unmapped page begins, and
// its host twin on which the C library does the same work.
struct Region {
  uint32_t base = 0;  // guest address of its first byte
  Bytes host = Bytes(kRoom);
  uint32_t end() const { return base + kRoom; }
  uint32_t at(size_t offset) const { return base + static_cast<uint32_t>(offset); }
};

struct Session {
  Guest guest;
  std::array<Region, 3> regions;
  Session() : guest(vardek::fuzz::program("mintfel")) {
    for (Region &r : regions) r.base = guest.alloc_guarded(kRoom);
  }
};

std::unique_ptr<Session> &session() {
  static std::unique_ptr<Session> s;
  if (!s) s = std::make_unique<Session>();
  return s;
}

// Bytes for a routine: a length and that many bytes. In "alphabet" inputs the
// bytes are folded onto a few letters so that matches, runs and delimiters
// are common.
Bytes take(vardek::fuzz::Input &in, size_t max, bool alphabet, bool string) {
  static constexpr char kLetters[] = {'a', 'b', ' ', ',', '\x80'};
  size_t length = in.byte() % (max + 1);
  Bytes out;
  for (size_t i = 0; i < length && !in.empty(); ++i) {
    uint8_t b = in.byte();
    if (alphabet) b = static_cast<uint8_t>(kLetters[b % sizeof kLetters]);
    if (string && b == 0) b = 'z';
    out.push_back(b);
  }
  if (string) out.push_back(0);
  return out;
}

enum Op : uint8_t {
  MEMCPY,
  MEMMOVE,
  MEMCMP,
  MEMCHR,
  MEMSET,
  STRLEN,
  STRNLEN,
  STRCMP,
  STRCHR,
  STRRCHR,
  STRSPN,
  STRCSPN,
  STRPBRK,
  STRSTR,
  STRTOK_R,
  STRLCPY,
  STRLCAT,
  OP_COUNT
};
constexpr std::array<const char *, OP_COUNT> kNames = {
    "memcpy",  "memmove", "memcmp",  "memchr",  "memset", "strlen",   "strnlen", "strcmp", "strchr",
    "strrchr", "strspn",  "strcspn", "strpbrk", "strstr", "strtok_r", "strlcpy", "strlcat"};

int sign(int v) { return (v > 0) - (v < 0); }

class Run {
 public:
  Run(Session &s, Op op) : s_(s), op_(op) {}

  // Places BYTES so that they end at the end of region R, in both twins, and
  // fills the rest of both with FILL. Returns the offset of the first byte.
  size_t place(int r, const Bytes &bytes, uint8_t fill) {
    Region &region = s_.regions[r];
    std::fill(region.host.begin(), region.host.end(), fill);
    size_t offset = kRoom - bytes.size();
    std::copy(bytes.begin(), bytes.end(), region.host.begin() + offset);
    s_.guest.write(region.base, region.host);
    return offset;
  }

  uint32_t call(std::initializer_list<uint32_t> words) {
    Outcome o = s_.guest.call(kNames[op_], words);
    if (o.end != End::Returned)
      fail("%s ended the process (%d): %s%s", kNames[op_], o.exit_status, o.kernel_message.c_str(),
           s_.guest.console().c_str());
    return o.eax;
  }

  // The guest's region R must hold what the host's twin holds.
  void same_bytes(int r) {
    const Region &region = s_.regions[r];
    Bytes guest = s_.guest.read(region.base, kRoom);
    if (guest != region.host) {
      size_t first =
          std::mismatch(guest.begin(), guest.end(), region.host.begin()).first - guest.begin();
      size_t from = first < 8 ? 0 : first - 8;
      size_t count = std::min<size_t>(32, kRoom - from);
      fail("%s: region %d differs from byte %zu\n  ours: %s\n  host: %s", kNames[op_], r, first,
           show(std::span(guest).subspan(from, count)).c_str(),
           show(std::span(region.host).subspan(from, count)).c_str());
    }
  }

  // A guest pointer result against the host's pointer into region R's twin.
  void same_pointer(uint32_t ours, const void *host, int r) {
    const Region &region = s_.regions[r];
    uint32_t expected =
        host == nullptr ? 0 : region.at(static_cast<const uint8_t *>(host) - region.host.data());
    if (ours != expected) fail("%s returned %#x, the host %#x", kNames[op_], ours, expected);
  }

  void same_value(uint32_t ours, uint64_t host) {
    if (ours != host)
      fail("%s returned %u, the host %llu", kNames[op_], ours,
           static_cast<unsigned long long>(host));
  }

  Region &region(int r) { return s_.regions[r]; }
  char *host_chars(int r, size_t offset) {
    return reinterpret_cast<char *>(s_.regions[r].host.data() + offset);
  }

 private:
  Session &s_;
  Op op_;
};

void fuzz_one(Session &s, vardek::fuzz::Input &in) {
  uint8_t control = in.byte();
  Op op = static_cast<Op>(control % OP_COUNT);
  bool alphabet = control & 0x80;
  uint8_t fill = in.byte();
  uint32_t number = in.word();
  Run run(s, op);

  switch (op) {
    case MEMCPY:
    case MEMCMP: {
      Bytes a = take(in, kRoom, alphabet, false), b = take(in, kRoom, alphabet, false);
      size_t size = std::min(a.size(), b.size());
      a.resize(size);
      b.resize(size);
      if (op == MEMCMP && !b.empty() && (number & 1)) b = a;  // equal blocks, or a late difference
      if (op == MEMCMP && !b.empty() && (number & 2)) b.back() ^= static_cast<uint8_t>(number >> 8);
      size_t da = run.place(0, a, fill), db = run.place(1, b, fill);
      if (op == MEMCPY) {
        uint32_t r = run.call({run.region(0).at(da), run.region(1).at(db), uint32_t(size)});
        std::memcpy(run.host_chars(0, da), run.host_chars(1, db), size);
        run.same_value(r, run.region(0).at(da));
        run.same_bytes(0);
        run.same_bytes(1);
      } else {
        uint32_t r = run.call({run.region(0).at(da), run.region(1).at(db), uint32_t(size)});
        run.same_value(
            uint32_t(r),
            uint32_t(sign(std::memcmp(run.host_chars(0, da), run.host_chars(1, db), size))));
      }
      break;
    }
    case MEMMOVE: {
      Bytes block = take(in, kRoom, alphabet, false);
      size_t n = block.size();
      size_t size = n == 0 ? 0 : number % (n + 1);
      size_t from = n == size ? 0 : (number >> 10) % (n - size + 1);
      size_t to = n == size ? 0 : (number >> 20) % (n - size + 1);
      size_t d = run.place(0, block, fill);
      uint32_t r = run.call({run.region(0).at(d + to), run.region(0).at(d + from), uint32_t(size)});
      std::memmove(run.host_chars(0, d + to), run.host_chars(0, d + from), size);
      run.same_value(r, run.region(0).at(d + to));
      run.same_bytes(0);
      break;
    }
    case MEMCHR: {
      Bytes block = take(in, kRoom, alphabet, false);
      size_t d = run.place(0, block, fill);
      uint32_t r = run.call({run.region(0).at(d), number, uint32_t(block.size())});
      run.same_pointer(r, std::memchr(run.host_chars(0, d), int(number & 0xff), block.size()), 0);
      break;
    }
    case MEMSET: {
      Bytes block = take(in, kRoom, alphabet, false);
      size_t d = run.place(0, block, fill);
      uint32_t r = run.call({run.region(0).at(d), number, uint32_t(block.size())});
      std::memset(run.host_chars(0, d), int(number & 0xff), block.size());
      run.same_value(r, run.region(0).at(d));
      run.same_bytes(0);
      break;
    }
    case STRLEN:
    case STRNLEN: {
      // strnlen also gets arrays without a terminator, up to maxlen bytes long.
      bool bare = op == STRNLEN && (number & 0x80000000u);
      Bytes text = take(in, kRoom - 1, alphabet, !bare);
      uint32_t maxlen =
          (number & 0x40000000u) ? 0xffffffffu - (number & 0xf) : number % (kRoom + 1);
      if (bare) maxlen = std::min<uint32_t>(maxlen, uint32_t(text.size()));
      size_t d = run.place(0, text, fill);
      if (op == STRLEN) {
        run.same_value(run.call({run.region(0).at(d)}), std::strlen(run.host_chars(0, d)));
      } else {
        run.same_value(run.call({run.region(0).at(d), maxlen}),
                       strnlen(run.host_chars(0, d), maxlen));
      }
      break;
    }
    case STRCMP: {
      Bytes a = take(in, kRoom - 1, alphabet, true), b = take(in, kRoom - 1, alphabet, true);
      if (number & 1) b = a;
      if ((number & 2) && b.size() > 1) b[(number >> 8) % (b.size() - 1)] ^= 0x80;
      size_t da = run.place(0, a, fill), db = run.place(1, b, fill);
      uint32_t r = run.call({run.region(0).at(da), run.region(1).at(db)});
      run.same_value(r, uint32_t(sign(std::strcmp(run.host_chars(0, da), run.host_chars(1, db)))));
      break;
    }
    case STRCHR:
    case STRRCHR: {
      Bytes text = take(in, kRoom - 1, alphabet, true);
      // The sought character: often one from the text, with junk in the upper bits.
      uint32_t c = number;
      if ((number & 0x100) && text.size() > 1) c = (number & ~0xffu) | text[number % text.size()];
      size_t d = run.place(0, text, fill);
      uint32_t r = run.call({run.region(0).at(d), c});
      const char *host = run.host_chars(0, d);
      // The C library's strrchr finds the terminator when asked for NUL; ours
      // never counts the terminator as a match.
      const char *expected = op == STRCHR      ? std::strchr(host, int(char(c)))
                             : char(c) == '\0' ? nullptr
                                               : std::strrchr(host, int(char(c)));
      run.same_pointer(r, expected, 0);
      break;
    }
    case STRSPN:
    case STRCSPN:
    case STRPBRK:
    case STRSTR: {
      Bytes text = take(in, kRoom - 1, alphabet, true), set = take(in, 16, alphabet, true);
      if (op == STRSTR && (number & 1) && text.size() > 1) {  // a needle cut from the haystack
        size_t from = (number >> 4) % (text.size() - 1);
        size_t length = (number >> 16) % (text.size() - from);
        set.assign(text.begin() + from, text.begin() + from + length);
        set.push_back(0);
      }
      size_t dt = run.place(0, text, fill), ds = run.place(1, set, fill);
      uint32_t r = run.call({run.region(0).at(dt), run.region(1).at(ds)});
      const char *t = run.host_chars(0, dt), *z = run.host_chars(1, ds);
      if (op == STRSPN) run.same_value(r, std::strspn(t, z));
      if (op == STRCSPN) run.same_value(r, std::strcspn(t, z));
      if (op == STRPBRK) run.same_pointer(r, std::strpbrk(t, z), 0);
      if (op == STRSTR) run.same_pointer(r, std::strstr(t, z), 0);
      break;
    }
    case STRTOK_R: {
      Bytes text = take(in, kRoom - 1, true, true), delimiters = take(in, 4, true, true);
      size_t dt = run.place(0, text, fill), dd = run.place(1, delimiters, fill);
      // The save pointer lives in region 2, in the guest and on the host.
      uint32_t save = run.region(2).end() - 4;
      char *host_save = nullptr;
      char *host_text = run.host_chars(0, dt);
      for (int i = 0; i < 8; ++i) {
        uint32_t s_arg = i == 0 ? run.region(0).at(dt) : 0;
        uint32_t r = run.call({s_arg, run.region(1).at(dd), save});
        char *h = strtok_r(i == 0 ? host_text : nullptr, run.host_chars(1, dd), &host_save);
        run.same_pointer(r, h, 0);
        run.same_pointer(s.guest.read_word(save), host_save, 0);
        run.same_bytes(0);
      }
      break;
    }
    case STRLCPY: {
      Bytes src = take(in, kRoom - 1, alphabet, true);
      uint32_t size = number % (kRoom + 1);
      size_t ds = run.place(1, src, fill);
      Bytes old = take(in, kRoom, false, false);  // what the destination held before
      old.resize(size, fill ^ 0xff);
      size_t dd = run.place(0, old, fill);
      uint32_t r = run.call({run.region(0).at(dd), run.region(1).at(ds), size});
      run.same_value(r, strlcpy(run.host_chars(0, dd), run.host_chars(1, ds), size));
      run.same_bytes(0);
      break;
    }
    case STRLCAT: {
      // The destination holds a string of dst_len bytes and has SIZE bytes of
      // room; its page ends after the larger of the two. libbsd measures the
      // string only within SIZE, so the results agree while dst_len <= SIZE;
      // past that ours counts the whole string and writes nothing.
      Bytes src = take(in, kRoom - 1, alphabet, true);
      Bytes dst = take(in, kRoom / 2, alphabet, true);
      size_t dst_len = dst.size() - 1;
      uint32_t size = number % (kRoom / 2 + 1);
      if (dst.size() < size) dst.resize(size, uint8_t(fill ^ 0x5a));
      size_t ds = run.place(1, src, fill), dd = run.place(0, dst, fill);
      uint32_t r = run.call({run.region(0).at(dd), run.region(1).at(ds), size});
      if (dst_len <= size) {
        run.same_value(r, strlcat(run.host_chars(0, dd), run.host_chars(1, ds), size));
      } else {
        run.same_value(r, dst_len + src.size() - 1);
      }
      run.same_bytes(0);
      break;
    }
    case OP_COUNT:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::unique_ptr<Session> &s = session();
  vardek::fuzz::Input in(data, size);
  fuzz_one(*s, in);
  return 0;
}
