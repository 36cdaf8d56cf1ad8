// `vardek backtrace PROGRAM [ADDRESS...]`: turns the return addresses of a
// panic report's call-stack line into functions and source lines.
#ifndef VARDEK_DEBUGGER_BACKTRACE_H
#define VARDEK_DEBUGGER_BACKTRACE_H

#include <iosfwd>
#include <span>
#include <string_view>

namespace vardek {

// ARGS are the words after "backtrace": the program, then the addresses (hex,
// with or without 0x). Without addresses, copies IN to OUT and follows every
// line holding "Call stack:" with its frames. Returns the exit status: 0, 1
// after an error (reported on ERR in one line), 2 for a bad command line.
int backtrace_main(std::span<const std::string_view> args, std::istream &in, std::ostream &out,
                   std::ostream &err);

}  // namespace vardek

#endif
