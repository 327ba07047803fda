// When the memory cap launches the browser anew: never in a loop.

#include <gtest/gtest.h>

#include "browser/launch.h"

namespace {

using quillomat::browser::memory_verdict;
using quillomat::browser::MemoryVerdict;

TEST(MemoryCap, ABrowserAboveItsCapFromItsLaunchIsNotRenewedAtEveryRun) {
  struct Case {
    long memory, cap;
    std::optional<long> over_cap;
    bool attached;
    MemoryVerdict want;
  };
  const Case cases[] = {
      {400, 500, std::nullopt, false, MemoryVerdict::Keep},   // under the cap
      {500, 500, std::nullopt, false, MemoryVerdict::Keep},   // at it
      {600, 500, std::nullopt, false, MemoryVerdict::Renew},  // grown past it
      // launched above it: the first attach takes its figure, later ones
      // renew only a quarter above that
      {700, 500, 550, false, MemoryVerdict::Rebase},
      {800, 500, 700, true, MemoryVerdict::Keep},
      {875, 500, 700, true, MemoryVerdict::Keep},
      {876, 500, 700, true, MemoryVerdict::Renew},
      // the cap was raised above the figure since
      {650, 900, 700, true, MemoryVerdict::Keep},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(memory_verdict(c.memory, c.cap, c.over_cap, c.attached), c.want)
        << c.memory << " MB, cap " << c.cap << ", over-cap figure " << c.over_cap.value_or(0);
  }
}

}  // namespace
