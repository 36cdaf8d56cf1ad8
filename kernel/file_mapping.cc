// SPDX-License-Identifier: GPL-2.0-or-later
// Shared file mappings and the SIGBUS catcher that keeps a truncated file
// from ending the host.
#include "kernel/file_mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <utility>

namespace vardek {

namespace {

constexpr size_t kHostPage = 4096;

// The ranges of host memory that are file mappings, for the SIGBUS handler.
// Like the engine's SIGABRT catcher this is process-wide state, by necessity:
// a signal handler sees nothing else. It is lock-free (a slot is claimed by
// a compare-exchange of its start), so the handler may read it at any time.
constexpr uintptr_t kClaimed = 1;  // a slot being filled in
struct Slot {
  std::atomic<uintptr_t> start{0};  // 0: free
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> hit{false};
};
std::array<Slot, kMaxFileMappings> slots;
// What handled SIGBUS before: a SIGBUS outside the slots is its (the
// emulator's direct memory has its own, for the guest's view of a file).
struct sigaction previous_bus_action {};

// A host access past the end of a shared file mapping raises SIGBUS: the
// file shrank under it. The page becomes a private page of zeros, the slot
// records it, and the access is retried. mmap is a plain system call here,
// safe in a handler. A SIGBUS anywhere else keeps its usual effect.
void on_bus_error(int signal_number, siginfo_t *info, void *context) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Slot &slot : slots) {
    const uintptr_t start = slot.start.load(std::memory_order_acquire);
    if (start <= kClaimed || address < start ||
        address >= slot.end.load(std::memory_order_acquire)) {
      continue;
    }
    void *page = static_cast<char *>(info->si_addr) - address % kHostPage;
    if (::mmap(page, kHostPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
               0) == MAP_FAILED) {
      break;
    }
    slot.hit.store(true, std::memory_order_release);
    return;
  }
  if ((previous_bus_action.sa_flags & SA_SIGINFO) != 0) {
    previous_bus_action.sa_sigaction(signal_number, info, context);
  } else if (previous_bus_action.sa_handler != SIG_DFL &&
             previous_bus_action.sa_handler != SIG_IGN) {
    previous_bus_action.sa_handler(signal_number);
  } else {
    // Returning re-runs the access, which now ends the host as it always would.
    ::signal(signal_number, SIG_DFL);
  }
}

void catch_bus_errors() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    return sigaction(SIGBUS, &action, &previous_bus_action) == 0;
  }();
  (void)installed;
}

}  // namespace

std::optional<FileMapping> FileMapping::map(int host_fd, size_t size) {
  if (size == 0 || size % kHostPage != 0) return std::nullopt;
  catch_bus_errors();
  void *data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, host_fd, 0);
  if (data == MAP_FAILED) return std::nullopt;
  return place(data, size);
}

std::optional<FileMapping> FileMapping::anonymous(size_t size) {
  if (size == 0 || size % kHostPage != 0) return std::nullopt;
  void *data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return std::nullopt;
  return place(data, size);
}

std::optional<FileMapping> FileMapping::place(void *data, size_t size) {
  const auto start = reinterpret_cast<uintptr_t>(data);
  for (size_t i = 0; i < slots.size(); ++i) {
    // Claimed first, then filled in: the handler skips a slot until its start is real.
    uintptr_t expected = 0;
    if (!slots[i].start.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) {
      continue;
    }
    slots[i].hit.store(false, std::memory_order_relaxed);
    slots[i].end.store(start + size, std::memory_order_relaxed);
    slots[i].start.store(start, std::memory_order_release);
    return FileMapping(static_cast<uint8_t *>(data), size, i);
  }
  ::munmap(data, size);
  return std::nullopt;
}

FileMapping::~FileMapping() { reset(); }

FileMapping::FileMapping(FileMapping &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      slot_(other.slot_) {}

FileMapping &FileMapping::operator=(FileMapping &&other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    slot_ = other.slot_;
  }
  return *this;
}

bool FileMapping::truncated() const {
  return data_ != nullptr && slots[slot_].hit.load(std::memory_order_acquire);
}

void FileMapping::reset() {
  if (data_ == nullptr) return;
  // Out of the table first, so that no later SIGBUS is taken for ours.
  slots[slot_].start.store(0, std::memory_order_release);
  ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace vardek
