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

// The state of one vsnprintf call. The characters produced are those stored,
// P minus the buffer's start, plus those dropped; storing stops at END, the
// terminator's place. No counter decides where a character goes, so the
// buffer stays safe however long the output grows.
struct vsnprintf_aux {
  char *p;           // where the next stored character goes
  char *end;         // the place of the terminator once the buffer is full
  uint32_t dropped;  // characters produced after the buffer was full
};

// Stores CH while there is room before the terminator's place, else counts it.
[[gnu::always_inline]] inline void store(vsnprintf_aux &aux, char ch) {
  if (aux.p != aux.end)
    *aux.p++ = ch;
  else
    ++aux.dropped;
}

// The output function of vsnprintf.
void vsnprintf_helper(char ch, void *aux_) { store(*static_cast<vsnprintf_aux *>(aux_), ch); }

// The interpreter hands every character to its output function through the
// helpers below. When that function is vsnprintf_helper, this file's own,
// its body runs in place, inlined, instead of behind an indirect call per
// character: the one copy of the interpreter then serves snprintf at the
// speed of a specialised one. Every other output function (the console's,
// any other) is called through the pointer.

// Calls OUTPUT(CH, AUX).
[[gnu::always_inline]] inline void emit(char ch, output_function output, void *aux) {
  if (output == vsnprintf_helper)
    store(*static_cast<vsnprintf_aux *>(aux), ch);
  else
    output(ch, aux);
}

// Calls OUTPUT for each of the characters from FIRST up to the first that is
// not plain text; returns where it stopped. vsnprintf_helper's state is kept
// in registers for the run.
[[gnu::always_inline]] inline const char *emit_text(const char *first, output_function output,
                                                    void *aux) {
  if (output == vsnprintf_helper) {
    auto *target = static_cast<vsnprintf_aux *>(aux);
    vsnprintf_aux sink = *target;
    for (; is_plain(*first); ++first) store(sink, *first);
    *target = sink;
  } else {
    for (; is_plain(*first); ++first) output(*first, aux);
  }
  return first;
}

// Calls OUTPUT for each of the characters from FIRST up to LAST. For
// vsnprintf_helper the run's outcome is known at once: the first characters,
// as many as there is room for, are stored and the rest counted, so its test
// for room is made once rather than per character.
[[gnu::always_inline]] inline void emit_run(const char *first, const char *last,
                                            output_function output, void *aux) {
  if (output == vsnprintf_helper) {
    auto *sink = static_cast<vsnprintf_aux *>(aux);
    const size_t length = static_cast<size_t>(last - first);
    const size_t room = static_cast<size_t>(sink->end - sink->p);
    const size_t stored = length < room ? length : room;
    // Indexed from the ends by a count that rises to 0, so that the loop's
    // own increment sets the flags of its test.
    char *const p = sink->p + stored;
    const char *const from = first + stored;
    for (ptrdiff_t i = -static_cast<ptrdiff_t>(stored); i != 0; ++i) p[i] = from[i];
    sink->p = p;
    sink->dropped += static_cast<uint32_t>(length - stored);
  } else {
    for (; first != last; ++first) output(*first, aux);
  }
}

// Calls OUTPUT for each of the characters before LAST down to FIRST, in that
// order: the digits, which are stored least significant first.
// vsnprintf_helper's state is kept in registers for the run.
[[gnu::always_inline]] inline void emit_reversed(const char *first, const char *last,
                                                 output_function output, void *aux) {
  if (output == vsnprintf_helper) {
    auto *target = static_cast<vsnprintf_aux *>(aux);
    vsnprintf_aux sink = *target;
    while (last != first) store(sink, *--last);
    *target = sink;
  } else {
    while (last != first) output(*--last, aux);
  }
}

// Calls OUTPUT(CH, AUX) CNT times.
void output_dup(char ch, size_t cnt, output_function output, void *aux) {
  for (; cnt != 0; --cnt) emit(ch, output, aux);
}

