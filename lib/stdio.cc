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

constexpr integer_base base_d = {10, "0123456789", 0, 3};
constexpr integer_base base_o = {8, "01234567", 0, 3};
constexpr integer_base base_x = {16, "0123456789abcdef", 'x', 4};
constexpr integer_base base_X = {16, "0123456789ABCDEF", 'X', 4};

// Adds the decimal digit CH to VALUE, modulo 2^32.
constexpr uint32_t add_digit(uint32_t value, char ch) {
  return value * 10u + static_cast<uint32_t>(ch - '0');
}

// The flag bit of each character from ' ' to '0', 0 for those that are not flags.
struct flag_table {
  uint8_t bit['0' - ' ' + 1];
};
constexpr flag_table flag_bits = [] {
  flag_table table{};
  table.bit[' ' - ' '] = SPACE;
  table.bit['#' - ' '] = POUND;
  table.bit['\'' - ' '] = GROUP;
  table.bit['+' - ' '] = PLUS;
  table.bit['-' - ' '] = MINUS;
  table.bit['0' - ' '] = ZERO;
  return table;
}();

// Whether CH is plain text: neither the '%' that starts a conversion nor
// the terminator. Both lie at or below '%', so most text passes one compare.
inline bool is_plain(char ch) {
  return static_cast<unsigned char>(ch) > '%' || (ch != '%' && ch != '\0');
}

