// SPDX-License-Identifier: MIT
// The format interpreter (conversion parser, integer and string renderers),
// bounded output into a buffer, printf, the hex dump and the size printer.
#include <ctype.h>
#include <debug.h>
#include <stdio.h>
#include <string.h>

static_assert(sizeof(int) == 4 && sizeof(long) == 4 && sizeof(long long) == 8);
static_assert(sizeof(intmax_t) == 8 && sizeof(uintmax_t) == 8);
static_assert(sizeof(size_t) == 4 && sizeof(ptrdiff_t) == 4 && sizeof(void *) == 4);
static_assert(sizeof(uintptr_t) == 4);

namespace {

using output_function = void (*)(char, void *);

// Flags of a conversion, one bit each.
enum : uint32_t {
  MINUS = 1 << 0,  // '-': pad on the right
  PLUS = 1 << 1,   // '+': sign every signed value
  SPACE = 1 << 2,  // ' ': a space in place of a '+'
  POUND = 1 << 3,  // '#': prefix 0x/0X in hexadecimal, a leading 0 in octal
  ZERO = 1 << 4,   // '0': pad with zeros after the sign and prefix
  GROUP = 1 << 5,  // '\'': a ',' between groups of digits
};

// The argument type named by a length modifier.
enum : uint32_t {
  CHAR = 1,  // hh
  SHORT,     // h
  INT,       // none
  INTMAX,    // j
  LONG,      // l
  LONGLONG,  // ll
  PTRDIFFT,  // t
  SIZET,     // z
};

// One parsed conversion: flags, width, precision and argument type.
struct printf_conversion {
  uint32_t flags;
  int width;      // 0 when none; never negative unless the width was INT_MIN
  int precision;  // -1 when none
  uint32_t type;
};

// A radix and how its numbers are written.
struct integer_base {
  int base;
  const char *digits;  // indexed by digit value
  int x;               // the letter after '0' in the alternate-form prefix; 0 for none
  int group;           // digits per group under GROUP
};

// What a character means where it stands in a conversion: one table for the
// conversion characters, the flags and the length modifiers, so that a
// conversion that is its letter alone costs one look-up.
enum : uint32_t {
  AS_REPORT,     // no conversion of ours: reported
  AS_NO_FLOAT,   // e E f g G n: reported as missing from the kernel
  AS_CHAR,       // c
  AS_STRING,     // s
  AS_POINTER,    // p
  AS_SIGNED,     // d i; this and the next four in the order of integer_bases
  AS_OCTAL,      // o
  AS_UNSIGNED,   // u
  AS_HEX,        // x
  AS_HEX_UPPER,  // X
  AS_PERCENT,    // '%', a conversion only right after the '%'
  MORE_FOLLOWS,  // a digit, '*' or '.', which the parser reads
};
constexpr uint32_t MODIFIER_OF = 0x40;  // | the type that a length modifier names
constexpr uint32_t FLAG_OF = 0x80;      // | the flag's bit

// The bases of the integer conversions, in the order of their meanings.
constexpr integer_base integer_bases[] = {
    {10, "0123456789", 0, 3},          // d i
    {8, "01234567", 0, 3},             // o
    {10, "0123456789", 0, 3},          // u
    {16, "0123456789abcdef", 'x', 4},  // x p
    {16, "0123456789ABCDEF", 'X', 4},  // X
};

// The meaning of each character from ' ' to 'z'; every other one is AS_REPORT.
struct character_table {
  uint8_t entry['z' - ' ' + 1];
};
constexpr character_table characters = [] {
  character_table table{};
  auto set = [&table](const char *chars, uint32_t meaning) {
    for (; *chars != '\0'; ++chars) table.entry[*chars - ' '] = static_cast<uint8_t>(meaning);
  };
  set(" ", FLAG_OF | SPACE);
  set("#", FLAG_OF | POUND);
  set("'", FLAG_OF | GROUP);
  set("+", FLAG_OF | PLUS);
  set("-", FLAG_OF | MINUS);
  set("0", FLAG_OF | ZERO);
  set("123456789*.", MORE_FOLLOWS);
  set("h", MODIFIER_OF | SHORT);
  set("j", MODIFIER_OF | INTMAX);
  set("l", MODIFIER_OF | LONG);
  set("t", MODIFIER_OF | PTRDIFFT);
  set("z", MODIFIER_OF | SIZET);
  set("eEfgGn", AS_NO_FLOAT);
  set("c", AS_CHAR);
  set("s", AS_STRING);
  set("p", AS_POINTER);
  set("di", AS_SIGNED);
  set("o", AS_OCTAL);
  set("u", AS_UNSIGNED);
  set("x", AS_HEX);
  set("X", AS_HEX_UPPER);
  set("%", AS_PERCENT);
  return table;
}();

inline uint32_t meaning_of(char ch) {
  const uint32_t index = static_cast<unsigned char>(ch) - static_cast<uint32_t>(' ');
  return index < sizeof characters.entry ? characters.entry[index] : uint32_t{AS_REPORT};
}

// Adds the decimal digit CH to VALUE, modulo 2^32.
constexpr uint32_t add_digit(uint32_t value, char ch) {
  return value * 10u + static_cast<uint32_t>(ch - '0');
}

// Whether CH is plain text: neither the '%' that starts a conversion nor
// the terminator. Both lie at or below '%', so most text passes one compare.
inline bool is_plain(char ch) {
  return static_cast<unsigned char>(ch) > '%' || (ch != '%' && ch != '\0');
}

// Fills C from the conversion at FORMAT (just past the '%'), taking '*'
// arguments from ARGS; returns a pointer to the conversion character, which is
// the terminator when the format ends inside the conversion. The interpreter
// comes here only for conversions with more than their letter.
[[gnu::noinline, gnu::optimize("Os")]] const char *parse_conversion(const char *format,
                                                                    printf_conversion *c,
                                                                    va_list *args) {
  uint32_t flags = 0;
  for (uint32_t meaning; (meaning = meaning_of(*format)) & FLAG_OF; ++format) flags |= meaning;
  flags &= ~FLAG_OF;
  if (flags & MINUS) flags &= ~ZERO;
  if (flags & PLUS) flags &= ~SPACE;

  uint32_t width;
  if (*format == '*') {
    ++format;
    width = static_cast<uint32_t>(va_arg(*args, int));
  } else {
    for (width = 0; isdigit(*format); ++format) width = add_digit(width, *format);
  }
  // A negative width means '-' and its magnitude; INT_MIN has none and stays
  // negative, which the renderers treat as no width.
  if (static_cast<int>(width) < 0) {
    width = 0u - width;
    flags = (flags | MINUS) & ~ZERO;
  }
  c->width = static_cast<int>(width);

  c->precision = -1;
  if (*format == '.') {
    ++format;
    if (*format == '*') {
      ++format;
      c->precision = va_arg(*args, int);
    } else {
      uint32_t precision = 0;
      for (; isdigit(*format); ++format) precision = add_digit(precision, *format);
      c->precision = static_cast<int>(precision);
    }
    if (c->precision < 0) c->precision = -1;
  }
  if (c->precision >= 0) flags &= ~ZERO;
  c->flags = flags;

  c->type = INT;
  const uint32_t meaning = meaning_of(*format);
  if (meaning & MODIFIER_OF) {
    c->type = meaning & ~MODIFIER_OF;
    ++format;
    // Only h and l double, into hh and ll.
    if (*format == format[-1] && (c->type == SHORT || c->type == LONG)) {
      ++format;
      c->type = c->type == SHORT ? CHAR : LONGLONG;
    }
  }
  return format;
}

// Reads an integer argument of TYPE, widened to 64 bits with its sign when
// IS_SIGNED, with zeros otherwise. Only the two 64-bit types take 8 bytes;
// every other one takes an int's 4, whose low bits are then narrowed as the
// type says. Under SIZET the 32 bits count as signed too, and a negative
// PTRDIFFT shows as 2^32 plus it: its 32 bits as they are.
[[gnu::always_inline]] inline uintmax_t fetch_integer(va_list &args, uint32_t type,
                                                      bool is_signed) {
  if (type == INTMAX || type == LONGLONG) return va_arg(args, unsigned long long);
  uint32_t word = va_arg(args, unsigned int);
  if (type == CHAR || type == SHORT) {
    const uint32_t shift = type == CHAR ? 24 : 16;
    word <<= shift;
    word = is_signed ? static_cast<uint32_t>(static_cast<int32_t>(word) >> shift) : word >> shift;
  } else if (type - CHAR > SIZET - CHAR) {
    UNREACHABLE();
  }
  return is_signed ? static_cast<uintmax_t>(static_cast<int64_t>(static_cast<int32_t>(word)))
                   : word;
}

using printf_buffer = __printf_buffer;

// Stores CH, handing the buffer on the moment it fills.
[[gnu::always_inline]] inline void put(printf_buffer *out, char ch) {
  char *const p = out->p;
  *p = ch;
  out->p = p + 1;
  if (p + 1 == out->end) out->flush(out);
}

// Stores LENGTH characters: those from S, or CH repeated when S is null. The
// room is tested once per piece, not per character.
void put_run(printf_buffer *out, const char *s, char ch, size_t length) {
  while (length != 0) {
    char *const p = out->p;
    const auto room = static_cast<size_t>(out->end - p);
    const size_t n = length < room ? length : room;
    // Indexed from the ends by a count that rises to 0, so that the loop's
    // own increment sets the flags of its test.
    char *const to = p + n;
    if (s != nullptr) {
      const char *const from = s + n;
      for (ptrdiff_t i = -static_cast<ptrdiff_t>(n); i != 0; ++i) to[i] = from[i];
      s = from;
    } else {
      for (ptrdiff_t i = -static_cast<ptrdiff_t>(n); i != 0; ++i) to[i] = ch;
    }
    out->p = to;
    length -= n;
    if (to == out->end) out->flush(out);
  }
}

// A word of a format or of a string, read and stored whole, and half of one.
using word = uint32_t __attribute__((may_alias));
using half_word = uint16_t __attribute__((may_alias));
constexpr uint32_t byte_ones = 0x01010101u;
constexpr uint32_t byte_highs = 0x80808080u;
// The unit of memory mapping: a read that stays within the page of a
// readable byte cannot fault, wherever it starts.
constexpr uintptr_t page_size = 4096;

// The bytes of W that end a run, a 0 or a '%' when TEXT, by their high bits;
// the lowest one set marks the first such byte exactly. A byte b borrows into
// its high bit in b - 1 when it is 0 (or from a lower byte's borrow, which
// only happens above a first 0), and the last two operations drop the bytes
// that have a high bit of their own. '%' has none, so b ^ '%' has b's.
template <bool text>
constexpr uint32_t stops_in(uint32_t w) {
  uint32_t found = w - byte_ones;
  if constexpr (text) found |= (w ^ (byte_ones * '%')) - byte_ones;
  return ((found | w) ^ w) & byte_highs;
}

// Stores the characters from S up to the first that ends a run: the '%' or
// terminator of a format when TEXT, the terminator of a string otherwise.
// Returns where it stopped. Scanning and copying are one pass, a word at a
// time, each word within the page of its first byte.
template <bool text>
const char *put_until(printf_buffer *out, const char *s) {
  char *p = out->p;
  for (;;) {
    char *const end = out->end;
    // The words before the end of S's page and short of the room's last
    // byte, which goes below with the flush. Indexed from their ends, as in
    // put_run.
    const auto page_left =
        static_cast<ptrdiff_t>(page_size - (reinterpret_cast<uintptr_t>(s) & (page_size - 1)));
    ptrdiff_t n = end - p - 1;
    if (n > page_left) n = page_left;
    n &= -static_cast<ptrdiff_t>(sizeof(word));
    const char *const from = s + n;
    char *const to = p + n;
    for (ptrdiff_t i = -n; i != 0; i += sizeof(word)) {
      uint32_t w = *reinterpret_cast<const word *>(from + i);
      if (const uint32_t found = stops_in<text>(w)) {
        // Only the bytes before the first that stops are stored.
        const auto before = static_cast<uint32_t>(__builtin_ctz(found)) / 8;
        p = to + i;
        if (before & 2) {
          *reinterpret_cast<half_word *>(p) = static_cast<uint16_t>(w);
          p += 2;
          w >>= 16;
        }
        if (before & 1) *p++ = static_cast<char>(w);
        out->p = p;
        return from + i + before;
      }
      *reinterpret_cast<word *>(to + i) = w;
    }
    s = from;
    p = to;
    // A byte by itself: the room's last, or across the end of a page.
    const char ch = *s;
    if (text ? !is_plain(ch) : ch == '\0') {
      out->p = p;
      return s;
    }
    *p++ = ch;
    ++s;
    if (p == end) {
      out->p = p;
      out->flush(out);
      p = out->p;
    }
  }
}

// Divides VALUE by D and returns the remainder: two divl, the first one's
// remainder, below D, keeping the second's quotient within 32 bits.
inline uint32_t divide_by_word(uint64_t &value, uint32_t d) {
  uint32_t high, low, r;
  asm("divl %4" : "=a"(high), "=d"(r) : "a"(static_cast<uint32_t>(value >> 32)), "d"(0u), "rm"(d));
  asm("divl %4" : "=a"(low), "=d"(r) : "a"(static_cast<uint32_t>(value)), "d"(r), "rm"(d));
  value = uint64_t{high} << 32 | low;
  return r;
}

// Stores the decimal digits of VALUE before CP, least significant first;
// returns the first. A 64-bit value goes by chunks of nine digits, one 64-bit
// division each, and 32-bit arithmetic does the digits of each chunk, where
// the compiler divides by 10 with a multiplication.
char *decimal_digits(uint64_t value, char *cp) {
  constexpr uint32_t chunk = 1000000000;
  constexpr int chunk_digits = 9;
  while (value > UINT32_MAX) {
    uint32_t digits = divide_by_word(value, chunk);
    for (int i = 0; i < chunk_digits; ++i, digits /= 10)
      *--cp = static_cast<char>('0' + digits % 10);
  }
  for (auto v = static_cast<uint32_t>(value); v != 0; v /= 10)
    *--cp = static_cast<char>('0' + v % 10);
  return cp;
}

// The digits of VALUE in the base 2^BITS, stored as decimal_digits stores
// them: only shifts and masks.
char *power_of_two_digits(uint64_t value, char *cp, const char *digits, unsigned bits) {
  const uint32_t mask = (1u << bits) - 1;
  for (; value > UINT32_MAX; value >>= bits) *--cp = digits[static_cast<uint32_t>(value) & mask];
  for (auto v = static_cast<uint32_t>(value); v != 0; v >>= bits) *--cp = digits[v & mask];
  return cp;
}

// Puts a ',' between groups of GROUP digits counted from LAST, moving the
// digits from CP towards the front; returns their new start.
char *group_digits(char *cp, char *last, uint32_t group) {
  const auto n = static_cast<uint32_t>(last - cp);
  if (n <= group) return cp;
  const uint32_t separators = (n - 1) / group;
  char *const start = cp - separators;
  // Forward, from the most significant digit: the destination trails the
  // source by the separators still to come, so nothing is overwritten unread.
  char *to = start;
  for (uint32_t run = n - separators * group;; run = group) {
    for (; run != 0; --run) *to++ = *cp++;
    if (cp == last) break;
    *to++ = ',';
  }
  return start;
}

// Writes the number whose magnitude is VALUE in its field, after the sign
// character SIGN (0 for none).
[[gnu::noinline]] void format_integer(uintmax_t value, int sign, const integer_base *b,
                                      const printf_conversion *c, printf_buffer *out) {
  // Stored from the end towards the front, so that they read in order: up to
  // 63 characters of digits, separators (22 octal digits and 7 separators at
  // most) and precision zeros; then the octal alternate-form '0' or the
  // prefix 0x, and the sign.
  char buf[66];
  char *const last = buf + sizeof buf;
  char *cp;
  if (b->base == 10)
    cp = decimal_digits(value, last);
  else
    cp = power_of_two_digits(value, last, b->digits, b->base == 16 ? 4 : 3);

  const uint32_t flags = c->flags;
  if (flags & GROUP) cp = group_digits(cp, last, static_cast<uint32_t>(b->group));
  constexpr int most_digits = 63;
  if (c->precision < 0) {
    if (cp == last) *--cp = '0';  // the default precision, 1
  } else {
    while (last - cp < c->precision && last - cp < most_digits) *--cp = '0';
  }
  if ((flags & POUND) && b->base == 8 && (cp == last || *cp != '0')) *--cp = '0';
  char *const digits = cp;
  if ((flags & POUND) && b->x != 0 && value != 0) {
    *--cp = static_cast<char>(b->x);
    *--cp = '0';
  }
  if (sign != 0) *--cp = static_cast<char>(sign);

  // At most 65 characters besides the padding: no overflow, and a negative
  // width (INT_MIN) pads nothing.
  const int used = static_cast<int>(last - cp);
  size_t trailing = 0;
  if (c->width > used) {
    const auto pad_cnt = static_cast<size_t>(c->width - used);
    if (flags & MINUS) {
      trailing = pad_cnt;
    } else if (flags & ZERO) {
      // The sign and prefix, then the zeros, then the digits.
      put_run(out, cp, 0, static_cast<size_t>(digits - cp));
      put_run(out, nullptr, '0', pad_cnt);
      cp = digits;
    } else {
      put_run(out, nullptr, ' ', pad_cnt);
    }
  }
  // Nearly always room for all: one test and a copy, by words and then the
  // bytes left, indexed from the ends.
  const auto n = static_cast<size_t>(last - cp);
  char *const p = out->p;
  if (n < static_cast<size_t>(out->end - p)) {
    char *const to = p + n;
    auto i = -static_cast<ptrdiff_t>(n);
    for (; i <= -static_cast<ptrdiff_t>(sizeof(word)); i += sizeof(word))
      *reinterpret_cast<word *>(to + i) = *reinterpret_cast<const word *>(last + i);
    for (; i != 0; ++i) to[i] = last[i];
    out->p = to;
  } else {
    put_run(out, cp, 0, n);
  }
  if (trailing != 0) put_run(out, nullptr, ' ', trailing);
}

// Writes LENGTH characters of STRING (NULs included) in a field of spaces.
void format_string(const char *string, int length, const printf_conversion *c, printf_buffer *out) {
  // WIDTH > LENGTH, so the difference is positive and below 2^32.
  const size_t pad_cnt =
      c->width > length ? static_cast<size_t>(c->width) - static_cast<size_t>(length) : 0;
  if (!(c->flags & MINUS)) put_run(out, nullptr, ' ', pad_cnt);
  put_run(out, string, 0, static_cast<size_t>(length > 0 ? length : 0));
  if (c->flags & MINUS) put_run(out, nullptr, ' ', pad_cnt);
}

// The interpreter proper, over a buffer filled in place.
[[gnu::noinline]] void interpret(const char *format, va_list args, printf_buffer *out) {
  for (;; ++format) {
    // Empty runs of text, between two conversions, cost one test.
    if (is_plain(*format)) format = put_until<true>(out, format);
    if (*format == '\0') return;
    ++format;

    printf_conversion c;
    uint32_t meaning = meaning_of(*format);
    if (meaning < AS_PERCENT) {
      // Most conversions are their letter alone.
      c = {0, 0, -1, INT};
    } else if (meaning == AS_PERCENT) {
      put(out, '%');
      continue;
    } else {
      format = parse_conversion(format, &c, &args);
      meaning = meaning_of(*format);
      // A '%', flag, digit or modifier is no conversion where the parser stops.
      if (meaning >= AS_PERCENT) meaning = AS_REPORT;
    }
    const char conversion = *format;
    switch (meaning) {
      case AS_POINTER:
        // The address as a 32-bit word in the alternate form of %x.
        c.flags = POUND;
        c.type = INT;
        meaning = AS_HEX;
        [[fallthrough]];
      case AS_SIGNED:
      case AS_OCTAL:
      case AS_UNSIGNED:
      case AS_HEX:
      case AS_HEX_UPPER: {
        const bool is_signed = meaning == AS_SIGNED;
        uintmax_t value = fetch_integer(args, c.type, is_signed);
        int sign = 0;
        if (is_signed) {
          if (static_cast<intmax_t>(value) < 0) {
            sign = '-';
            value = 0 - value;  // 2^63 for the most negative value
          } else if (c.flags & PLUS) {
            sign = '+';
          } else if (c.flags & SPACE) {
            sign = ' ';
          }
        }
        format_integer(value, sign, &integer_bases[meaning - AS_SIGNED], &c, out);
        break;
      }
      case AS_CHAR: {
        const char ch = static_cast<char>(va_arg(args, int));
        // A field of one character has no padding.
        if (c.width <= 1)
          put(out, ch);
        else
          format_string(&ch, 1, &c, out);
        break;
      }
      case AS_STRING: {
        const char *s = va_arg(args, char *);
        if (s == nullptr) s = "(null)";
        if (c.precision < 0 && c.width <= 0) {
          // The whole string and no padding: found and stored in one pass.
          put_until<false>(out, s);
        } else {
          // No precision is -1, the largest size_t: the whole string.
          const size_t length = strnlen(s, static_cast<size_t>(c.precision));
          format_string(s, static_cast<int>(length), &c, out);
        }
        break;
      }
      case AS_NO_FLOAT:
        __printf("<<no %%%c in kernel>>", nullptr, out, conversion);
        break;
      default:
        __printf("<<no %%%c conversion>>", nullptr, out, conversion);
        // A conversion cut short by the end of the format: never step
        // over the terminator.
        if (conversion == '\0') return;
        break;
    }
  }
}

// A buffer of one character in front of any other output function, which
// thus receives each character the moment it is produced.
struct one_by_one {
  printf_buffer out;
  output_function output;
  void *aux;
  char ch;
};

void pass_on(printf_buffer *out) {
  auto *self = reinterpret_cast<one_by_one *>(out);
  self->output(self->ch, self->aux);
  out->p = &self->ch;
}

// The state of one vsnprintf call. Characters are stored into the caller's
// buffer until it holds all it has room for; from then on they go to a
// scratch area, where they are only counted. Room is tested by the buffer's
// end alone, so the caller's buffer stays safe however long the output grows.
struct vsnprintf_aux {
  printf_buffer out;
  char *stop;        // the terminator's place, once the caller's buffer is full
  uint32_t dropped;  // characters counted in the scratch area and discarded
  char scratch[64];
};

// The flush of vsnprintf: the caller's buffer is full (STOP and DROPPED are
// set here, so that the calls that never flush never set them), or the
// scratch area is.
void bounded_flush(printf_buffer *out) {
  auto *aux = reinterpret_cast<vsnprintf_aux *>(out);
  char *const scratch_end = aux->scratch + sizeof aux->scratch;
  if (out->end == scratch_end) {
    aux->dropped += sizeof aux->scratch;
  } else {
    aux->stop = out->p;
    aux->dropped = 0;
    out->end = scratch_end;
  }
  out->p = aux->scratch;
}

// The length and terminator of a vsnprintf call whose output did not fit.
int finish_cut(const vsnprintf_aux *aux, const char *buffer, size_t buf_size) {
  if (buf_size > 0) *aux->stop = '\0';
  return static_cast<int>(static_cast<uint32_t>(aux->stop - buffer) + aux->dropped +
                          static_cast<uint32_t>(aux->out.p - aux->scratch));
}

// vsnprintf itself, inlined into snprintf too, which thus makes no second call.
[[gnu::always_inline]] inline int format_bounded(char *buffer, size_t buf_size, const char *format,
                                                 va_list args) {
  // Room for BUF_SIZE - 1 characters. A size of 0 has none, and so has a
  // size above 2^31, whose room is past what an int result can count.
  const size_t room = buf_size - 1 < 0x80000000u ? buf_size - 1 : 0;
  vsnprintf_aux aux;
  aux.out = {buffer, buffer + room, bounded_flush};
  // No room: full from the start.
  if (room == 0) bounded_flush(&aux.out);
  interpret(format, args, &aux.out);
  if (aux.out.end == aux.scratch + sizeof aux.scratch) return finish_cut(&aux, buffer, buf_size);
  *aux.out.p = '\0';
  return static_cast<int>(aux.out.p - buffer);
}

#define COLD __attribute__((cold, optimize("Os")))

// Units of print_human_readable_size, each 1024 times the one before.
constexpr const char *factors[] = {"bytes", "kB", "MB", "GB", "TB", nullptr};

}  // namespace

