// SPDX-License-Identifier: GPL-2.0-or-later
// Guest calls that must return, and the median of repeated timings.
#include "bench/guest_calls.h"

#include <algorithm>
#include <string>

#include "engine/error.h"

namespace vardek::bench {

// Turns a guest call that ends in anything but a return into a thrown Error, so callers can read
// the result registers without checking the ending; the exit status is reported only when the
// kernel left no message.
harness::Outcome call_returning(harness::Guest &guest, std::string_view symbol,
                                std::span<const uint32_t> words) {
  harness::Outcome outcome = guest.call(symbol, words);
  if (outcome.end != harness::End::Returned)
    throw Error("the call of " + std::string(symbol) + " did not return: " +
                (outcome.kernel_message.empty()
                     ? "the process exited with status " + std::to_string(outcome.exit_status)
                     : outcome.kernel_message));
  return outcome;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  // An even count averages the two middle values: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives 2.5.
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace vardek::bench