// Fills C from the conversion at FORMAT (just past the '%'), taking '*'
// arguments from ARGS; returns a pointer to the conversion character, which is
// the terminator when the format ends inside the conversion.
const char *parse_conversion(const char *format, printf_conversion *c, va_list *args) {
  // Most conversions are their conversion character alone. Flags, digits, '*'
  // and '.' all lie at or below '9'; above it only the length modifiers
  // belong to a conversion.
  if (static_cast<unsigned char>(*format) > '9') {
    switch (*format) {
      case 'h':
      case 'j':
      case 'l':
      case 't':
      case 'z':
        break;
      default:
        *c = {0, 0, -1, INT};
        return format;
    }
  }

  uint32_t flags = 0;
  for (;; ++format) {
    const uint32_t index = static_cast<unsigned char>(*format) - static_cast<uint32_t>(' ');
    if (index >= sizeof flag_bits.bit || flag_bits.bit[index] == 0) break;
    flags |= flag_bits.bit[index];
  }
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
  switch (*format) {
    case 'h':
      ++format;
      c->type = SHORT;
      if (*format == 'h') {
        ++format;
        c->type = CHAR;
      }
      break;
    case 'j':
      ++format;
      c->type = INTMAX;
      break;
    case 'l':
      ++format;
      c->type = LONG;
      if (*format == 'l') {
        ++format;
        c->type = LONGLONG;
      }
      break;
    case 't':
      ++format;
      c->type = PTRDIFFT;
      break;
    case 'z':
      ++format;
      c->type = SIZET;
      break;
  }
  return format;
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
    const size_t room = static_cast<size_t>(out->end - p);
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

// Stores the characters from S up to the first that ends a run: the '%' or
// terminator of a format when TEXT, the terminator of a string otherwise.
// Returns where it stopped. Scanning and copying are one pass.
template <bool text>
const char *put_until(printf_buffer *out, const char *s) {
  for (;;) {
    // Indexed from the ends of the room, as in put_run.
    char *const end = out->end;
    const ptrdiff_t room = end - out->p;
    const char *const from = s + room;
    ptrdiff_t i = -room;
    for (; i != 0; ++i) {
      const char ch = from[i];
      if (text ? !is_plain(ch) : ch == '\0') break;
      end[i] = ch;
    }
    out->p = end + i;
    s = from + i;
    if (i != 0) return s;
    out->flush(out);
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
  for (uint32_t v = static_cast<uint32_t>(value); v != 0; v /= 10)
    *--cp = static_cast<char>('0' + v % 10);
  return cp;
}

// The digits of VALUE in the base 2^BITS, stored as decimal_digits stores
// them: only shifts and masks.
template <unsigned bits>
char *power_of_two_digits(uint64_t value, char *cp, const char *digits) {
  constexpr uint32_t mask = (1u << bits) - 1;
  for (; value > UINT32_MAX; value >>= bits) *--cp = digits[static_cast<uint32_t>(value) & mask];
  for (uint32_t v = static_cast<uint32_t>(value); v != 0; v >>= bits) *--cp = digits[v & mask];
  return cp;
}

// Puts a ',' between groups of GROUP digits counted from LAST, moving the
// digits from CP towards the front; returns their new start.
char *group_digits(char *cp, char *last, uint32_t group) {
  const uint32_t n = static_cast<uint32_t>(last - cp);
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

// Writes the number whose magnitude is VALUE in its field. NEGATIVE is
// meaningful only when IS_SIGNED.
void format_integer(uintmax_t value, bool is_signed, bool negative, const integer_base *b,
                    const printf_conversion *c, printf_buffer *out) {
  // Digits, separators and precision zeros, stored from the end towards the
  // front, so that they read in order: 22 octal digits and 7 separators at
  // most, precision zeros up to 63 characters, and the first place for the
  // octal alternate-form '0'.
  char buf[64];
  char *const last = buf + sizeof buf;
  char *cp;
  if (b->base == 10)
    cp = decimal_digits(value, last);
  else if (b->base == 16)
    cp = power_of_two_digits<4>(value, last, b->digits);
  else
    cp = power_of_two_digits<3>(value, last, b->digits);

  int sign = 0;
  if (is_signed) {
    if (c->flags & PLUS)
      sign = negative ? '-' : '+';
    else if (c->flags & SPACE)
      sign = negative ? '-' : ' ';
    else if (negative)
      sign = '-';
  }
  const int x = (c->flags & POUND) && value != 0 ? b->x : 0;
  if (c->flags & GROUP) cp = group_digits(cp, last, static_cast<uint32_t>(b->group));

  const int precision = c->precision < 0 ? 1 : c->precision;
  while (last - cp < precision && last - cp < 63) *--cp = '0';
  if ((c->flags & POUND) && b->base == 8 && (cp == last || *cp != '0')) *--cp = '0';

  // At most 67 characters besides the padding: no overflow, and a negative
  // width (INT_MIN) pads nothing.
  const int used = static_cast<int>(last - cp) + (x != 0 ? 2 : 0) + (sign != 0 ? 1 : 0);
  const size_t pad_cnt = c->width > used ? static_cast<size_t>(c->width - used) : 0;

  if ((c->flags & (MINUS | ZERO)) == 0) put_run(out, nullptr, ' ', pad_cnt);
  if (sign != 0) put(out, static_cast<char>(sign));
  if (x != 0) {
    put(out, '0');
    put(out, static_cast<char>(x));
  }
  if (c->flags & ZERO) put_run(out, nullptr, '0', pad_cnt);
  put_run(out, cp, 0, static_cast<size_t>(last - cp));
  if (c->flags & MINUS) put_run(out, nullptr, ' ', pad_cnt);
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
    if (*format == '%') {
      put(out, '%');
      continue;
    }

    printf_conversion c;
    format = parse_conversion(format, &c, &args);
    const char conversion = *format;
    // Only the two 64-bit types take 8 bytes; every other one takes an int's
    // 4, whose low bits are then narrowed as the type says: one read of each
    // width rather than one per type.
    const bool wide = c.type == INTMAX || c.type == LONGLONG;
    if (conversion == 'd' || conversion == 'i') {
      intmax_t value;
      if (wide) {
        value = va_arg(args, long long);
      } else {
        // Under SIZET the 32 bits count as signed too: above 2^31 - 1 is negative.
        const int word = va_arg(args, int);
        if (c.type == CHAR)
          value = static_cast<signed char>(word);
        else if (c.type == SHORT)
          value = static_cast<short>(word);
        else if (c.type - CHAR <= SIZET - CHAR)  // INT, LONG, PTRDIFFT, SIZET
          value = word;
        else
          UNREACHABLE();
      }
      const bool negative = value < 0;
      const uintmax_t magnitude =
          negative ? 0 - static_cast<uintmax_t>(value) : static_cast<uintmax_t>(value);
      format_integer(magnitude, true, negative, &base_d, &c, out);
    } else if (conversion == 'o' || conversion == 'u' || conversion == 'x' || conversion == 'X') {
      uintmax_t value;
      if (wide) {
        value = va_arg(args, unsigned long long);
      } else {
        // A negative PTRDIFFT shows as 2^32 plus it: its 32 bits as they are.
        const unsigned int word = va_arg(args, unsigned int);
        if (c.type == CHAR)
          value = static_cast<unsigned char>(word);
        else if (c.type == SHORT)
          value = static_cast<unsigned short>(word);
        else
          value = word;
      }
      const integer_base *b;
      if (conversion == 'o')
        b = &base_o;
      else if (conversion == 'u')
        b = &base_d;
      else if (conversion == 'x')
        b = &base_x;
      else if (conversion == 'X')
        b = &base_X;
      else
        UNREACHABLE();
      format_integer(value, false, false, b, &c, out);
    } else if (conversion == 'c') {
      const char ch = static_cast<char>(va_arg(args, int));
      // A field of one character has no padding.
      if (c.width <= 1)
        put(out, ch);
      else
        format_string(&ch, 1, &c, out);
    } else if (conversion == 's') {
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
    } else if (conversion == 'p') {
      const void *p = va_arg(args, void *);
      c.flags = POUND;
      format_integer(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)), false, false, &base_x,
                     &c, out);
    } else if (conversion == 'e' || conversion == 'E' || conversion == 'f' || conversion == 'g' ||
               conversion == 'G' || conversion == 'n') {
      __printf("<<no %%%c in kernel>>", nullptr, out, conversion);
    } else {
      __printf("<<no %%%c conversion>>", nullptr, out, conversion);
      // A conversion cut short by the end of the format: never step
      // over the terminator.
      if (conversion == '\0') return;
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

// The flush of vsnprintf: the caller's buffer is full, or the scratch area.
void bounded_flush(printf_buffer *out) {
  auto *aux = reinterpret_cast<vsnprintf_aux *>(out);
  if (out->end == aux->scratch + sizeof aux->scratch)
    aux->dropped += sizeof aux->scratch;
  else
    aux->stop = out->p;
  out->p = aux->scratch;
  out->end = aux->scratch + sizeof aux->scratch;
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
  // Room for BUF_SIZE - 1 characters. A size of 0 has none, and so has a
  // size above 2^31, whose room is past what an int result can count.
  const size_t room = buf_size - 1 < 0x80000000u ? buf_size - 1 : 0;
  vsnprintf_aux aux;
  aux.stop = buffer;
  aux.dropped = 0;
  if (room != 0)
    aux.out = {buffer, buffer + room, bounded_flush};
  else
    aux.out = {aux.scratch, aux.scratch + sizeof aux.scratch, bounded_flush};
  interpret(format, args, &aux.out);
  uint32_t length;
  if (aux.out.end == aux.scratch + sizeof aux.scratch) {
    length = static_cast<uint32_t>(aux.stop - buffer) + aux.dropped +
             static_cast<uint32_t>(aux.out.p - aux.scratch);
  } else {
    aux.stop = aux.out.p;
    length = static_cast<uint32_t>(aux.stop - buffer);
  }
  if (buf_size > 0) *aux.stop = '\0';
  return static_cast<int>(length);
}

int snprintf(char *buffer, size_t buf_size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(buffer, buf_size, format, args);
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
