// SPDX-License-Identifier: GPL-2.0-or-later
// A file mapped shared into the host's memory, to be handed to the engine as
// a guest's memory: the guest's bytes are the file's bytes, with nothing to
// write back. A file that someone truncates while it is mapped never brings
// the host down (see FileMapping::truncated).
#ifndef VARDEK_KERNEL_FILE_MAPPING_H
#define VARDEK_KERNEL_FILE_MAPPING_H

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vardek {

class FileMapping {
 public:
  // SIZE bytes (a whole number of pages, more than 0) of the regular file
  // open read-write as HOST_FD, from offset 0. The descriptor may be closed
  // afterwards. nullopt when the host refuses, or when kMaxFileMappings are
  // in place in this host process.
  static std::optional<FileMapping> map(int host_fd, size_t size);
  // SIZE bytes of zeros shared with nothing (a replay's stand-in for a file).
  static std::optional<FileMapping> anonymous(size_t size);
  ~FileMapping();
  FileMapping(FileMapping &&other) noexcept;
  FileMapping &operator=(FileMapping &&other) noexcept;
  FileMapping(const FileMapping &) = delete;
  FileMapping &operator=(const FileMapping &) = delete;

  uint8_t *data() const { return data_; }
  size_t size() const { return size_; }
  // Whether an access hit a page past the end of the file since it was mapped
  // (the file shrank under the mapping). The host would get SIGBUS there;
  // instead such a page is replaced by a private page of zeros, which is what
  // any later access sees.
  bool truncated() const;

 private:
  FileMapping(uint8_t *data, size_t size, size_t slot) : data_(data), size_(size), slot_(slot) {}
  void reset();
  static std::optional<FileMapping> place(void *data, size_t size);

  uint8_t *data_ = nullptr;
  size_t size_ = 0;
  size_t slot_ = 0;
};

// File mappings alive at once in one host process (the SIGBUS catcher's
// table): room for every live process's mappings.
inline constexpr size_t kMaxFileMappings = 4096;

}  // namespace vardek

#endif
