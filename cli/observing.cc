// SPDX-License-Identifier: GPL-2.0-or-later
// Watching a run: the trace's filter, file and line options, the summary,
// statistics, call stacks symbolized where they are printed, and each
// process's profile written when it ends.
#include "cli/observing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/profile.h"
#include "cli/timeline.h"
#include "debugger/backtrace.h"
#include "engine/error.h"
#include "kernel/messages.h"

namespace vardek::cli {

namespace {

// A program's path as the user would type it: relative to the current
// directory when it lies beneath it (children's paths come from the host
// absolute), as given otherwise.
std::string shown_path(const std::string &path) {
  std::error_code error;
  const std::filesystem::path here = std::filesystem::current_path(error);
  if (error || path.empty() || path.front() != '/') return path;
  const std::filesystem::path relative = std::filesystem::path(path).lexically_relative(here);
  if (relative.empty() || *relative.begin() == "..") return path;
  return relative.string();
}

// How a process's host file is named: as its run named it, on a replay.
const std::string &name_of(const Process &p) { return p.named.empty() ? p.path : p.named; }

constexpr std::string_view kProcessPrefix = "vardek: process ";

// How often the open of a trace file that is a FIFO tries again for a reader.
constexpr std::chrono::milliseconds kReaderRetry{10};

// PATH opened for the trace, created or emptied. A FIFO waits for a reader
// as long as WAITS allows, trying again every kReaderRetry: an open that
// blocked would wait beyond the deadline and every signal. The descriptor
// stays non-blocking; its writes wait in WAITS.
std::optional<UniqueFd> open_trace_file(const std::string &path, const HostWaits &waits,
                                        std::string &error) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  constexpr mode_t kMode = 0666;
  int why = 0;
  while (true) {
    UniqueFd fd(::open(path.c_str(), kFlags, kMode));
    if (fd.valid()) return fd;
    why = errno;
    struct stat st {};
    if (why != ENXIO || ::stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) break;
    if (waits.pause(kReaderRetry) != HostWaits::Outcome::Ready) {
      error = "the trace file " + escaped(path) + " is not being read";
      return std::nullopt;
    }
  }
  error = path + ": cannot be written (--trace-file): " + std::strerror(why);
  return std::nullopt;
}

// The call numbers --trace=SPEC selects: names and classes (%file, %desc,
// %process, %memory), comma-separated, all but them when SPEC starts with
// '!'. nullopt with ERROR for a name that is no call or class, or a
// selection of no call.
std::optional<std::set<uint32_t>> call_numbers(std::string_view spec, std::string &error) {
  const bool all_but = spec.starts_with('!');
  if (all_but) spec.remove_prefix(1);
  if (spec.empty()) {
    error = "--trace= needs call names (--trace=open,read)";
    return std::nullopt;
  }
  std::set<uint32_t> numbers;
  while (!spec.empty()) {
    const size_t comma = spec.find(',');
    const std::string_view name = spec.substr(0, comma);
    if (name.starts_with('%')) {
      const auto classes = call_classes();
      const auto found = std::find_if(classes.begin(), classes.end(), [&](const CallClassName &c) {
        return c.name == name.substr(1);
      });
      if (found == classes.end()) {
        error = "unknown class of calls '" + std::string(name) + "' in --trace";
        return std::nullopt;
      }
      for (const Syscall &call : syscall_table()) {
        if ((call.classes & found->bit) != 0) numbers.insert(call.number);
      }
    } else {
      const auto table = syscall_table();
      const auto found = std::find_if(table.begin(), table.end(),
                                      [&](const Syscall &call) { return call.name == name; });
      if (found == table.end()) {
        error = "unknown system call '" + std::string(name) + "' in --trace";
        // strace's own spelling of a class takes no '%'.
        const auto classes = call_classes();
        if (std::any_of(classes.begin(), classes.end(),
                        [&](const CallClassName &c) { return c.name == name; })) {
          error += "; the class of calls is '%" + std::string(name) + "'";
        }
        return std::nullopt;
      }
      numbers.insert(found->number);
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  if (all_but) {
    std::set<uint32_t> rest;
    for (const Syscall &call : syscall_table()) {
      if (!numbers.contains(call.number)) rest.insert(call.number);
    }
    numbers = std::move(rest);
  }
  if (numbers.empty()) {
    error = "--trace= selects no call (--trace=open,read, --trace=%file, --trace=!write)";
    return std::nullopt;
  }
  return numbers;
}

// Why a profile cannot be written to PATH, or empty when it can: an
// existing file must be writable, a new one needs a writable directory. In
// the host's words, as the trace file's open gives them.
std::string unwritable(const std::filesystem::path &path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (std::filesystem::exists(status)) {
    if (std::filesystem::is_directory(status)) return std::strerror(EISDIR);
    return ::access(path.c_str(), W_OK) == 0 ? "" : std::strerror(errno);
  }
  const std::filesystem::path directory =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (!std::filesystem::exists(directory, error)) return std::strerror(ENOENT);
  if (!std::filesystem::is_directory(directory, error)) return std::strerror(ENOTDIR);
  return ::access(directory.c_str(), W_OK | X_OK) == 0 ? "" : std::strerror(errno);
}

// The largest --trace-strings: a line stays a line.
constexpr uint32_t kMaxTraceStrings = 1 << 16;

// The pid of a kernel line "vardek: process PID (NAME): ...", or 0.
int32_t pid_of_message(std::string_view line) {
  if (!line.starts_with(kProcessPrefix)) return 0;
  line.remove_prefix(kProcessPrefix.size());
  int32_t pid = 0;
  std::from_chars(line.data(), line.data() + line.size(), pid);
  return pid;
}

}  // namespace

Observing::Parsed Observing::parse(std::span<const std::string_view> args, size_t &i,
                                   std::string &error) {
  const std::string_view word = args[i];
  // "--name=value" or "--name value"; false when the value is missing.
  auto value = [&](std::string_view name, std::string &out) {
    if (word.size() > name.size() && word[name.size()] == '=') {
      out = std::string(word.substr(name.size() + 1));
      return true;
    }
    if (word != name || i + 1 >= args.size()) return false;
    out = std::string(args[++i]);
    return true;
  };
  auto is = [&](std::string_view name) {
    return word == name ||
           (word.starts_with(name) && word.size() > name.size() && word[name.size()] == '=');
  };
  std::string text;
  if (word == "--trace") {
    trace_ = true;
  } else if (word.starts_with("--trace=")) {
    std::optional<std::set<uint32_t>> numbers = call_numbers(word.substr(8), error);
    if (!numbers) return Parsed::Error;
    trace_ = true;
    trace_only_.insert(numbers->begin(), numbers->end());
  } else if (word == "--trace-times") {
    trace_ = trace_times_ = true;
  } else if (word.starts_with("--trace-times=")) {
    if (word.substr(14) != "clock") {
      error = "--trace-times= takes 'clock' (the time of day)";
      return Parsed::Error;
    }
    trace_ = trace_clock_ = true;
  } else if (word == "--trace-durations") {
    trace_ = trace_durations_ = true;
  } else if (word == "--trace-fds") {
    trace_ = trace_fds_ = true;
  } else if (is("--trace-strings")) {
    uint32_t length = 0;
    const bool valid = value("--trace-strings", text) &&
                       std::from_chars(text.data(), text.data() + text.size(), length).ptr ==
                           text.data() + text.size() &&
                       !text.empty() && length <= kMaxTraceStrings;
    if (!valid) {
      error = "--trace-strings needs a length from 0 to " + std::to_string(kMaxTraceStrings);
      return Parsed::Error;
    }
    trace_ = true;
    trace_strings_ = length;
  } else if (word == "--summary") {
    summary_ = true;
  } else if (is("--trace-file")) {
    if (!value("--trace-file", text) || text.empty()) {
      error = "--trace-file needs a file";
      return Parsed::Error;
    }
    trace_file_ = text;
  } else if (word == "--stats") {
    stats_ = true;
  } else if (word == "--symbolize") {
    symbolize_ = true;
  } else if (is("--profile")) {
    if (!value("--profile", text) || text.empty()) {
      error = "--profile needs a file";
      return Parsed::Error;
    }
    profile_file_ = text;
  } else if (is("--timeline")) {
    if (!value("--timeline", text) || text.empty()) {
      error = "--timeline needs a file";
      return Parsed::Error;
    }
    timeline_file_ = text;
  } else {
    return Parsed::NotMine;
  }
  return Parsed::Taken;
}

bool Observing::wire(KernelOptions &options, KernelIo &io, const std::string &command_line,
                     const HostWaits &waits, std::string &error) {
  // A trace file alone asks for the lines; with --summary alone, only the
  // table goes there (as strace -c -o does).
  options.trace = trace_ || (trace_file_ && !summary_);
  options.trace_only = trace_only_;
  options.trace_times = trace_times_;
  options.trace_clock = trace_clock_;
  options.trace_durations = trace_durations_;
  options.trace_fds = trace_fds_;
  options.trace_strings = trace_strings_;
  options.summary = summary_;
  options.stats = stats_;
  options.profile = profile_file_.has_value();
  options.timeline = timeline_file_.has_value();
  command_line_ = command_line;
  message_ = io.message;
  trace_out_line_ = io.message;
  if (profile_file_) {
    // Checked before the run, so that a run is never lost to a bad path.
    const std::string first = *profile_file_ + ".1";
    if (const std::string why = unwritable(first); !why.empty()) {
      error = first + ": cannot be written (--profile): " + why;
      return false;
    }
    options.ended = [this](const Process &p) { write_profile(p); };
  }
  if (timeline_file_) {
    if (const std::string why = unwritable(*timeline_file_); !why.empty()) {
      error = *timeline_file_ + ": cannot be written (--timeline): " + why;
      return false;
    }
  }
  if (trace_file_) {
    std::optional<UniqueFd> file = open_trace_file(*trace_file_, waits, error);
    if (!file) return false;
    trace_out_ = std::make_shared<UniqueFd>(std::move(*file));
    // Written line by line, so a run that hangs still shows its last call.
    options.trace_to = [out = trace_out_, &waits, tell = io.message, name = escaped(*trace_file_),
                        told = false](std::string_view line) mutable {
      std::string text(line);
      text += '\n';
      const auto bytes = std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size());
      if (waits.write_all(out->get(), bytes) == HostWaits::Written::GaveUp && !told) {
        told = true;
        tell("vardek: the trace file " + name + " is not being read");
      }
    };
    trace_out_line_ = options.trace_to;
  }
  if (!symbolize_) return true;
  io.console_out = [this, put = io.console_out](std::span<const uint8_t> bytes) {
    // The guest's bytes first; its call fails when they could not be written.
    if (!put(bytes)) return false;
    const int32_t pid = kernel_ != nullptr ? kernel_->serving() : 0;
    std::string &pending = console_lines_[pid];
    pending.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      symbolize(pid, line, [&](std::string_view text) {
        std::string with_end(text);
        with_end += '\n';
        put(std::span(reinterpret_cast<const uint8_t *>(with_end.data()), with_end.size()));
      });
    }
    return true;
  };
  io.message = [this, put = io.message](std::string_view line) {
    put(line);
    if (const int32_t pid = pid_of_message(line)) symbolize(pid, line, put);
  };
  return true;
}

