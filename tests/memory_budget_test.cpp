// The rules of the workers' memory budget: shares of conversions wait for
// one another, data held for outputs until their turn is counted but never
// waited for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "convert/work_buffer.h"

namespace talvor {
namespace {

constexpr std::uint64_t kLimit = 100;

TEST(MemoryBudget, HeldDataIsCountedAndNeverWaitedFor) {
  // Each case: shares taken and data held beforehand, then one more take or
  // hold, which goes through, is refused or would wait.
  enum class Outcome { kTaken, kRefused, kWaits };
  struct Case {
    std::string what;
    std::vector<std::uint64_t> shares;  // conversions under way
    std::uint64_t held;                 // beside the first share, or alone when there is none
    bool hold;                          // the step is a hold beside the first share, not a take
    std::uint64_t bytes;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"a take that fits", {40}, 0, false, 60, Outcome::kTaken},
      {"a take beside held data that fits", {}, 30, false, 70, Outcome::kTaken},
      {"a take that conversions under way make wait", {40}, 0, false, 61, Outcome::kWaits},
      {"a take larger than the budget, nothing held", {}, 0, false, 150, Outcome::kTaken},
      {"a take that waits for a conversion, the held data leaving room",
       {40},
       20,
       false,
       70,
       Outcome::kWaits},
      {"a take that the held data alone leaves too little", {}, 31, false, 70, Outcome::kRefused},
      {"a take larger than the budget while data is held", {}, 1, false, 150, Outcome::kRefused},
      {"a hold that fits", {40}, 0, true, 60, Outcome::kTaken},
      {"a hold beside the conversion's own share alone, over the budget",
       {90},
       0,
       true,
       60,
       Outcome::kTaken},
      {"a hold that does not fit beside another share", {50, 40}, 0, true, 11, Outcome::kRefused},
      {"a hold that does not fit beside held data", {50}, 45, true, 6, Outcome::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryBudget budget(kLimit);
    std::vector<MemoryShare> shares;
    for (const std::uint64_t bytes : c.shares) {
      shares.emplace_back(budget, bytes);
    }
    MemoryShare none;
    MemoryShare held;
    if (c.held > 0) {
      held = MemoryShare::held(budget, shares.empty() ? none : shares.front(), c.held);
    }
    if (c.hold) {
      ASSERT_FALSE(shares.empty());
      bool refused = false;
      try {
        const MemoryShare more = MemoryShare::held(budget, shares.front(), c.bytes);
      } catch (const MemoryRefused&) {
        refused = true;
      }
      EXPECT_EQ(refused, c.outcome == Outcome::kRefused);
      continue;
    }
    auto step = std::async(std::launch::async, [&] {
      try {
        const MemoryShare more(budget, c.bytes);
        return Outcome::kTaken;
      } catch (const MemoryRefused&) {
        return Outcome::kRefused;
      }
    });
    // A step that is refused or taken is so at once; one that waits goes
    // through once the conversions under way (and the held data) are gone.
    const bool waits =
        step.wait_for(std::chrono::milliseconds(c.outcome == Outcome::kWaits ? 200 : 5000)) !=
        std::future_status::ready;
    EXPECT_EQ(waits, c.outcome == Outcome::kWaits);
    shares.clear();
    held = MemoryShare();
    const Outcome outcome = step.get();
    if (!waits) {
      EXPECT_EQ(outcome, c.outcome);
    } else {
      EXPECT_EQ(outcome, Outcome::kTaken);
    }
  }
}

// A take that waits for conversions under way is refused once they are done
// when the data they hold for their outputs leaves it too little: it does not
// wait on the output's turn.
TEST(MemoryBudget, AWaitingTakeIsRefusedWhenAConversionLeavesHeldData) {
  MemoryBudget budget(kLimit);
  auto conversion = std::make_unique<MemoryShare>(budget, 60);
  auto step = std::async(std::launch::async, [&] {
    try {
      const MemoryShare more(budget, 60);
      return true;
    } catch (const MemoryRefused&) {
      return false;
    }
  });
  EXPECT_EQ(step.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  MemoryShare held = MemoryShare::held(budget, *conversion, 50);
  conversion.reset();
  const bool refused = step.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(refused);
  held = MemoryShare();  // lets a take that would wait through
  EXPECT_EQ(step.get(), !refused);
}

}  // namespace
}  // namespace talvor
