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

// The pieces below stay functions of their own, each called where the
// interpreter's structure says: an output function is called once per
// character, not inlined into its caller or cloned for one output.
#define OUT_OF_LINE __attribute__((noinline, noclone))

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

// Digits, separators and precision zeros that format_integer stages; the
// last place is kept for the octal alternate-form '0'.
constexpr int digit_buffer_size = 64;

// Adds the decimal digit CH to VALUE, modulo 2^32.
constexpr uint32_t add_digit(uint32_t value, char ch) {
  return value * 10u + static_cast<uint32_t>(ch - '0');
}

// Fills C from the conversion at FORMAT (just past the '%'), taking '*'
// arguments from ARGS; returns a pointer to the conversion character, which is
// the terminator when the format ends inside the conversion.
OUT_OF_LINE const char *parse_conversion(const char *format, printf_conversion *c, va_list *args) {
  c->flags = 0;
  for (;; format++) {
    if (*format == '-')
      c->flags |= MINUS;
    else if (*format == '+')
      c->flags |= PLUS;
    else if (*format == ' ')
      c->flags |= SPACE;
    else if (*format == '#')
      c->flags |= POUND;
    else if (*format == '0')
      c->flags |= ZERO;
    else if (*format == '\'')
      c->flags |= GROUP;
    else
      break;
  }
  if (c->flags & MINUS) c->flags &= ~ZERO;
  if (c->flags & PLUS) c->flags &= ~SPACE;

  uint32_t width = 0;
  if (*format == '*') {
    format++;
    width = static_cast<uint32_t>(va_arg(*args, int));
  } else {
    for (; isdigit(*format); format++) width = add_digit(width, *format);
  }
  // A negative width means '-' and its magnitude; INT_MIN has none and stays
  // negative, which the renderers treat as no width.
  if (static_cast<int>(width) < 0) {
    width = 0u - width;
    c->flags |= MINUS;
    c->flags &= ~ZERO;
  }
  c->width = static_cast<int>(width);

  c->precision = -1;
  if (*format == '.') {
    format++;
    if (*format == '*') {
      format++;
      c->precision = va_arg(*args, int);
    } else {
      uint32_t precision = 0;
      for (; isdigit(*format); format++) precision = add_digit(precision, *format);
      c->precision = static_cast<int>(precision);
    }
    if (c->precision < 0) c->precision = -1;
  }
  if (c->precision >= 0) c->flags &= ~ZERO;

  c->type = INT;
  switch (*format) {
    case 'h':
      format++;
      if (*format == 'h') {
        format++;
        c->type = CHAR;
      } else {
        c->type = SHORT;
      }
      break;
    case 'j':
      format++;
      c->type = INTMAX;
      break;
    case 'l':
      format++;
      if (*format == 'l') {
        format++;
        c->type = LONGLONG;
      } else {
        c->type = LONG;
      }
      break;
    case 't':
      format++;
      c->type = PTRDIFFT;
      break;
    case 'z':
      format++;
      c->type = SIZET;
      break;
  }
  return format;
}

// Calls OUTPUT(CH, AUX) CNT times.
OUT_OF_LINE void output_dup(char ch, size_t cnt, output_function output, void *aux) {
  for (; cnt != 0; cnt--) output(ch, aux);
}

// Writes the integer whose magnitude is VALUE in its field; NEGATIVE counts
// only when IS_SIGNED.
OUT_OF_LINE void format_integer(uintmax_t value, bool is_signed, bool negative,
                                const integer_base *b, const printf_conversion *c,
                                output_function output, void *aux) {
  int sign = 0;
  if (is_signed) {
    if (c->flags & PLUS)
      sign = negative ? '-' : '+';
    else if (c->flags & SPACE)
      sign = negative ? '-' : ' ';
    else
      sign = negative ? '-' : 0;
  }
  const int x = (c->flags & POUND) && value != 0 ? b->x : 0;

  // Least significant first, so that a separator falls between groups
  // counted from the right.
  char buf[digit_buffer_size];
  char *cp = buf;
  int digit_cnt = 0;
  while (value > 0) {
    if ((c->flags & GROUP) && digit_cnt > 0 && digit_cnt % b->group == 0) *cp++ = ',';
    // The remainder and the quotient are the compiler's __umoddi3 and
    // __udivdi3. Passing the divisor of the quotient through an empty asm
    // keeps the compiler from fusing the pair into one __udivmoddi4 call.
    auto base = static_cast<uintmax_t>(b->base);
    *cp++ = b->digits[value % base];
    asm("" : "+r"(base));
    value /= base;
    digit_cnt++;
  }

  const int precision = c->precision < 0 ? 1 : c->precision;
  while (cp - buf < precision && cp - buf < digit_buffer_size - 1) *cp++ = '0';
  if ((c->flags & POUND) && b->base == 8 && (cp == buf || cp[-1] != '0')) *cp++ = '0';

  // At most 67 characters besides the padding, so no overflow; a negative
  // width (INT_MIN) pads nothing.
  const int used = static_cast<int>(cp - buf) + (x != 0 ? 2 : 0) + (sign != 0 ? 1 : 0);
  const int pad_cnt = c->width > used ? c->width - used : 0;

  if ((c->flags & (MINUS | ZERO)) == 0) output_dup(' ', static_cast<size_t>(pad_cnt), output, aux);
  if (sign != 0) output(static_cast<char>(sign), aux);
  if (x != 0) {
    output('0', aux);
    output(static_cast<char>(x), aux);
  }
  if (c->flags & ZERO) output_dup('0', static_cast<size_t>(pad_cnt), output, aux);
  while (cp > buf) output(*--cp, aux);
  if (c->flags & MINUS) output_dup(' ', static_cast<size_t>(pad_cnt), output, aux);
}

