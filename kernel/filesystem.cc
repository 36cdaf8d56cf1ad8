// SPDX-License-Identifier: GPL-2.0-or-later
// The file services: each process's descriptor table over host descriptors,
// every path resolved beneath the root by RootedPaths.
#include "kernel/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <utility>

#include "engine/error.h"

namespace vardek {
namespace {

// Bytes a single read or write answers at most: the answer is an int.
constexpr size_t kMaxTransfer = INT_MAX;
// The position is a 32-bit word; reads stop before it would wrap.
constexpr uint64_t kMaxPosition = UINT32_MAX;
// closedir also closes the descriptor under the stream, so a directory needs no UniqueFd beside
// it.
struct DirCloser {
  void operator()(DIR *dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// One guest descriptor: a regular file with the guest's own position (I/O
// goes through pread/pwrite, so the host offset never matters), or a
// directory stream for readdir.
struct OpenFile {
  // An open entry has either this or the directory set, never both; host_fd and regular tell the
  // two kinds apart by the directory pointer.
  UniqueFd file;
  DirStream directory;  // owns its descriptor
  uint32_t position = 0;

  // The result is borrowed: it stays owned by this entry and must not be closed by the caller.
  int host_fd() const { return directory ? ::dirfd(directory.get()) : file.get(); }
};

// Reads until INTO is full, the end of the file, or an error; the count, or
// -1 when the first read fails.
ssize_t read_at(int fd, std::span<uint8_t> into, uint64_t offset) {
  // Short reads are continued, so fewer bytes than asked mean the end of the file or an error. An
  // error after some bytes answers the count so far: those bytes are in INTO, and the caller must
  // advance past them.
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

// The counterpart of read_at, with the same partial answer: if the disk fills up after 4096 of
// 10000 bytes, the result is 4096, not -1.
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

// Asks about the open descriptor, not a path, so the answer describes the file actually held even
// if its name has since moved.
std::optional<struct stat> stat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::nullopt;
  }
  return st;
}

// The whole of a regular file, at most kMaxWholeFileSize bytes.
std::optional<std::vector<uint8_t>> read_whole(int fd) {
  // The type is checked before the size is used to allocate, as st_size is a byte count to rely on
  // only for a regular file.
  auto st = stat_of(fd);
  if (!st || !S_ISREG(st->st_mode) || st->st_size > off_t{kMaxWholeFileSize}) {
    return std::nullopt;
  }
  // Sized once from the fstat above, so bytes appended to the file after that are not read.
  std::vector<uint8_t> bytes(static_cast<size_t>(st->st_size));
  ssize_t got = read_at(fd, bytes, 0);
  if (got < 0) {
    return std::nullopt;
  }
  bytes.resize(static_cast<size_t>(got));  // the file may have shrunk meanwhile
  return bytes;
}

}  // namespace

// Holds the working half of ProcessFiles; the outer methods mostly forward here. A guest
// descriptor is its index in the table plus kFirstFileDescriptor, and an empty entry is a free
// descriptor.
struct ProcessFiles::Impl {
  RootedPaths paths;
  std::array<std::optional<OpenFile>, kMaxOpenFiles> table;

  explicit Impl(RootedPaths p) : paths(std::move(p)) {}

  // Null both for a number outside the table and for a free entry, so callers need a single test.
  // The pointer is good until that entry is closed.
  OpenFile *slot(int fd) {
    if (fd < kFirstFileDescriptor || fd >= kFirstFileDescriptor + kMaxOpenFiles) {
      return nullptr;
    }
    auto &entry = table[static_cast<size_t>(fd - kFirstFileDescriptor)];
    return entry ? &*entry : nullptr;
  }

  // Callers that move bytes or use the position go through this, which makes them fail on a
  // directory just as on a closed descriptor.
  OpenFile *regular(int fd) {
    OpenFile *file = slot(fd);
    return file && !file->directory ? file : nullptr;
  }

