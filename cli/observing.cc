// SPDX-License-Identifier: GPL-2.0-or-later
// Watching a run: the trace's filter, file and times, statistics, call stacks
// symbolized where they are printed, and profiles written after the run.
#include "cli/observing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/profile.h"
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
  while (true) {
    UniqueFd fd(::open(path.c_str(), kFlags, kMode));
    if (fd.valid()) return fd;
    struct stat st {};
    if (errno != ENXIO || ::stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) break;
    if (waits.pause(kReaderRetry) != HostWaits::Outcome::Ready) {
      error = "the trace file " + escaped(path) + " is not being read";
      return std::nullopt;
    }
  }
  error = path + ": cannot be written (--trace-file)";
  return std::nullopt;
}

// The call numbers named in NAMES ("open,read"); nullopt with ERROR for a
// name that is no call.
std::optional<std::set<uint32_t>> call_numbers(std::string_view names, std::string &error) {
  std::set<uint32_t> numbers;
  while (!names.empty()) {
    const size_t comma = names.find(',');
    const std::string_view name = names.substr(0, comma);
    bool found = false;
    for (const Syscall &call : syscall_table()) {
      if (call.name == name) {
        numbers.insert(call.number);
        found = true;
      }
    }
    if (!found) {
      error = "unknown system call '" + std::string(name) + "' in --trace";
      return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  if (numbers.empty()) error = "--trace= needs call names (--trace=open,read)";
  return numbers.empty() ? std::nullopt : std::optional(numbers);
}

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
  } else if (is("--trace-file")) {
    if (!value("--trace-file", text) || text.empty()) {
      error = "--trace-file needs a file";
      return Parsed::Error;
    }
    trace_ = true;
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
  } else {
    return Parsed::NotMine;
  }
  return Parsed::Taken;
}

bool Observing::wire(KernelOptions &options, KernelIo &io, const HostWaits &waits,
                     std::string &error) {
  options.trace = trace_;
  options.trace_only = trace_only_;
  options.trace_times = trace_times_;
  options.stats = stats_;
  options.profile = profile_file_.has_value();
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

const symbols::Symbolizer *Observing::symbols_of(int32_t pid) {
  if (kernel_ == nullptr || !kernel_->has_process(pid)) return nullptr;
  const std::string &path = kernel_->process(pid).path;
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
                              escaped(shown_path(kernel_->process(pid).path)) + ")";
  const symbols::Symbolizer *symbols = symbols_of(pid);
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

bool Observing::finish(const std::string &command_line, std::string &error) {
  if (!profile_file_ || kernel_ == nullptr) return true;
  for (const int32_t pid : kernel_->pids()) {
    const Process &p = kernel_->process(pid);
    if (!p.profile) continue;
    const std::string file = *profile_file_ + "." + std::to_string(pid);
    std::ofstream out(file, std::ios::trunc);
    write_callgrind(*p.profile, symbols_of(pid), pid == 1 ? command_line : p.path, pid, out);
    out.flush();
    if (!out) {
      error = file + ": cannot be written (--profile)";
      return false;
    }
  }
  return true;
}

}  // namespace vardek::cli
