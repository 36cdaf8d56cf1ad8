// The file services of the user-mode kernel, confined to one root directory on
// the host. Every path a guest names is resolved by the host kernel itself
// beneath the root (openat2 with RESOLVE_IN_ROOT), so "..", absolute paths and
// symbolic links can never reach outside it.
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

namespace vardek {

// The root directory shared by all processes of one run. Holds the host
// directory descriptor; the root cannot be renamed away from under it.
class Root {
 public:
  // Throws vardek::Error when PATH is not an accessible directory.
  explicit Root(const std::filesystem::path &path);
  ~Root();
  Root(const Root &) = delete;
  Root &operator=(const Root &) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The limits a guest sees. Written down in kernel/README.md.
inline constexpr int kFirstFileDescriptor = 2;   // 0 stdin, 1 console
inline constexpr int kMaxOpenFiles = 128;        // per process, descriptors 2..129
inline constexpr uint32_t kMaxNameLength = 255;  // longest name readdir stores, NUL not counted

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

  bool create(std::string_view path, uint32_t initial_size);  // fails if it exists
  bool remove(std::string_view path);  // a file, or an empty directory
  int open(std::string_view path);     // files and directories; lowest free descriptor >= 2, or -1
  int filesize(int fd);                // -1 for a bad descriptor or a directory
  int read(int fd, std::span<uint8_t> into);         // bytes read, or -1
  int write(int fd, std::span<const uint8_t> from);  // bytes written, or -1 (directories: -1)
  void seek(int fd, uint32_t position);              // past the end is allowed; bad fd ignored
  uint32_t tell(int fd);                             // 0xffffffff for a bad descriptor
  void close(int fd);                                // bad descriptor ignored
  bool chdir(std::string_view path);
  bool mkdir(std::string_view path);
  // The next entry of the directory open as FD, "." and ".." left out.
  std::optional<std::string> readdir(int fd);
  bool isdir(int fd);
  int inumber(int fd);  // the host inode number (low 31 bits), or -1

  // Whether FD is an open descriptor of this process (2 and up).
  bool is_open(int fd) const;
  // The whole contents of a regular file, for exec; nullopt when it cannot be read.
  std::optional<std::vector<uint8_t>> read_file(std::string_view path);
  // For mmap: the current contents of the file open as FD, and writing a
  // mapping's bytes back at offset 0 of that file at munmap or exit. The
  // mapping keeps its own duplicate of the descriptor, so a close of FD after
  // the mmap does not lose the write-back.
  struct MappedFile {
    int host_fd = -1;  // owned by the mapping; closed by release_mapping
    std::vector<uint8_t> bytes;
  };
  std::optional<MappedFile> map_file(int fd);
  static void write_back(const MappedFile &file, std::span<const uint8_t> bytes);
  static void release_mapping(MappedFile &file);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vardek

#endif