// Writes LENGTH characters of STRING (NULs included) in a field of spaces.
OUT_OF_LINE void format_string(const char *string, int length, printf_conversion *c,
                               output_function output, void *aux) {
  // WIDTH > LENGTH, so the difference is positive and below 2^32.
  const size_t pad_cnt =
      c->width > length ? static_cast<size_t>(c->width) - static_cast<size_t>(length) : 0;
  if (!(c->flags & MINUS)) output_dup(' ', pad_cnt, output, aux);
  for (int i = 0; i < length; i++) output(string[i], aux);
  if (c->flags & MINUS) output_dup(' ', pad_cnt, output, aux);
}

// The state of one vsnprintf call.
struct vsnprintf_aux {
  char *p;         // where the next stored character goes
  int length;      // characters produced, stored or dropped
  int max_length;  // characters that may be stored; negative: none
};

// The output function of vsnprintf: counts CH and stores it while there is room.
OUT_OF_LINE void vsnprintf_helper(char ch, void *aux_) {
  auto *aux = static_cast<vsnprintf_aux *>(aux_);
  const int before = aux->length;
  // Counted modulo 2^32: past 2^31 - 1 characters the count turns negative
  // and then stores nothing more.
  aux->length = static_cast<int>(static_cast<uint32_t>(before) + 1u);
  if (before < aux->max_length && before >= 0) *aux->p++ = ch;
}

#define COLD __attribute__((cold, optimize("Os")))

// Units of print_human_readable_size, each 1024 times the one before.
constexpr const char *factors[] = {"bytes", "kB", "MB", "GB", "TB", nullptr};

}  // namespace

extern "C" {

void __vprintf(const char *format, va_list args, output_function output, void *aux) {
  for (; *format != '\0'; format++) {
    if (*format != '%') {
      output(*format, aux);
      continue;
    }
    format++;
    if (*format == '%') {
      output('%', aux);
      continue;
    }

    printf_conversion c;
    format = parse_conversion(format, &c, &args);
    switch (*format) {
      case 'd':
      case 'i': {
        intmax_t value;
        switch (c.type) {
          case CHAR:
            value = static_cast<signed char>(va_arg(args, int));
            break;
          case SHORT:
            value = static_cast<short>(va_arg(args, int));
            break;
          case INT:
            value = va_arg(args, int);
            break;
          case INTMAX:
            value = va_arg(args, intmax_t);
            break;
          case LONG:
            value = va_arg(args, long);
            break;
          case LONGLONG:
            value = va_arg(args, long long);
            break;
          case PTRDIFFT:
            value = va_arg(args, ptrdiff_t);
            break;
          case SIZET:
            // Above 2^31 - 1 the 32 bits count as negative.
            value = static_cast<int32_t>(va_arg(args, size_t));
            break;
          default:
            UNREACHABLE();
        }
        const bool negative = value < 0;
        // In the unsigned type: 2^63 for the most negative value.
        const uintmax_t magnitude =
            negative ? 0 - static_cast<uintmax_t>(value) : static_cast<uintmax_t>(value);
        format_integer(magnitude, true, negative, &base_d, &c, output, aux);
        break;
      }
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        // The parser sets no other type.
        uintmax_t value = 0;
        switch (c.type) {
          case CHAR:
            value = static_cast<unsigned char>(va_arg(args, unsigned int));
            break;
          case SHORT:
            value = static_cast<unsigned short>(va_arg(args, unsigned int));
            break;
          case INT:
            value = va_arg(args, unsigned int);
            break;
          case INTMAX:
            value = va_arg(args, uintmax_t);
            break;
          case LONG:
            value = va_arg(args, unsigned long);
            break;
          case LONGLONG:
            value = va_arg(args, unsigned long long);
            break;
          case PTRDIFFT:
            value = static_cast<uint32_t>(va_arg(args, ptrdiff_t));
            break;
          case SIZET:
            value = va_arg(args, size_t);
            break;
        }
        const integer_base *b;
        switch (*format) {
          case 'o':
            b = &base_o;
            break;
          case 'u':
            b = &base_d;
            break;
          case 'x':
            b = &base_x;
            break;
          case 'X':
            b = &base_X;
            break;
          default:
            UNREACHABLE();
        }
        format_integer(value, false, false, b, &c, output, aux);
        break;
      }
      case 'c': {
        const char ch = static_cast<char>(va_arg(args, int));
        format_string(&ch, 1, &c, output, aux);
        break;
      }
      case 's': {
        const char *s = va_arg(args, char *);
        if (s == nullptr) s = "(null)";
        // No precision is -1, the largest size_t: the whole string.
        format_string(s, static_cast<int>(strnlen(s, static_cast<size_t>(c.precision))), &c, output,
                      aux);
        break;
      }
      case 'p': {
        const void *p = va_arg(args, void *);
        c.flags = POUND;
        format_integer(reinterpret_cast<uintptr_t>(p), false, false, &base_x, &c, output, aux);
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G':
      case 'n':
        __printf("<<no %%%c in kernel>>", output, aux, *format);
        break;
      default:
        __printf("<<no %%%c conversion>>", output, aux, *format);
        // A conversion cut short by the end of the format: never step over
        // the terminator.
        if (*format == '\0') return;
        break;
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
  vsnprintf_aux aux;
  aux.p = buffer;
  aux.length = 0;
  // Above 2^31 the room turns negative, and nothing is stored.
  aux.max_length = buf_size > 0 ? static_cast<int>(buf_size - 1) : 0;
  __vprintf(format, args, vsnprintf_helper, &aux);
  if (buf_size > 0) *aux.p = '\0';
  return aux.length;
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
