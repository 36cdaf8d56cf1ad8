// SPDX-License-Identifier: GPL-2.0-or-later
// The root and the confined path walk: openat2 beneath the root's
// descriptor, from each process's current directory.
#include "kernel/root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "engine/error.h"

namespace vardek {
namespace {

// openat2 answers EAGAIN when a rename raced a ".." walk; a few retries
// settle it, and a guest that keeps losing the race just gets a failure.
constexpr int kResolveAttempts = 8;

// Resolves PATH with ROOT_FD as "/": ".." stops there and symbolic links,
// absolute ones included, are followed beneath it. Without openat2 (ENOSYS)
// this fails, and so does every path operation: there is no unconfined
// fallback.
int resolve(int root_fd, const std::string &path, uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < kResolveAttempts; ++attempt) {
    long fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) {
      return static_cast<int>(fd);
    }
    if (errno != EAGAIN && errno != EINTR) {
      break;
    }
  }
  return -1;
}

// The host's name for the file open as FD, as the kernel reports it.
std::optional<std::string> host_path_of(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::array<char, PATH_MAX + 1> buffer{};
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) {
    return std::nullopt;
  }
  return std::string(buffer.data(), static_cast<size_t>(n));
}

bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The longest path the host takes in one call, NUL not counted.
constexpr size_t kHostPathMax = PATH_MAX - 1;

// The root-relative path of the directory open as DIR ("/" or "/a/b"),
// from the host's names of it and of the root: symbolic links and ".." are
// already gone from both. nullopt when it is not beneath the root.
std::optional<std::string> relative_to_root(int root_fd, int dir) {
  auto host_root = host_path_of(root_fd);
  auto host_dir = host_path_of(dir);
  if (!host_root || !host_dir) return std::nullopt;
  if (*host_root == "/") return host_dir;
  if (*host_dir == *host_root) return "/";
  if (host_dir->starts_with(*host_root + "/")) return host_dir->substr(host_root->size());
  return std::nullopt;  // not reachable under RESOLVE_IN_ROOT; refuse rather than guess
}

}  // namespace

Root::Root(const std::filesystem::path &path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    throw Error("cannot use '" + path.string() + "' as the root: " + std::strerror(errno));
  }
}

Root::~Root() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

RootedPaths::RootedPaths(std::shared_ptr<const Root> root) : root_(std::move(root)) {
  if (!root_) throw Error("internal: paths need a root");
}

// PATH as the root-relative path handed to openat2.
std::optional<std::string> RootedPaths::beneath_root(std::string_view path) const {
  if (path.empty() || holds_nul(path)) {
    return std::nullopt;
  }
  if (path.front() == '/') {
    return std::string(path);
  }
  std::string full = cwd_;
  if (full.back() != '/') {
    full += '/';
  }
  full += path;
  return full;
}

int RootedPaths::open(std::string_view path, uint64_t flags) const {
  auto full = beneath_root(path);
  if (!full) {
    return -1;
  }
  // The current directory's path and the guest's may together pass what the
  // host takes in one call, although the guest's alone fits. Then the
  // directories at the front are resolved first, as many as fit, and the walk
  // goes on from their root-relative path; each step consumes at least one
  // component, so it ends.
  std::string base = path.front() == '/' ? std::string("/") : cwd_;
  std::string_view rest = path.front() == '/' ? path.substr(1) : path;
  while (full->size() > kHostPathMax) {
    const size_t room = kHostPathMax - std::min(kHostPathMax, base.size() + 1);
    const size_t cut = rest.substr(0, std::min(rest.size(), room + 1)).rfind('/');
    if (cut == std::string_view::npos || cut == 0) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const std::string prefix = (base == "/" ? "" : base) + "/" + std::string(rest.substr(0, cut));
    UniqueFd dir(resolve(root_->fd(), prefix, O_PATH | O_DIRECTORY));
    if (!dir.valid()) return -1;
    std::optional<std::string> walked = relative_to_root(root_->fd(), dir.get());
    if (!walked) return -1;
    base = std::move(*walked);
    rest = rest.substr(cut + 1);
    *full = (base == "/" ? "" : base) + "/" + std::string(rest);
  }
  return resolve(root_->fd(), *full, flags);
}

std::optional<RootedPaths::Entry> RootedPaths::open_entry(std::string_view path) const {
  if (path.empty() || holds_nul(path)) {
    return std::nullopt;
  }
  size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "." : path.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return std::nullopt;
  }
  UniqueFd parent(open(dir, O_PATH | O_DIRECTORY));
  if (!parent.valid()) {
    return std::nullopt;
  }
  return Entry{std::move(parent), std::string(name)};
}

bool RootedPaths::chdir(std::string_view path) {
  UniqueFd dir(open(path, O_PATH | O_DIRECTORY));
  if (!dir.valid()) {
    return false;
  }
  std::optional<std::string> walked = relative_to_root(root_->fd(), dir.get());
  if (!walked) {
    return false;
  }
  cwd_ = std::move(*walked);
  return true;
}

}  // namespace vardek
