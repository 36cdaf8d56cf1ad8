// SPDX-License-Identifier: GPL-2.0-or-later
// The root directory of a run, and path resolution confined to it. Every
// path a guest names is resolved by the host kernel itself beneath the root
// (openat2 with RESOLVE_IN_ROOT), so "..", absolute paths and symbolic links
// can never reach outside it.
#ifndef VARDEK_KERNEL_ROOT_H
#define VARDEK_KERNEL_ROOT_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/unique_fd.h"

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

// Paths as one process names them: relative ones start at its current
// directory, absolute ones at the root; "..", and symbolic links wherever
// they point, stay inside the root. An empty path, or one holding a NUL
// byte, names nothing. Copying gives a child the same current directory.
class RootedPaths {
 public:
  explicit RootedPaths(std::shared_ptr<const Root> root);

  const std::shared_ptr<const Root> &root() const { return root_; }

  // A host descriptor of PATH opened with the open(2) FLAGS, or -1 (errno
  // says why).
  int open(std::string_view path, uint64_t flags) const;

  // The directory holding the last component of PATH, and that component,
  // for the calls that make or remove a name. The last component is then used
  // only relative to the directory descriptor, never followed. nullopt when
  // the directory fails or the component is empty, "." or "..".
  struct Entry {
    UniqueFd parent;
    std::string name;
  };
  std::optional<Entry> open_entry(std::string_view path) const;

  // Makes the directory PATH current; false when it is not a directory.
  // "..", at the root, stays at the root.
  bool chdir(std::string_view path);

 private:
  std::optional<std::string> beneath_root(std::string_view path) const;

  std::shared_ptr<const Root> root_;
  // The current directory as a path from the root, without symbolic links
  // ("/" or "/a/b"). Relative paths are resolved as CWD/PATH from the root
  // rather than from a descriptor of the directory: resolving beneath a
  // descriptor would make it the root, so ".." could not climb above it.
  std::string cwd_ = "/";
};

}  // namespace vardek

#endif
