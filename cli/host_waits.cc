// SPDX-License-Identifier: GPL-2.0-or-later
// Waits in poll(2) on the descriptor and on a pipe the ending signals write
// to, with the time left until the deadline: a signal that comes just before
// the wait starts still ends it, and no write or read blocks in the host
// kernel, where neither the watchdog nor a signal could reach it.
#include "cli/host_waits.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <utility>

namespace vardek::cli {

namespace {

constexpr std::array<std::pair<int, std::string_view>, 4> kEndingSignals = {
    {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGPIPE, "SIGPIPE"}}};

// Process-wide, because a signal handler can reach nothing else: the first
// ending signal, and the pipe its handler writes a byte to (never read, so
// that every later poll of it is ready at once).
volatile std::sig_atomic_t first_signal = 0;
volatile std::sig_atomic_t wake_write_end = -1;
int wake_read_end = -1;
// What the ending signals did before vardek caught them, to give back.
std::array<struct sigaction, kEndingSignals.size()> actions_before{};
bool caught = false;

void on_ending_signal(int number) {
  if (first_signal == 0) first_signal = number;
  const int saved = errno;
  const char byte = 1;
  if (wake_write_end >= 0) {
    const ssize_t written = ::write(wake_write_end, &byte, 1);
    (void)written;  // a full pipe has woken every wait already
  }
  errno = saved;
}

// Writes of at most this many bytes into a pipe that poll(2) calls writable
// never block (a free buffer of the pipe takes them whole).
constexpr size_t kNeverBlockingWrite = PIPE_BUF;

bool blocks_never(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

// A write of this call only that fails with EAGAIN instead of waiting for
// room. EOPNOTSUPP (or EINVAL, ENOSYS from an older host) when the file does
// not take such writes (a terminal), nothing written then.
ssize_t write_without_waiting(int fd, std::span<const uint8_t> bytes) {
  iovec piece{.iov_base = const_cast<uint8_t *>(bytes.data()), .iov_len = bytes.size()};
  return ::pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
}

bool takes_no_nowait_writes(int error) {
  return error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

}  // namespace

void catch_ending_signals() {
  if (caught) return;
  caught = true;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_end = ends[0];
    wake_write_end = ends[1];
  }
  // Without SA_RESTART: a host call the handler interrupts returns.
  // SIGPIPE is caught rather than left fatal: a reader that went away ends
  // the run in order, and the write that found it gone fails with EPIPE.
  // Caught even when the parent had them ignored (as a shell does for a
  // background job): vardek's ends are its own. A signal the parent blocked
  // is let through once the handler is in place, so that one sent before
  // vardek started is handled like any other.
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  sigemptyset(&action.sa_mask);
  sigset_t ending;
  sigemptyset(&ending);
  for (size_t i = 0; i < kEndingSignals.size(); ++i) {
    ::sigaction(kEndingSignals[i].first, &action, &actions_before[i]);
    sigaddset(&ending, kEndingSignals[i].first);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
}

void release_ending_signals() {
  for (size_t i = 0; i < kEndingSignals.size(); ++i) {
    ::sigaction(kEndingSignals[i].first, &actions_before[i], nullptr);
  }
  if (first_signal != 0) ::raise(first_signal);
}

namespace {

// The earliest constructor of vardek, before the emulator's own (which take
// the default priority) and before main: a signal in the first moments of a
// run ends it in order too. Everything it touches is constant-initialized.
__attribute__((constructor(101))) void catch_ending_signals_first() { catch_ending_signals(); }

}  // namespace

int ending_signal() { return first_signal; }

std::string_view ending_signal_name(int number) {
  for (const auto &[n, name] : kEndingSignals) {
    if (n == number) return name;
  }
  return {};
}

int HostWaits::poll_timeout() const {
  const auto at = deadline_ ? deadline_->at() : std::nullopt;
  if (!at) return -1;
  using std::chrono::milliseconds;
  const auto left = std::chrono::ceil<milliseconds>(*at - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, 1 << 30));
}

HostWaits::Outcome HostWaits::ending() const {
  if (first_signal != 0) return Outcome::Signal;
  if (deadline_ && deadline_->passed()) return Outcome::Deadline;
  return Outcome::Ready;
}

HostWaits::Outcome HostWaits::wait_for(int fd, short events, int timeout_ms) const {
  while (true) {
    const Outcome now = ending();
    std::array<pollfd, 2> fds = {{{.fd = fd, .events = events, .revents = 0},
                                  {.fd = wake_read_end, .events = POLLIN, .revents = 0}}};
    const int ready = ::poll(fds.data(), fds.size(), now == Outcome::Ready ? timeout_ms : 0);
    if (ready < 0 && errno != EINTR) return Outcome::Ready;  // let the call itself fail
    if (ready > 0 && fds[0].revents != 0) return Outcome::Ready;
    if (now != Outcome::Ready) return now;
    if (ready == 0) return Outcome::Deadline;  // TIMEOUT_MS passed
  }
}

HostWaits::Outcome HostWaits::wait(int fd, short events) const {
  return wait_for(fd, events, poll_timeout());
}

HostWaits::Outcome HostWaits::pause(std::chrono::milliseconds time) const {
  const int left = poll_timeout();
  const int ms = static_cast<int>(time.count());
  const Outcome outcome = wait_for(-1, 0, left < 0 ? ms : std::min(left, ms));
  return outcome == Outcome::Deadline ? ending() : outcome;
}

HostWaits::Route HostWaits::route(int fd) const {
  for (const auto &[known, way] : routes_) {
    if (known == fd) return way;
  }
  const Route way = blocks_never(fd) ? Route::Direct : Route::Unwaited;
  routes_.emplace_back(fd, way);
  return way;
}

void HostWaits::set_route(int fd, Route way) const {
  for (auto &[known, old] : routes_) {
    if (known == fd) old = way;
  }
}

HostWaits::Written HostWaits::write_all(int fd, std::span<const uint8_t> bytes) const {
  if (std::find(given_up_.begin(), given_up_.end(), fd) != given_up_.end()) return Written::GaveUp;
  Route way = route(fd);
  while (!bytes.empty()) {
    const size_t size =
        way == Route::Direct ? bytes.size() : std::min(bytes.size(), kNeverBlockingWrite);
    ssize_t n;
    if (way == Route::Unwaited) {
      // The write itself says whether there is room; the wait comes only
      // when there is none, and ends as the poll before each write did.
      n = write_without_waiting(fd, bytes.first(size));
      if (n < 0 && takes_no_nowait_writes(errno)) {
        way = Route::Polled;
        set_route(fd, way);
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        if (wait(fd, POLLOUT) != Outcome::Ready) {
          given_up_.push_back(fd);
          return Written::GaveUp;
        }
        continue;
      }
    } else {
      if (way == Route::Polled && wait(fd, POLLOUT) != Outcome::Ready) {
        given_up_.push_back(fd);
        return Written::GaveUp;
      }
      n = ::write(fd, bytes.data(), size);
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return Written::Refused;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return Written::All;
}

int HostWaits::read_some(int fd, std::span<uint8_t> into) const {
  while (true) {
    if (wait(fd, POLLIN) != Outcome::Ready) return -1;
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN) && ending() == Outcome::Ready) continue;
    return n < 0 ? -1 : static_cast<int>(n);
  }
}

}  // namespace vardek::cli
