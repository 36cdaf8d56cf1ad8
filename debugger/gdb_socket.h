// SPDX-License-Identifier: GPL-2.0-or-later
// The stub's end of a TCP connection: a listener bound to the loopback
// address only, and the one accepted connection as a Channel.
#ifndef VARDEK_DEBUGGER_GDB_SOCKET_H
#define VARDEK_DEBUGGER_GDB_SOCKET_H

#include <cstdint>
#include <functional>
#include <optional>

#include "debugger/gdb_stub.h"

namespace vardek::gdb {

// A socket descriptor, closed on destruction.
class Socket : public Channel {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() override;
  Socket(Socket &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket &operator=(Socket &&other) noexcept;
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;

  std::optional<std::size_t> receive(std::span<uint8_t> into, int timeout_ms) override;
  bool send(std::string_view bytes) override;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class Listener {
 public:
  // Listens on 127.0.0.1:PORT; port 0 lets the system pick one. Throws
  // vardek::Error naming the reason.
  explicit Listener(uint16_t port);
  // The port actually bound.
  uint16_t port() const { return port_; }
  // The listening socket, readable when a client is waiting (for a poll of one's own).
  int fd() const { return socket_.fd(); }
  // Waits for one client, at most TIMEOUT_MS milliseconds when not negative;
  // nullopt when none came in time.
  // nullopt when TIMEOUT_MS (-1: none) passes first, or when a signal
  // interrupts the wait and GIVE_UP (when given) says so.
  std::optional<Socket> accept(int timeout_ms = -1, const std::function<bool()> &give_up = {});
  // Stops listening: further clients are refused by the host.
  void close() { socket_ = Socket(-1); }

 private:
  Socket socket_;
  uint16_t port_ = 0;
};

}  // namespace vardek::gdb

#endif