  // Only makes the file; the guest gets no descriptor from it and has to open it separately.
  bool create(std::string_view path, uint32_t initial_size) {
    if (initial_size > kMaxFileSize) {
      return false;
    }
    auto entry = paths.open_entry(path);
    if (!entry) {
      return false;
    }
    // Borrowed from ENTRY, like the name below, so ENTRY must live until the last use of either.
    int parent = entry->parent.get();
    const char *name = entry->name.c_str();
    // O_EXCL makes an existing name a failure instead of truncating that file, and a symbolic link
    // in the last place counts as existing. The mode is still reduced by the host's umask.
    UniqueFd file(::openat(parent, name,
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
    if (!file.valid()) {
      return false;
    }
    int rc;
    do {
      // Extends the new, empty file to its initial size; the added bytes read as zeros.
      rc = ::ftruncate(file.get(), static_cast<off_t>(initial_size));
    } while (rc != 0 && errno == EINTR);
    // A file that could not be sized is removed again, so a failed create leaves no entry behind
    // and a second try is not refused by O_EXCL.
    if (rc != 0) {
      ::unlinkat(parent, name, 0);
      return false;
    }
    return true;
  }

  // Tries the name as a file first and as a directory second. A file that is still open somewhere
  // loses its name only; open descriptors go on working on it.
  bool remove(std::string_view path) {
    auto entry = paths.open_entry(path);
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
    // The host removes only empty directories, so one with entries left in it fails here. A plain
    // file that got EPERM above fails here too, as it is no directory.
    return ::unlinkat(entry->parent.get(), entry->name.c_str(), AT_REMOVEDIR) == 0;
  }

  // Takes the lowest free entry, but fills it only after every step has succeeded, so a failure on
  // the way leaves the table as it was.
  int open(std::string_view path) {
    auto free = std::find_if(table.begin(), table.end(), [](const auto &e) { return !e; });
    if (free == table.end()) {
      return -1;
    }
    // O_NONBLOCK so that a FIFO cannot stall the kernel in open; only regular
    // files and directories are kept.
    constexpr uint64_t kCommon = O_NONBLOCK | O_NOCTTY;
    UniqueFd fd(paths.open(path, O_RDWR | kCommon));
    // A directory cannot be opened for writing, and EISDIR is how the host says so. errno is read
    // right after the failed attempt, before another call can change it.
    if (!fd.valid() && errno == EISDIR) {
      fd.reset(paths.open(path, O_RDONLY | O_DIRECTORY | kCommon));
    } else if (!fd.valid() && (errno == EACCES || errno == EROFS || errno == ETXTBSY)) {
      // A file that may only be read is still opened: one without write permission, one on a
      // read-only file system or one being executed. Writes to it then fail at the host, and
      // mappable_fd refuses it.
      fd.reset(paths.open(path, O_RDONLY | kCommon));
    }
    if (!fd.valid()) {
      return -1;
    }
    // The kind is taken from the descriptor already open, so a path replaced in the meantime
    // cannot make the two disagree.
    auto st = stat_of(fd.get());
    if (!st) {
      return -1;
    }
    OpenFile file;
    if (S_ISREG(st->st_mode)) {
      // O_NONBLOCK has served its purpose once the file is known to be regular; the other status
      // flags are kept.
      int flags = ::fcntl(fd.get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return -1;
      }
      file.file = std::move(fd);
    } else if (S_ISDIR(st->st_mode)) {
      // The stream takes over the descriptor only on success. On failure FD still owns it, so the
      // release has to come after this test; without that release the descriptor would be closed
      // twice.
      DIR *dir = ::fdopendir(fd.get());
      if (dir == nullptr) {
        return -1;
      }
      fd.release();
      file.directory.reset(dir);
    } else {
      // FIFOs, sockets and devices end here and never reach the table.
      return -1;
    }
    *free = std::move(file);
    return kFirstFileDescriptor + static_cast<int>(free - table.begin());
  }

  // Asks the host each time, so growth through another descriptor shows at once. A file above
  // kMaxFileSize answers -1.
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
    // The last limit keeps the position from wrapping: at 0xfffffff0 no more than 15 bytes are
    // read, and at UINT32_MAX the count is 0, which looks like the end of the file.
    auto count = static_cast<size_t>(
        std::min<uint64_t>({into.size(), kMaxTransfer, kMaxPosition - file->position}));
    ssize_t got = read_at(file->host_fd(), into.first(count), file->position);
    if (got < 0) {
      return -1;
    }
    // Advances by what was really read, so after a short read the next one carries on at the right
    // byte.
    file->position += static_cast<uint32_t>(got);
    return static_cast<int>(got);
  }

  int write(int fd, std::span<const uint8_t> from) {
    OpenFile *file = regular(fd);
    if (!file) {
      return -1;
    }
    // Tested before the position, so writing nothing succeeds even at the size limit.
    if (from.empty()) {
      return 0;
    }
    // Also keeps the subtraction below from wrapping when a seek has gone past the limit.
    if (file->position >= kMaxFileSize) {
      return -1;
    }
    // A write across the limit is cut, not refused: with 10 bytes left, a write of 100 stores 10
    // and answers 10, and the next one answers -1.
    size_t count = std::min<uint64_t>(from.size(), kMaxFileSize - file->position);
    ssize_t put = write_at(file->host_fd(), from.first(count), file->position);
    if (put < 0) {
      return -1;
    }
    file->position += static_cast<uint32_t>(put);
    return static_cast<int>(put);
  }

  // No check against the file's size: a read past the end answers 0, and a write there leaves a
  // gap that reads as zeros. Directories and closed descriptors are ignored.
  void seek(int fd, uint32_t position) {
    if (OpenFile *file = regular(fd)) {
      file->position = position;
    }
  }

  uint32_t tell(int fd) {
    OpenFile *file = regular(fd);
    return file ? file->position : UINT32_MAX;
  }

  // Emptying the entry closes the host descriptor or stream and frees the number for the next
  // open. An unknown number is ignored.
  void close(int fd) {
    if (slot(fd)) {
      table[static_cast<size_t>(fd - kFirstFileDescriptor)].reset();
    }
  }

  bool mkdir(std::string_view path) {
    auto entry = paths.open_entry(path);
    return entry && ::mkdirat(entry->parent.get(), entry->name.c_str(), 0777) == 0;
  }

  // The stream remembers where it is, so repeated calls walk the directory in the host's order.
  // The end of it and a descriptor that is no directory both answer nullopt.
  std::optional<std::string> readdir(int fd) {
    OpenFile *file = slot(fd);
    if (!file || !file->directory) {
      return std::nullopt;
    }
    while (const dirent *entry = ::readdir(file->directory.get())) {
      std::string_view name = entry->d_name;
      // Names longer than kMaxNameLength are left out whole, since a cut name would match no file.
      if (name == "." || name == ".." || name.size() > kMaxNameLength) {
        continue;
      }
      // Copied, because the next readdir on this stream may overwrite the entry.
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
    // Keeps 31 bits so that the result is never negative and cannot be mistaken for the failure
    // value. Inode 0x180000001 answers 1, so inodes that differ only in the higher bits share a
    // number.
    return static_cast<int>(st->st_ino & 0x7fffffff);
  }

  // Works without a table entry, so it succeeds even when every guest descriptor is in use.
  std::optional<std::vector<uint8_t>> read_file(std::string_view path, std::string *host_path) {
    UniqueFd fd(paths.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
      return std::nullopt;
    }
    // Filled in before the contents are read, so it is set even if they are then refused. A failed
    // lookup leaves an empty path and does not fail the call.
    if (host_path != nullptr) {
      std::error_code error;
      *host_path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), error)
                       .string();
    }
    return read_whole(fd.get());
  }

