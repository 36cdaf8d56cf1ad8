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
  // The directory's own path, from the host's names of it and of the root:
  // symbolic links and ".." are already gone from both.
  auto host_root = host_path_of(root_->fd());
  auto host_dir = host_path_of(dir.get());
  if (!host_root || !host_dir) {
    return false;
  }
  if (*host_root == "/") {
    cwd_ = *host_dir;
  } else if (*host_dir == *host_root) {
    cwd_ = "/";
  } else if (host_dir->starts_with(*host_root + "/")) {
    cwd_ = host_dir->substr(host_root->size());
  } else {
    return false;  // not reachable under RESOLVE_IN_ROOT; refuse rather than guess
  }
  return true;
}

}  // namespace vardek
