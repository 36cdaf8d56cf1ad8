// SPDX-License-Identifier: GPL-2.0-or-later
// The checked accessor over a process's user regions.
#include "kernel/memory.h"

#include <algorithm>

#include "engine/error.h"
#include "kernel/layout.h"

namespace vardek {

// Credits only the regions still mapped, since unmap() has already credited the others. The
// account must outlive this object.
AddressSpace::~AddressSpace() {
  if (account_ == nullptr) return;
  for (const Region &r : regions_) account_->credit(r.size);
}

bool AddressSpace::is_free(uint32_t start, uint64_t size) const {
  // The sum is 64-bit so that it cannot wrap: 0xfffff000 + 0x2000 gives 0x100001000, which fails
  // the kUserHigh test, where 32 bits would give 0x1000.
  const uint64_t end = uint64_t{start} + size;
  if (size == 0 || start < kUserLow || end > kUserHigh) return false;
  // Regions are disjoint and sorted: only the first one ending after START can overlap.
  auto it = std::upper_bound(regions_.begin(), regions_.end(), start,
                             [](uint32_t a, const Region &r) { return a < r.end(); });
  return it == regions_.end() || end <= it->start;
}

void AddressSpace::map(uint32_t start, uint32_t size, uint32_t perms, void *host) {
  if (start % kPageSize != 0 || size % kPageSize != 0 || !is_free(start, size)) {
    throw Error("internal: mapping a busy or misaligned range");
  }
  // All checks come before the engine call, so a refused mapping leaves the engine, the account
  // and the region list unchanged.
  if (!fits(size)) throw Error("internal: mapping past the memory limit");
  if (host != nullptr) {
    engine_.map_host(start, size, perms, host);
  } else {
    engine_.map(start, size, perms);
  }
  if (account_ != nullptr) account_->charge(size);
  Region region{start, size, perms};
  // Inserting in order of start keeps the list sorted, which the binary searches in is_free() and
  // find() rely on.
  regions_.insert(
      std::upper_bound(regions_.begin(), regions_.end(), region,
                       [](const Region &a, const Region &b) { return a.start < b.start; }),
      region);
  mapped_ += size;
  peak_ = std::max(peak_, mapped_);
}

// START must be the first address of a region, which goes as a whole; any other address does
// nothing. The peak stays as it was.
void AddressSpace::unmap(uint32_t start) {
  auto it = std::find_if(regions_.begin(), regions_.end(),
                         [&](const Region &r) { return r.start == start; });
  if (it == regions_.end()) return;
  engine_.unmap(it->start, it->size);
  if (account_ != nullptr) account_->credit(it->size);
  mapped_ -= it->size;
  regions_.erase(it);
}

const Region *AddressSpace::find(uint32_t address) const {
  // Finds the first region starting after ADDRESS; only the one before it can hold ADDRESS. The
  // pointer returned is into regions_, so map() or unmap() may invalidate it.
  auto it = std::upper_bound(regions_.begin(), regions_.end(), address,
                             [](uint32_t a, const Region &r) { return a < r.start; });
  if (it == regions_.begin()) return nullptr;
  --it;
  return address < it->end() ? &*it : nullptr;
}

// Hops from region to region, so a range may span adjacent ones if each grants all of ACCESS. With
// regions 0x1000-0x3000 and 0x3000-0x4000, 0x20 bytes at 0x2ff0 take two steps. ACCESS 0 asks only
// that the range is mapped.
bool AddressSpace::covered(uint32_t address, uint64_t size, uint32_t access) const {
  uint64_t at = address;
  const uint64_t end = at + size;
  if (end > kUserHigh) return false;
  while (at < end) {
    const Region *r = find(static_cast<uint32_t>(at));
    if (r == nullptr || (r->perms & access) != access) return false;
    at = r->end();
  }
  return true;
}

bool AddressSpace::allows(GuestAddress address, uint64_t size, uint32_t access) const {
  // An empty range is allowed at any address, null included.
  return size == 0 || covered(address.value, size, access);
}

bool AddressSpace::read(GuestAddress address, std::span<uint8_t> into) const {
  if (!allows(address, into.size(), UC_PROT_READ)) return false;
  engine_.read(address.value, into);
  return true;
}

bool AddressSpace::write(GuestAddress address, std::span<const uint8_t> from) {
  // The whole range is checked first, so a refused write changes no guest byte.
  if (!allows(address, from.size(), UC_PROT_WRITE)) return false;
  engine_.write(address.value, from);
  if (write_observer_) write_observer_(address.value, from);
  return true;
}

std::optional<uint32_t> AddressSpace::read_word(GuestAddress address) const {
  uint8_t bytes[4];
  if (!read(address, bytes)) return std::nullopt;
  // Little-endian: bytes 78 56 34 12 give 0x12345678.
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
         uint32_t(bytes[3]) << 24;
}

AddressSpace::String AddressSpace::read_string(GuestAddress address, uint32_t max) const {
  String result;
  uint64_t at = address.value;
  // Page by page, so a string that ends just before an unreadable page is fine.
  while (true) {
    const Region *r = at < kUserHigh ? find(static_cast<uint32_t>(at)) : nullptr;
    if (r == nullptr || !(r->perms & UC_PROT_READ)) {
      result.status = String::Status::BadPointer;
      return result;
    }
    // The + 1 makes an aligned address reach the next page: 0x2000 gives 0x3000, where
    // page_ceil(0x2000) would give an empty chunk and an endless loop. A chunk never exceeds one
    // page, so it fits the buffer.
    const uint64_t chunk_end = std::min<uint64_t>(page_ceil(at + 1), r->end());
    uint8_t chunk[kPageSize];
    const auto length = static_cast<size_t>(chunk_end - at);
    engine_.read(static_cast<uint32_t>(at), std::span(chunk, length));
    for (size_t i = 0; i < length; ++i) {
      if (chunk[i] == 0) {
        result.status = String::Status::Ok;
        return result;
      }
      // Tested after the NUL, so a string of exactly MAX bytes is still Ok; one more byte is
      // TooLong, with the first MAX bytes kept in text.
      if (result.text.size() == max) {
        result.status = String::Status::TooLong;
        return result;
      }
      result.text.push_back(static_cast<char>(chunk[i]));
    }
    at = chunk_end;
  }
}

bool AddressSpace::read_any(uint32_t address, std::span<uint8_t> into) const {
  if (!into.empty() && !covered(address, into.size(), 0)) return false;
  engine_.read(address, into);
  return true;
}

bool AddressSpace::write_any(uint32_t address, std::span<const uint8_t> from) {
  // Access 0 ignores the region's permissions, so this check lets read-only pages through, unlike
  // write().
  if (!from.empty() && !covered(address, from.size(), 0)) return false;
  engine_.write(address, from);
  if (write_observer_) write_observer_(address, from);
  return true;
}

}  // namespace vardek