  // A shared mapping that can be written needs a descriptor open for both reading and writing, so
  // a file opened by the read-only fallback answers -1. The descriptor returned still belongs to
  // the table.
  int mappable_fd(int fd) {
    OpenFile *file = regular(fd);
    if (!file) {
      return -1;
    }
    const int flags = ::fcntl(file->host_fd(), F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) == O_RDWR ? file->host_fd() : -1;
  }
};

ProcessFiles::ProcessFiles(std::shared_ptr<const Root> root) {
  if (!root) {
    throw Error("ProcessFiles needs a root");
  }
  impl_ = std::make_unique<Impl>(RootedPaths(std::move(root)));
}

// Defaulted here and not in the class, because destroying or moving the unique_ptr needs the
// complete Impl.
ProcessFiles::~ProcessFiles() = default;
ProcessFiles::ProcessFiles(ProcessFiles &&) noexcept = default;
ProcessFiles &ProcessFiles::operator=(ProcessFiles &&) noexcept = default;

// The child starts with an empty table and inherits no open file. It does get a copy of the
// parent's paths, the object chdir acts on, so it starts from the parent's current directory.
ProcessFiles ProcessFiles::for_child() const {
  if (!impl_) {
    throw Error("for_child of a moved-from ProcessFiles");
  }
  ProcessFiles child(impl_->paths.root());
  child.impl_->paths = impl_->paths;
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
bool ProcessFiles::chdir(std::string_view path) { return impl_ && impl_->paths.chdir(path); }
bool ProcessFiles::mkdir(std::string_view path) { return impl_ && impl_->mkdir(path); }
std::optional<std::string> ProcessFiles::readdir(int fd) {
  return impl_ ? impl_->readdir(fd) : std::nullopt;
}
bool ProcessFiles::isdir(int fd) { return impl_ && impl_->isdir(fd); }
int ProcessFiles::inumber(int fd) { return impl_ ? impl_->inumber(fd) : -1; }

// Counts directories as well as regular files.
int ProcessFiles::open_count() const {
  if (!impl_) return 0;
  return static_cast<int>(std::count_if(impl_->table.begin(), impl_->table.end(),
                                        [](const auto &entry) { return entry.has_value(); }));
}

namespace {

// The host's name of an open descriptor; empty when it has none.
std::string host_name(int fd) {
  std::array<char, 4096> name{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminator and cuts a long name without saying so. A result that fills the
  // buffer may be cut, so it counts as no name.
  const ssize_t n = ::readlink(link.c_str(), name.data(), name.size());
  return n > 0 && static_cast<size_t>(n) < name.size() ? std::string(name.data(), size_t(n))
                                                       : std::string();
}

}  // namespace

// Compares the host's names of the file and of the root: with the root at /srv/g, an open
// /srv/g/a/b answers /a/b. Anything that does not lie beneath the root answers an empty string.
std::string ProcessFiles::path_of(int fd) const {
  // Comes first because the table lookup below needs a live Impl, a number in range and an entry
  // in use.
  if (!is_open(fd)) return {};
  std::string file =
      host_name(impl_->table[static_cast<size_t>(fd - kFirstFileDescriptor)]->host_fd());
  const std::string root = host_name(impl_->paths.root()->fd());
  if (file.empty() || root.empty()) return {};
  if (file == root) return "/";
  // With the host's own root the name is already right, and the prefix built below would be two
  // slashes, which no name starts with.
  if (root == "/") return file;
  // The added slash keeps a neighbour such as /srv/gx/a from passing as a file under /srv/g; the
  // part cut off leaves the leading slash in place.
  return file.starts_with(root + "/") ? file.substr(root.size()) : std::string();
}

bool ProcessFiles::is_open(int fd) const {
  if (!impl_ || fd < kFirstFileDescriptor || fd >= kFirstFileDescriptor + kMaxOpenFiles) {
    return false;
  }
  return impl_->table[static_cast<size_t>(fd - kFirstFileDescriptor)].has_value();
}

std::optional<std::vector<uint8_t>> ProcessFiles::read_file(std::string_view path,
                                                            std::string *host_path) {
  return impl_ ? impl_->read_file(path, host_path) : std::nullopt;
}

int ProcessFiles::mappable_fd(int fd) { return impl_ ? impl_->mappable_fd(fd) : -1; }

}  // namespace vardek
