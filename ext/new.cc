// SPDX-License-Identifier: MIT
// The nothrow forms of operator new: there is no heap, so they give no
// memory. The library algorithms that ask for a temporary buffer this way
// (std::stable_sort, std::stable_partition, std::inplace_merge) then work in
// place.
#include <new>

// The tag a nothrow new is called with; the library's own object lives in a
// part of the C++ library this system does not link.
const std::nothrow_t std::nothrow{};

void *operator new(std::size_t /*size*/, const std::nothrow_t & /*tag*/) noexcept {
  return nullptr;
}
void *operator new[](std::size_t /*size*/, const std::nothrow_t & /*tag*/) noexcept {
  return nullptr;
}