extern "C" {

void __vprintf(const char *format, va_list args, output_function output, void *aux) {
  if (output == nullptr) {
    interpret(format, args, static_cast<printf_buffer *>(aux));
    return;
  }
  one_by_one adapter;
  adapter.out = {&adapter.ch, &adapter.ch + 1, pass_on};
  adapter.output = output;
  adapter.aux = aux;
  interpret(format, args, &adapter.out);
}

void __printf(const char *format, output_function output, void *aux, ...) {
  va_list args;
  va_start(args, aux);
  __vprintf(format, args, output, aux);
  va_end(args);
}

int vsnprintf(char *buffer, size_t buf_size, const char *format, va_list args) {
  return format_bounded(buffer, buf_size, format, args);
}

int snprintf(char *buffer, size_t buf_size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int length = format_bounded(buffer, buf_size, format, args);
  va_end(args);
  return length;
}

int printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int length = vprintf(format, args);
  va_end(args);
  return length;
}

// The presentation routines print through printf and putchar, whose traps
// dwarf their own work: compiled for size.
COLD void hex_dump(uintptr_t ofs, const void *buf_, size_t size, bool ascii) {
  constexpr size_t per_line = 16;
  constexpr size_t hyphen_column = per_line / 2 - 1;
  const uint8_t *buf = static_cast<const uint8_t *>(buf_);
  while (size != 0) {
    const size_t start = ofs % per_line;
    const size_t end = per_line - start > size ? start + size : per_line;
    const size_t n = end - start;

    printf("%08jx  ", static_cast<uintmax_t>(ofs - start));
    for (size_t i = 0; i < start; ++i) printf("   ");
    for (size_t i = start; i < end; ++i)
      printf("%02hhx%c", buf[i - start], i == hyphen_column ? '-' : ' ');
    if (ascii) {
      for (size_t i = end; i < per_line; ++i) printf("   ");
      putchar('|');
      for (size_t i = 0; i < start; ++i) putchar(' ');
      for (size_t i = start; i < end; ++i) putchar(isprint(buf[i - start]) ? buf[i - start] : '.');
      for (size_t i = end; i < per_line; ++i) putchar(' ');
      putchar('|');
    }
    putchar('\n');

    ofs += n;
    buf += n;
    size -= n;
  }
}

COLD void print_human_readable_size(uint64_t size) {
  if (size == 1) {
    printf("1 byte");
    return;
  }
  const char *const *fp = factors;
  for (; size >= 1024 && fp[1] != nullptr; ++fp) size /= 1024;
  printf("%llu %s", static_cast<unsigned long long>(size), *fp);
}

}  // extern "C"
