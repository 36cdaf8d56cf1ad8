// SPDX-License-Identifier: GPL-2.0-or-later
// The file services of the user-mode kernel: each process's descriptor table
// over host descriptors, with every path resolved beneath the root (see
// kernel/root.h).
#ifndef VARDEK_KERNEL_FILESYSTEM_H
#define VARDEK_KERNEL_FILESYSTEM_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/root.h"

namespace vardek {

// The limits a guest sees. Written down in kernel/README.md.
inline constexpr int kFirstFileDescriptor = 2;   // 0 stdin, 1 console
inline constexpr int kMaxOpenFiles = 128;        // per process, descriptors 2..129
inline constexpr uint32_t kMaxNameLength = 255;  // longest name readdir stores, NUL not counted
// Largest file a guest can make: create and write stop here, so the size of
// every file a guest made fits filesize's non-negative int.
inline constexpr uint32_t kMaxFileSize = 0x7fffffff;
// Largest file exec reads whole (read_file) and mmap maps.
inline constexpr uint32_t kMaxWholeFileSize = 64u << 20;

// One process's view of the files: its current directory and its descriptor
// table (descriptors 2 and up; 0 and 1 belong to the kernel). Every call
// answers as the system call answers the guest: false, -1 or 0 on failure,
// never an exception for anything a guest can cause.
class ProcessFiles {
 public:
  explicit ProcessFiles(std::shared_ptr<const Root> root);
  ~ProcessFiles();  // closes every descriptor
  ProcessFiles(ProcessFiles &&) noexcept;
  ProcessFiles &operator=(ProcessFiles &&) noexcept;

  // A new process's view: same root and current directory, no descriptors.
  ProcessFiles for_child() const;

  // Paths: relative ones start at the current directory, absolute ones at the
  // root; "..", and symbolic links wherever they point, stay inside the root.
  // An empty path, or one holding a NUL byte, names nothing.

  // A new regular file of INITIAL_SIZE zero bytes. False when the path exists
  // (even as a dangling link), its directory does not, the size is above
  // kMaxFileSize, the last component is empty, "." or "..", or anything else
  // fails; a failure leaves no file behind.
  bool create(std::string_view path, uint32_t initial_size);
  // Removes a file (a link itself, never its target) or an empty directory.
  // False for a missing path, a non-empty directory, or a last component that
  // is empty, "." or "..".
  bool remove(std::string_view path);
  // Opens a regular file (read-write, or read-only when the host allows only
  // that) or a directory, at position 0. The lowest free descriptor from
  // kFirstFileDescriptor; -1 when the path fails, names anything else (device,
  // FIFO, socket), or kMaxOpenFiles are open.
  int open(std::string_view path);
  // Size in bytes; -1 for a bad descriptor, a directory, or a host file too
  // large for the answer (above kMaxFileSize).
  int filesize(int fd);
  // Up to into.size() bytes from the position, which advances by the count;
  // 0 at or past the end. -1 for a bad descriptor or a directory.
  int read(int fd, std::span<uint8_t> into);
  // Writes at the position, which advances by the count; writing past the end
  // extends the file (a gap reads as zeros). The count is short only where
  // the file would pass kMaxFileSize; -1 for a bad descriptor, a directory, a
  // file open read-only, or a non-empty write at or past kMaxFileSize.
  int write(int fd, std::span<const uint8_t> from);
  // Sets the position of a regular file (past the end is allowed). Bad
  // descriptors and directories are ignored.
  void seek(int fd, uint32_t position);
  // The position of a regular file; 0xffffffff for a bad descriptor or a
  // directory.
  uint32_t tell(int fd);
  // Frees the descriptor for reuse; a bad descriptor is ignored.
  void close(int fd);
  // Makes the directory PATH current; false when it is not a directory.
  // "..", at the root, stays at the root.
  bool chdir(std::string_view path);
  // A new empty directory; false as for create.
  bool mkdir(std::string_view path);
  // The next entry name of the directory open as FD, "." and ".." left out,
  // as are names longer than kMaxNameLength. nullopt at the end, and for a
  // bad descriptor or a regular file.
  std::optional<std::string> readdir(int fd);
  // Whether FD is open on a directory; false for a bad descriptor.
  bool isdir(int fd);
  // The host inode number masked to 31 bits (so never negative): equal for
  // two descriptors of one file. -1 for a bad descriptor.
  int inumber(int fd);

  // Whether FD is an open descriptor of this process (2 and up).
  bool is_open(int fd) const;
  // Where FD's file is now, as a path from the root ("/notes.txt"), for the
  // trace; empty for a bad descriptor or a file no longer beneath the root.
  std::string path_of(int fd) const;
  // How many descriptors are open (each holds one host descriptor).
  int open_count() const;
  // The whole contents of a regular file, for exec; nullopt when it cannot be
  // read or is larger than kMaxWholeFileSize.
  // HOST_PATH, when given, gets the host's name of the file read (for symbols).
  std::optional<std::vector<uint8_t>> read_file(std::string_view path,
                                                std::string *host_path = nullptr);
  // For mmap: the host descriptor of FD (still owned by the table) when it
  // is a regular file open read-write, as a shared mapping writes the file;
  // -1 for a bad descriptor, a directory, or a file open read-only.
  int mappable_fd(int fd);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vardek

#endif