const symbols::Symbolizer *Observing::symbols_of(const std::string &path) {
  auto [it, fresh] = symbolizers_.try_emplace(path);
  if (fresh) {
    try {
      it->second.emplace(path);
      if (!it->second->has_symbols()) it->second.reset();
    } catch (const Error &) {
      it->second.reset();
    }
  }
  return it->second ? &*it->second : nullptr;
}

void Observing::symbolize(int32_t pid, std::string_view line,
                          const std::function<void(std::string_view)> &put) {
  const std::vector<StackEntry> entries = call_stack_of(line);
  if (entries.empty() || kernel_ == nullptr || !kernel_->has_process(pid)) return;
  const std::string heading = "Frames of process " + std::to_string(pid) + " (" +
                              escaped(shown_path(name_of(kernel_->process(pid)))) + ")";
  const symbols::Symbolizer *symbols = symbols_of(kernel_->process(pid).path);
  if (symbols == nullptr) {
    put(heading + ": no symbols");
    return;
  }
  put(heading + ":");
  std::ostringstream frames;
  print_frames(*symbols, entries, frames);
  std::string text = frames.str();
  for (size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
    put(std::string_view(text).substr(0, end));
  }
}

void Observing::write_profile(const Process &p) {
  if (!p.profile) return;
  const std::string file = *profile_file_ + "." + std::to_string(p.pid);
  std::ofstream out(file, std::ios::trunc);
  write_callgrind(*p.profile, symbols_of(p.path), p.pid == 1 ? command_line_ : name_of(p),
                  name_of(p), p.pid, out);
  out.flush();
  // The run goes on, and its status stays the program's.
  if (!out) message_("vardek: " + file + ": cannot be written (--profile)");
}

void Observing::finish() {
  if (timeline_file_ && kernel_ != nullptr && kernel_->timeline() != nullptr) {
    std::ofstream out(*timeline_file_, std::ios::trunc);
    write_timeline_html(*kernel_->timeline(), command_line_, out);
    out.flush();
    if (!out) message_("vardek: " + *timeline_file_ + ": cannot be written (--timeline)");
  }
  if (!summary_ || kernel_ == nullptr) return;
  for (const std::string &line : kernel_->summary_lines()) trace_out_line_(line);
}

std::string Observing::calls_help() {
  std::string text = "Calls --trace= takes:";
  for (const Syscall &call : syscall_table()) text += " " + std::string(call.name);
  text += "\nand classes of them:";
  for (const CallClassName &c : call_classes()) {
    text += "\n  %" + std::string(c.name) + " (";
    std::string names;
    for (const Syscall &call : syscall_table()) {
      if ((call.classes & c.bit) != 0) names += (names.empty() ? "" : " ") + std::string(call.name);
    }
    text += names + ")";
  }
  return text + "\n";
}

}  // namespace vardek::cli
