// SPDX-License-Identifier: GPL-2.0-or-later
// A process's user memory as the guest sees it: the regions it owns with
// their permissions, and the one checked accessor through which the kernel
// reads and writes guest memory.
#ifndef VARDEK_KERNEL_MEMORY_H
#define VARDEK_KERNEL_MEMORY_H

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace vardek {

// An address the guest handed over; never dereferenced without a check.
struct GuestAddress {
  uint32_t value = 0;
  GuestAddress operator+(uint32_t offset) const { return {value + offset}; }
};

// One mapped range of user memory, page-aligned.
struct Region {
  uint32_t start = 0;
  uint32_t size = 0;
  uint32_t perms = 0;  // UC_PROT_*
  uint64_t end() const { return uint64_t{start} + size; }
};

// The guest memory of a whole run (segments, stacks, mappings of every
// process), charged as regions are mapped and credited as they go.
class MemoryAccount {
 public:
  explicit MemoryAccount(uint64_t limit) : limit_(limit) {}
  uint64_t limit() const { return limit_; }
  uint64_t used() const { return used_; }
  bool fits(uint64_t bytes) const { return bytes <= limit_ - used_; }
  void charge(uint64_t bytes) { used_ += bytes; }
  void credit(uint64_t bytes) { used_ -= bytes; }

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
};

class AddressSpace {
 public:
  // ACCOUNT, when given, is charged for every region and must outlive this.
  explicit AddressSpace(Engine &engine, MemoryAccount *account = nullptr)
      : engine_(engine), account_(account) {}
  ~AddressSpace();
  AddressSpace(const AddressSpace &) = delete;
  AddressSpace &operator=(const AddressSpace &) = delete;

  // Whether [start, start+size) lies in the user range and overlaps nothing.
  bool is_free(uint32_t start, uint64_t size) const;
  // Whether SIZE more bytes fit the run's memory limit.
  bool fits(uint64_t size) const { return account_ == nullptr || account_->fits(size); }
  // Maps a page-aligned free range of user memory that fits: zero-filled, or
  // the host memory at HOST (see Engine::map_host).
  void map(uint32_t start, uint32_t size, uint32_t perms, void *host = nullptr);
  // Unmaps the region that starts at START.
  void unmap(uint32_t start);

  // Whether the guest itself may access every byte of [address, address+size)
  // the way ACCESS (UC_PROT_READ or UC_PROT_WRITE) says. Size 0 is allowed anywhere.
  bool allows(GuestAddress address, uint64_t size, uint32_t access) const;

  // Checked copies: false (nothing copied) unless the guest may do the same.
  bool read(GuestAddress address, std::span<uint8_t> into) const;
  bool write(GuestAddress address, std::span<const uint8_t> from);
  std::optional<uint32_t> read_word(GuestAddress address) const;

  // A NUL-terminated string of at most MAX bytes before the NUL.
  struct String {
    enum class Status { Ok, TooLong, BadPointer } status = Status::BadPointer;
    std::string text;  // the bytes up to the NUL, or as far as could be read
  };
  String read_string(GuestAddress address, uint32_t max) const;

  // Kernel-side copies that ignore the guest's permissions but still stay
  // inside the user regions (the harness patches code and reads results).
  bool read_any(uint32_t address, std::span<uint8_t> into) const;
  bool write_any(uint32_t address, std::span<const uint8_t> from);

  const std::vector<Region> &regions() const { return regions_; }
  // Calls OBSERVER with every write through write() and write_any() (a
  // debugger's history records what the kernel wrote); empty: none.
  void observe_writes(std::function<void(uint32_t, std::span<const uint8_t>)> observer) {
    write_observer_ = std::move(observer);
  }
  // The most user memory mapped at once so far, in bytes.
  uint64_t peak_bytes() const { return peak_; }

 private:
  // The region holding ADDRESS, if any.
  const Region *find(uint32_t address) const;
  bool covered(uint32_t address, uint64_t size, uint32_t access) const;

  Engine &engine_;
  MemoryAccount *account_;
  std::vector<Region> regions_;  // sorted by start, disjoint
  std::function<void(uint32_t, std::span<const uint8_t>)> write_observer_;
  uint64_t mapped_ = 0;
  uint64_t peak_ = 0;
};

}  // namespace vardek

#endif
