// SPDX-License-Identifier: GPL-2.0-or-later
// One owned host descriptor, closed when it goes.
#ifndef VARDEK_KERNEL_UNIQUE_FD_H
#define VARDEK_KERNEL_UNIQUE_FD_H

#include <unistd.h>

#include <utility>

namespace vardek {

// Moves empty the source through release(), so a descriptor handed on is closed by its last
// holder; declaring them also rules out copies.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) {
      // The source gives up its descriptor before the one held here is closed.
      reset(other.release());
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    // Descriptor 0 is closed too; negative means none.
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace vardek

#endif
