// SPDX-License-Identifier: GPL-2.0-or-later
// Calls into a loaded Vardek program that must return, and the clock and
// median the timing groups share.
#ifndef VARDEK_BENCH_GUEST_CALLS_H
#define VARDEK_BENCH_GUEST_CALLS_H

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "harness/harness.h"

namespace vardek::bench {

// Calls SYMBOL with WORDS; throws vardek::Error unless the call returned.
harness::Outcome call_returning(harness::Guest &guest, std::string_view symbol,
                                std::span<const uint32_t> words);

// The 64-bit result of a returned call, EDX:EAX.
inline uint64_t result64(const harness::Outcome &outcome) {
  return uint64_t{outcome.edx} << 32 | outcome.eax;
}

// The median of VALUES (not empty).
double median(std::vector<double> values);

}  // namespace vardek::bench

#endif
