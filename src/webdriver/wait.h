#pragma once
// Waits with one contract: the condition is polled at once and then every
// kPollInterval until it yields a value or `seconds` have passed, after which
// WaitTimeout is thrown naming `what`. A condition that returns nothing, or
// throws WebDriverError(NoSuchElement), has not held yet; every other failure
// passes through at once. The visibility and clickable conditions read the
// match and its state in one script, so a match cannot go stale between them.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "webdriver/webdriver.h"
#include "sys/signals.h"

namespace quillomat::webdriver {

std::string wait_timeout_message(double seconds, const std::string& what);

template <class Condition>
auto wait_until(double seconds, const std::string& what, Condition&& condition)
    -> typename std::invoke_result_t<Condition&>::value_type {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (;;) {
    sys::throw_if_interrupted();
    try {
      if (auto result = condition()) return std::move(*result);
    } catch (const WebDriverError& e) {
      if (e.code() != WdCode::NoSuchElement) throw;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      throw WaitTimeout(wait_timeout_message(seconds, what));
    }
    sys::sleep_interruptible(std::min<Clock::duration>(kPollInterval, deadline - now));
  }
}

// The first element matching the XPath.
Element wait_present(Session& session, const std::string& xpath, double seconds);
// Present and displayed.
Element wait_visible(Session& session, const std::string& xpath, double seconds);
// Displayed and enabled.
Element wait_clickable(Session& session, const std::string& xpath, double seconds);

// The same contract, waited for inside the page: `condition` is the body of
// a page function that reads `arguments` (the items of `args`) and returns
// null while the condition does not hold. It runs at once and again on
// every change of the document, in slices of a quarter second between which
// a stop request is seen, so the wait ends as the page changes rather than
// at the next poll, and costs a command a slice instead of one a poll. Its
// first other answer is returned. A condition that throws ends the wait with
// WebDriverError(JavascriptError); a document replaced mid-wait does not.
json wait_in_page(Session& session, double seconds, const std::string& what, const std::string& condition,
                  const json& args);

// Watching a page value until it is what the caller wants or holds still.
// `reader` is the body of a page function that reads `arguments` (the items
// of `args`) and returns plain data (no elements). It runs at once and on
// every change of the document, in slices as in wait_in_page, and every
// value that differs from the one before it (the first one always, unless
// it equals `initial`) goes to `judge`:
// - Done ends the watch with that value;
// - MaySettle lets the watch end with it once it has not changed for
//   `quiet` (never with a zero `quiet`);
// - NotYet keeps watching whatever comes.
// After `bound` the watch ends with the last value read (null when none
// differed from `initial`). Never throws a timeout; a reader that throws
// ends the watch with WebDriverError(JavascriptError).
enum class Verdict { Done, MaySettle, NotYet };
enum class WatchEnd { Done, Settled, Bound };
struct Watched {
  WatchEnd end = WatchEnd::Bound;
  json value;
  // Since the watch began, when `value` first showed.
  std::chrono::steady_clock::duration at{};
};
Watched watch_in_page(Session& session, std::chrono::milliseconds bound, std::chrono::milliseconds quiet,
                      const std::string& reader, const json& args, const std::function<Verdict(const json&)>& judge,
                      const std::optional<json>& initial = std::nullopt);

}  // namespace quillomat::webdriver
