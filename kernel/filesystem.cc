// The file services: every guest path resolved by the host kernel beneath the
// root, and each process's descriptor table over host descriptors.
#include "kernel/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "kernel/error.h"

namespace vardek {
namespace {

// Bytes a single read or write answers at most: the answer is an int.
constexpr size_t kMaxTransfer = INT_MAX;
// The position is a 32-bit word; reads stop before it would wrap.
constexpr uint64_t kMaxPosition = UINT32_MAX;
// openat2 answers EAGAIN when a rename raced a ".." walk; a few retries
// settle it, and a guest that keeps losing the race just gets a failure.
constexpr int kResolveAttempts = 8;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR *dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// One guest descriptor: a regular file with the guest's own position (I/O
// goes through pread/pwrite, so the host offset never matters), or a
// directory stream for readdir.
struct OpenFile {
  UniqueFd file;
  DirStream directory;  // owns its descriptor
  uint32_t position = 0;

  int host_fd() const { return directory ? ::dirfd(directory.get()) : file.get(); }
};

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

// Reads until INTO is full, the end of the file, or an error; the count, or
// -1 when the first read fails.
ssize_t read_at(int fd, std::span<uint8_t> into, uint64_t offset) {
  size_t done = 0;
  while (done < into.size()) {
    ssize_t n =
        ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    if (n == 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t write_at(int fd, std::span<const uint8_t> from, uint64_t offset) {
  size_t done = 0;
  while (done < from.size()) {
    ssize_t n =
        ::pwrite(fd, from.data() + done, from.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    if (n == 0) {
      break;  // no progress; don't spin
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

std::optional<struct stat> stat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::nullopt;
  }
  return st;
}

// The whole of a regular file, at most kMaxWholeFileSize bytes.
std::optional<std::vector<uint8_t>> read_whole(int fd) {
  auto st = stat_of(fd);
  if (!st || !S_ISREG(st->st_mode) || st->st_size > off_t{kMaxWholeFileSize}) {
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st->st_size));
  ssize_t got = read_at(fd, bytes, 0);
  if (got < 0) {
    return std::nullopt;
  }
  bytes.resize(static_cast<size_t>(got));  // the file may have shrunk meanwhile
  return bytes;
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

struct ProcessFiles::Impl {
  std::shared_ptr<const Root> root;
  // The current directory as a path from the root, without symbolic links
  // ("/" or "/a/b"). Relative paths are resolved as CWD/PATH from the root
  // rather than from a descriptor of the directory: resolving beneath a
  // descriptor would make it the root, so ".." could not climb above it.
  std::string cwd = "/";
  std::array<std::optional<OpenFile>, kMaxOpenFiles> table;

  explicit Impl(std::shared_ptr<const Root> r) : root(std::move(r)) {}

  // PATH as the root-relative path handed to openat2.
  std::optional<std::string> beneath_root(std::string_view path) const {
    if (path.empty() || holds_nul(path)) {
      return std::nullopt;
    }
    if (path.front() == '/') {
      return std::string(path);
    }
    std::string full = cwd;
    if (full.back() != '/') {
      full += '/';
    }
    full += path;
    return full;
  }

  int open_path(std::string_view path, uint64_t flags) const {
    auto full = beneath_root(path);
    if (!full) {
      return -1;
    }
    return resolve(root->fd(), *full, flags);
  }

  // The directory holding the last component of PATH, and that component,
  // for the calls that make or remove a name. The last component is then used
  // only relative to the directory descriptor, never followed.
  struct Entry {
    UniqueFd parent;
    std::string name;
  };
  std::optional<Entry> open_entry(std::string_view path) const {
    if (path.empty() || holds_nul(path)) {
      return std::nullopt;
    }
    size_t slash = path.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? "." : path.substr(0, slash + 1);
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
      return std::nullopt;
    }
    UniqueFd parent(open_path(dir, O_PATH | O_DIRECTORY));
    if (!parent.valid()) {
      return std::nullopt;
    }
    return Entry{std::move(parent), std::string(name)};
  }

  OpenFile *slot(int fd) {
    if (fd < kFirstFileDescriptor || fd >= kFirstFileDescriptor + kMaxOpenFiles) {
      return nullptr;
    }
    auto &entry = table[static_cast<size_t>(fd - kFirstFileDescriptor)];
    return entry ? &*entry : nullptr;
  }

  OpenFile *regular(int fd) {
    OpenFile *file = slot(fd);
    return file && !file->directory ? file : nullptr;
  }

  bool create(std::string_view path, uint32_t initial_size) {
    if (initial_size > kMaxFileSize) {
      return false;
    }
    auto entry = open_entry(path);
    if (!entry) {
      return false;
    }
    int parent = entry->parent.get();
    const char *name = entry->name.c_str();
    UniqueFd file(::openat(parent, name,
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
    if (!file.valid()) {
      return false;
    }
    int rc;
    do {
      rc = ::ftruncate(file.get(), static_cast<off_t>(initial_size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ::unlinkat(parent, name, 0);
      return false;
    }
    return true;
  }

  bool remove(std::string_view path) {
    auto entry = open_entry(path);
    if (!entry) {
      return false;
    }
    if (::unlinkat(entry->parent.get(), entry->name.c_str(), 0) == 0) {
      return true;
    }
    // Linux answers EISDIR for a directory, POSIX allows EPERM.
    if (errno != EISDIR && errno != EPERM) {
      return false;
    }
    return ::unlinkat(entry->parent.get(), entry->name.c_str(), AT_REMOVEDIR) == 0;
  }

  int open(std::string_view path) {
    auto free = std::find_if(table.begin(), table.end(), [](const auto &e) { return !e; });
    if (free == table.end()) {
      return -1;
    }
    // O_NONBLOCK so that a FIFO cannot stall the kernel in open; only regular
    // files and directories are kept.
    constexpr uint64_t kCommon = O_NONBLOCK | O_NOCTTY;
    UniqueFd fd(open_path(path, O_RDWR | kCommon));
    if (!fd.valid() && errno == EISDIR) {
      fd.reset(open_path(path, O_RDONLY | O_DIRECTORY | kCommon));
    } else if (!fd.valid() && (errno == EACCES || errno == EROFS || errno == ETXTBSY)) {
      fd.reset(open_path(path, O_RDONLY | kCommon));
    }
    if (!fd.valid()) {
      return -1;
    }
    auto st = stat_of(fd.get());
    if (!st) {
      return -1;
    }
    OpenFile file;
    if (S_ISREG(st->st_mode)) {
      int flags = ::fcntl(fd.get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return -1;
      }
      file.file = std::move(fd);
    } else if (S_ISDIR(st->st_mode)) {
      DIR *dir = ::fdopendir(fd.get());
      if (dir == nullptr) {
        return -1;
      }
      fd.release();
      file.directory.reset(dir);
    } else {
      return -1;
    }
    *free = std::move(file);
    return kFirstFileDescriptor + static_cast<int>(free - table.begin());
  }

  int filesize(int fd) {
    OpenFile *file = regular(fd);
    if (!file) {
      return -1;
    }
    auto st = stat_of(file->host_fd());
    if (!st || st->st_size > off_t{kMaxFileSize}) {
      return -1;
    }
    return static_cast<int>(st->st_size);
  }

  int read(int fd, std::span<uint8_t> into) {
    OpenFile *file = regular(fd);
    if (!file) {
      return -1;
    }
    size_t count = std::min<uint64_t>({into.size(), kMaxTransfer, kMaxPosition - file->position});
    ssize_t got = read_at(file->host_fd(), into.first(count), file->position);
    if (got < 0) {
      return -1;
    }
    file->position += static_cast<uint32_t>(got);
    return static_cast<int>(got);
  }

  int write(int fd, std::span<const uint8_t> from) {
    OpenFile *file = regular(fd);
    if (!file) {
      return -1;
    }
    if (from.empty()) {
      return 0;
    }
    if (file->position >= kMaxFileSize) {
      return -1;
    }
    size_t count = std::min<uint64_t>(from.size(), kMaxFileSize - file->position);
    ssize_t put = write_at(file->host_fd(), from.first(count), file->position);
    if (put < 0) {
      return -1;
    }
    file->position += static_cast<uint32_t>(put);
    return static_cast<int>(put);
  }

  void seek(int fd, uint32_t position) {
    if (OpenFile *file = regular(fd)) {
      file->position = position;
    }
  }

  uint32_t tell(int fd) {
    OpenFile *file = regular(fd);
    return file ? file->position : UINT32_MAX;
  }

  void close(int fd) {
    if (slot(fd)) {
      table[static_cast<size_t>(fd - kFirstFileDescriptor)].reset();
    }
  }

  bool chdir(std::string_view path) {
    UniqueFd dir(open_path(path, O_PATH | O_DIRECTORY));
    if (!dir.valid()) {
      return false;
    }
    // The directory's own path, from the host's names of it and of the root:
    // symbolic links and ".." are already gone from both.
    auto host_root = host_path_of(root->fd());
    auto host_dir = host_path_of(dir.get());
    if (!host_root || !host_dir) {
      return false;
    }
    if (*host_root == "/") {
      cwd = *host_dir;
    } else if (*host_dir == *host_root) {
      cwd = "/";
    } else if (host_dir->starts_with(*host_root + "/")) {
      cwd = host_dir->substr(host_root->size());
    } else {
      return false;  // not reachable under RESOLVE_IN_ROOT; refuse rather than guess
    }
    return true;
  }

  bool mkdir(std::string_view path) {
    auto entry = open_entry(path);
    return entry && ::mkdirat(entry->parent.get(), entry->name.c_str(), 0777) == 0;
  }

  std::optional<std::string> readdir(int fd) {
    OpenFile *file = slot(fd);
    if (!file || !file->directory) {
      return std::nullopt;
    }
    while (const dirent *entry = ::readdir(file->directory.get())) {
      std::string_view name = entry->d_name;
      if (name == "." || name == ".." || name.size() > kMaxNameLength) {
        continue;
      }
      return std::string(name);
    }
    return std::nullopt;
  }

  bool isdir(int fd) {
    OpenFile *file = slot(fd);
    return file && file->directory;
  }

  int inumber(int fd) {
    OpenFile *file = slot(fd);
    if (!file) {
      return -1;
    }
    auto st = stat_of(file->host_fd());
    if (!st) {
      return -1;
    }
    return static_cast<int>(st->st_ino & 0x7fffffff);
  }

  std::optional<std::vector<uint8_t>> read_file(std::string_view path) {
    UniqueFd fd(open_path(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
      return std::nullopt;
    }
    return read_whole(fd.get());
  }

  std::optional<MappedFile> map_file(int fd) {
    OpenFile *file = regular(fd);
    if (!file) {
      return std::nullopt;
    }
    UniqueFd own(::fcntl(file->host_fd(), F_DUPFD_CLOEXEC, 0));
    if (!own.valid()) {
      return std::nullopt;
    }
    auto bytes = read_whole(own.get());
    if (!bytes) {
      return std::nullopt;
    }
    return MappedFile{own.release(), std::move(*bytes)};
  }
};

ProcessFiles::ProcessFiles(std::shared_ptr<const Root> root) {
  if (!root) {
    throw Error("ProcessFiles needs a root");
  }
  impl_ = std::make_unique<Impl>(std::move(root));
}

ProcessFiles::~ProcessFiles() = default;
ProcessFiles::ProcessFiles(ProcessFiles &&) noexcept = default;
ProcessFiles &ProcessFiles::operator=(ProcessFiles &&) noexcept = default;

ProcessFiles ProcessFiles::for_child() const {
  if (!impl_) {
    throw Error("for_child of a moved-from ProcessFiles");
  }
  ProcessFiles child(impl_->root);
  child.impl_->cwd = impl_->cwd;
  return child;
}

// A moved-from ProcessFiles has no Impl and answers every call as failed.
bool ProcessFiles::create(std::string_view path, uint32_t initial_size) {
  return impl_ && impl_->create(path, initial_size);
}
bool ProcessFiles::remove(std::string_view path) { return impl_ && impl_->remove(path); }
int ProcessFiles::open(std::string_view path) { return impl_ ? impl_->open(path) : -1; }
int ProcessFiles::filesize(int fd) { return impl_ ? impl_->filesize(fd) : -1; }
int ProcessFiles::read(int fd, std::span<uint8_t> into) {
  return impl_ ? impl_->read(fd, into) : -1;
}
int ProcessFiles::write(int fd, std::span<const uint8_t> from) {
  return impl_ ? impl_->write(fd, from) : -1;
}
void ProcessFiles::seek(int fd, uint32_t position) {
  if (impl_) {
    impl_->seek(fd, position);
  }
}
uint32_t ProcessFiles::tell(int fd) { return impl_ ? impl_->tell(fd) : UINT32_MAX; }
void ProcessFiles::close(int fd) {
  if (impl_) {
    impl_->close(fd);
  }
}
bool ProcessFiles::chdir(std::string_view path) { return impl_ && impl_->chdir(path); }
bool ProcessFiles::mkdir(std::string_view path) { return impl_ && impl_->mkdir(path); }
std::optional<std::string> ProcessFiles::readdir(int fd) {
  return impl_ ? impl_->readdir(fd) : std::nullopt;
}
bool ProcessFiles::isdir(int fd) { return impl_ && impl_->isdir(fd); }
int ProcessFiles::inumber(int fd) { return impl_ ? impl_->inumber(fd) : -1; }

bool ProcessFiles::is_open(int fd) const {
  if (!impl_ || fd < kFirstFileDescriptor || fd >= kFirstFileDescriptor + kMaxOpenFiles) {
    return false;
  }
  return impl_->table[static_cast<size_t>(fd - kFirstFileDescriptor)].has_value();
}

std::optional<std::vector<uint8_t>> ProcessFiles::read_file(std::string_view path) {
  return impl_ ? impl_->read_file(path) : std::nullopt;
}

std::optional<ProcessFiles::MappedFile> ProcessFiles::map_file(int fd) {
  return impl_ ? impl_->map_file(fd) : std::nullopt;
}

void ProcessFiles::write_back(const MappedFile &file, std::span<const uint8_t> bytes) {
  if (file.host_fd < 0) {
    return;
  }
  write_at(file.host_fd, bytes.first(std::min(bytes.size(), file.bytes.size())), 0);
}

void ProcessFiles::release_mapping(MappedFile &file) {
  if (file.host_fd >= 0) {
    ::close(file.host_fd);
  }
  file.host_fd = -1;
}

}  // namespace vardek
