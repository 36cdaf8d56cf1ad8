// SPDX-License-Identifier: GPL-2.0-or-later
// The gdb options of a run and the serving of gdb over its processes.
#include "cli/gdb_serving.h"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "cli/command_line.h"
#include "debugger/gdb_process.h"
#include "debugger/gdb_socket.h"
#include "debugger/gdb_stub.h"

namespace vardek::cli {

namespace {

// gdb's connection, whose wait for the next packet also ends at an ending
// signal: a user at a stop is never cut off by the deadline (its clock is
// held then), but a signal still ends the run.
class GdbConnection final : public gdb::Channel {
 public:
  GdbConnection(gdb::Socket socket, const HostWaits &waits)
      : socket_(std::move(socket)), waits_(waits) {}
  std::optional<std::size_t> receive(std::span<uint8_t> into, int timeout_ms) override {
    if (timeout_ms < 0 && waits_.wait(socket_.fd(), POLLIN) != HostWaits::Outcome::Ready) {
      return std::nullopt;  // as if gdb had gone: the process is let go, and the run ends
    }
    return socket_.receive(into, timeout_ms);
  }
  bool send(std::string_view bytes) override { return socket_.send(bytes); }

 private:
  gdb::Socket socket_;
  const HostWaits &waits_;
};

}  // namespace

GdbServing::Parsed GdbServing::parse(std::span<const std::string_view> args, size_t &i,
                                     std::string &error) {
  const std::string_view word = args[i];
  if (is_option(word, "--gdb-history")) {
    const std::optional<std::string> text = option_value(args, i, "--gdb-history");
    if (!text) {
      error = "--gdb-history needs a size";
      return Parsed::Error;
    }
    const std::optional<uint64_t> size = parse_size(*text);
    if (!size) {
      error = "invalid --gdb-history '" + *text + "'";
      return Parsed::Error;
    }
    history_ = *size;
  } else if (is_option(word, "--gdb-exec")) {
    const std::optional<std::string> text = option_value(args, i, "--gdb-exec");
    if (!text || text->empty()) {
      error = "--gdb-exec needs a program name";
      return Parsed::Error;
    }
    exec_ = *text;
  } else if (is_option(word, "--gdb")) {
    const std::optional<std::string> text = option_value(args, i, "--gdb");
    if (!text) {
      error = "--gdb needs a port";
      return Parsed::Error;
    }
    char *stop = nullptr;
    errno = 0;
    const unsigned long port = std::strtoul(text->c_str(), &stop, 10);
    if (text->empty() || (*text)[0] == '-' || *stop != '\0' || errno != 0 || port > 65535) {
      error = "invalid --gdb port '" + *text + "'";
      return Parsed::Error;
    }
    port_ = static_cast<uint16_t>(port);
  } else {
    return Parsed::NotMine;
  }
  return Parsed::Taken;
}

std::optional<std::string> GdbServing::conflict() const {
  if (!exec_.empty() && !port_) return "--gdb-exec needs --gdb PORT";
  return std::nullopt;
}

std::string GdbServing::hold_program() const {
  return std::filesystem::path(exec_).filename().string();
}

std::optional<Kernel::Stop> GdbServing::run(
    Kernel &kernel, int32_t pid, const HostWaits &waits,
    const std::function<void(std::string_view)> &tell) const {
  // One gdb session on the process DEBUGGED; false when the wait for gdb
  // ended the run.
  auto serve = [&](int32_t debugged) {
    gdb::Listener listener(*port_);
    tell("vardek: waiting for gdb on 127.0.0.1:" + std::to_string(listener.port()));
    if (waits.wait(listener.fd(), POLLIN) != HostWaits::Outcome::Ready) return false;
    std::optional<gdb::Socket> connection = listener.accept(0);
    if (!connection) return false;
    // The stub serves one client: from now on the host refuses the others.
    listener.close();
    tell("vardek: gdb connected; further clients are refused");
    GdbConnection channel(std::move(*connection), waits);
    gdb::ProcessTarget target(kernel, debugged, history_);
    gdb::Session(channel, target).serve();
    return true;
  };
  if (port_ && exec_.empty() && !serve(pid)) return std::nullopt;
  Kernel::Stop stop = kernel.run();
  while (stop == Kernel::Stop::Held) {
    if (!serve(kernel.take_held())) return std::nullopt;
    stop = kernel.run();
  }
  return stop;
}

void GdbServing::report_unserved(const Kernel &kernel,
                                 const std::function<void(std::string_view)> &tell) const {
  if (!exec_.empty() && !kernel.held_any()) {
    tell("vardek: no process ran " + exec_ + ", so gdb was never served");
  }
}

}  // namespace vardek::cli
