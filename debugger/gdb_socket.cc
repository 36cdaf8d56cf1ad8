// SPDX-License-Identifier: GPL-2.0-or-later
// Loopback TCP for the stub.
#include "debugger/gdb_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/error.h"

namespace vardek::gdb {

namespace {

// Listens on the loopback address, accepts a client and moves bytes over the connection. Failures
// while listening or accepting throw with the text of errno; on a connection, receive and send
// report the end through their results instead. Each descriptor belongs to one Socket, which
// closes it. Waits and transfers interrupted by a signal are taken up again, unless the caller of
// accept gives up.
[[noreturn]] void fail(std::string_view what) {
  throw Error("gdb stub: " + std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket &Socket::operator=(Socket &&other) noexcept {
  // Without this test a self-move would close the descriptor and then lose it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // The source must give up the number, or both destructors would close it.
    other.fd_ = -1;
  }
  return *this;
}

std::optional<std::size_t> Socket::receive(std::span<uint8_t> into, int timeout_ms) {
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  int ready;
  do {
    ready = ::poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return std::nullopt;
  // Zero means that nothing came in time; a connection closed by the peer makes recv return 0 and
  // yields nullopt below.
  if (ready == 0) return 0;
  ssize_t got;
  do {
    got = ::recv(fd_, into.data(), into.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  return static_cast<std::size_t>(got);
}

bool Socket::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a gdb that went away is an ended session, not a SIGPIPE.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    // The system may take only part of the bytes, so the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

Listener::Listener(uint16_t port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // From here on a throw still closes the descriptor, because socket_ is already constructed.
  if (socket_.fd() < 0) fail("socket");
  int on = 1;
  ::setsockopt(socket_.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket_.fd(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    fail("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  if (::listen(socket_.fd(), 1) != 0) fail("listen");
  socklen_t length = sizeof address;
  // For port 0 the number is known only after bind, so it is read back.
  if (::getsockname(socket_.fd(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    fail("getsockname");
  }
  port_ = ntohs(address.sin_port);
}

std::optional<Socket> Listener::accept(int timeout_ms, const std::function<bool()> &give_up) {
  // Waiting in poll rather than accept, so that a signal and the timeout
  // both end the wait.
  pollfd p{.fd = socket_.fd(), .events = POLLIN, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, timeout_ms);
    // GIVE_UP is asked only after a signal; if it declines, the wait starts over with the full
    // timeout.
    if (ready < 0 && errno == EINTR && give_up && give_up()) return std::nullopt;
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) fail("poll");
  if (ready == 0) return std::nullopt;
  int fd;
  do {
    fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("accept");
  int on = 1;
  // Packets are small and answered one at a time.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return std::optional<Socket>(std::in_place, fd);
}

}  // namespace vardek::gdb