// Writes the number whose magnitude is VALUE in its field. NEGATIVE is
// meaningful only when IS_SIGNED.
void format_integer(uintmax_t value, bool is_signed, bool negative, const integer_base *b,
                    const printf_conversion *c, output_function output, void *aux) {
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

  // Digits, separators and precision zeros, least significant first: 22 octal
  // digits and 7 separators at most, precision zeros up to 63 characters, and
  // the last place for the octal alternate-form '0'.
  char buf[64];
  char *cp = buf;
  constexpr unsigned never = ~0u;  // a countdown that no digit string exhausts
  const unsigned group = static_cast<unsigned>(b->group);
  unsigned until_separator = (c->flags & GROUP) ? group : never;
  auto store_digit = [&](unsigned digit) {
    if (until_separator == 0) {
      *cp++ = ',';
      until_separator = group;
    }
    --until_separator;
    *cp++ = b->digits[digit];
  };
  // The 64-bit remainder and quotient go to __umoddi3 and __udivdi3. The
  // divisor is passed through an empty asm for the quotient so that the
  // compiler cannot fuse the pair into one __udivmoddi4 call, which the
  // runtime does not provide.
  const uint64_t base64 = static_cast<uint64_t>(b->base);
  while (value > UINT32_MAX) {
    store_digit(static_cast<unsigned>(value % base64));
    uint64_t divisor = base64;
    asm("" : "+r"(divisor));
    value /= divisor;
  }
  // What is left fits in 32 bits: one divl per digit gives both.
  const uint32_t base32 = static_cast<uint32_t>(b->base);
  for (uint32_t v = static_cast<uint32_t>(value); v != 0; v /= base32) store_digit(v % base32);

  const int precision = c->precision < 0 ? 1 : c->precision;
  while (cp - buf < precision && cp - buf < 63) *cp++ = '0';
  if ((c->flags & POUND) && b->base == 8 && (cp == buf || cp[-1] != '0')) *cp++ = '0';

  // At most 67 characters besides the padding: no overflow, and a negative
  // width (INT_MIN) pads nothing.
  const int used = static_cast<int>(cp - buf) + (x != 0 ? 2 : 0) + (sign != 0 ? 1 : 0);
  const size_t pad_cnt = c->width > used ? static_cast<size_t>(c->width - used) : 0;

  if ((c->flags & (MINUS | ZERO)) == 0) output_dup(' ', pad_cnt, output, aux);
  if (sign != 0) emit(static_cast<char>(sign), output, aux);
  if (x != 0) {
    emit('0', output, aux);
    emit(static_cast<char>(x), output, aux);
  }
  if (c->flags & ZERO) output_dup('0', pad_cnt, output, aux);
  emit_reversed(buf, cp, output, aux);
  if (c->flags & MINUS) output_dup(' ', pad_cnt, output, aux);
}

// Writes LENGTH characters of STRING (NULs included) in a field of spaces.
void format_string(const char *string, int length, printf_conversion *c, output_function output,
                   void *aux) {
  // WIDTH > LENGTH, so the difference is positive and below 2^32.
  const size_t pad_cnt =
      c->width > length ? static_cast<size_t>(c->width) - static_cast<size_t>(length) : 0;
  if (!(c->flags & MINUS)) output_dup(' ', pad_cnt, output, aux);
  emit_run(string, string + (length > 0 ? length : 0), output, aux);
  if (c->flags & MINUS) output_dup(' ', pad_cnt, output, aux);
}

#define COLD __attribute__((cold, optimize("Os")))

// Units of print_human_readable_size, each 1024 times the one before.
constexpr const char *factors[] = {"bytes", "kB", "MB", "GB", "TB", nullptr};

}  // namespace

extern "C" {

void __vprintf(const char *format, va_list args, output_function output, void *aux) {
  for (;; ++format) {
    format = emit_text(format, output, aux);
    if (*format == '\0') return;
    ++format;
    if (*format == '%') {
      emit('%', output, aux);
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
      format_integer(magnitude, true, negative, &base_d, &c, output, aux);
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
      format_integer(value, false, false, b, &c, output, aux);
    } else if (conversion == 'c') {
      const char ch = static_cast<char>(va_arg(args, int));
      // A field of one character has no padding.
      if (c.width <= 1)
        emit(ch, output, aux);
      else
        format_string(&ch, 1, &c, output, aux);
    } else if (conversion == 's') {
      const char *s = va_arg(args, char *);
      if (s == nullptr) s = "(null)";
      // No precision is -1, the largest size_t: the whole string.
      const size_t length = strnlen(s, static_cast<size_t>(c.precision));
      // A string at least as long as its field has no padding.
      if (c.width <= static_cast<int>(length) && static_cast<int>(length) >= 0)
        emit_run(s, s + length, output, aux);
      else
        format_string(s, static_cast<int>(length), &c, output, aux);
    } else if (conversion == 'p') {
      const void *p = va_arg(args, void *);
      c.flags = POUND;
      format_integer(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)), false, false, &base_x,
                     &c, output, aux);
    } else if (conversion == 'e' || conversion == 'E' || conversion == 'f' || conversion == 'g' ||
               conversion == 'G' || conversion == 'n') {
      __printf("<<no %%%c in kernel>>", output, aux, conversion);
    } else {
      __printf("<<no %%%c conversion>>", output, aux, conversion);
      // A conversion cut short by the end of the format: never step
      // over the terminator.
      if (conversion == '\0') return;
    }
  }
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
  const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
  vsnprintf_aux aux = {buffer, reinterpret_cast<char *>(start + room), 0};
  __vprintf(format, args, vsnprintf_helper, &aux);
  if (buf_size > 0) *aux.p = '\0';
  const uint32_t stored = reinterpret_cast<uintptr_t>(aux.p) - start;
  return static_cast<int>(stored + aux.dropped);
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
