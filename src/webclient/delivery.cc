#include <charconv>
#include <cmath>
#include <chrono>
#include <optional>
#include <string>

#include "core/output.h"
#include "core/status.h"
#include "webdriver/page_reads.h"
#include "webdriver/wait.h"
#include "webclient/element_helpers.h"
#include "webclient/locators.h"
#include "webclient/pauses.h"
#include "webclient/phases.h"
#include "webclient/send_record.h"
#include "webclient/send_status.h"

namespace quillomat::webclient {

using webdriver::Session;

namespace {

constexpr double kNewBubbleSeconds = 10.0;
constexpr double kStatusMarkSeconds = 8.0;

// A page condition: the XPath arguments[0] has more matches than arguments[1].
const std::string& more_matches_than() {
  static const std::string condition =
      std::string(webdriver::kCountFunction) + "return countMatches(arguments[0]) > arguments[1] ? true : null;";
  return condition;
}

// Two decimals, independent of the locale.
std::string two_decimals(double value) {
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  return std::string(buf, result.ptr);
}

}  // namespace

Flow run_delivery_verification(JobContext& job) {
  Session& driver = job.driver;
  progress().flushed("Done.");
  if (!job.job.sends()) {
    job.pauses.take(driver, Pause::NothingSent, {});
    // A number check asks whether the number's chat opens: it did, and the
    // session is logged in at that chat.
    status::Ending valid{status::Outcome::Initialized};
    valid.fields["number"] = "valid";
    return Flow::end(std::move(valid));
  }
  progress().flushed("Waiting for message delivery status to update...");
  const auto start = std::chrono::steady_clock::now();
  // The stream reports what the mark shows when the wait ends: the wait
  // reads it along, so a send costs no extra round trip for it.
  auto& st = job.st;
  const bool report = st.is_open() && job.record->stage() == status::SendStage::Done;
  const auto emit_level = [&](const std::string& level, std::chrono::duration<double> waited) {
    st.emit(status::Event::Delivery, {{"level", level}, {"seconds", std::round(waited.count() * 100) / 100}});
  };
  try {
    const int before = job.outgoing_before < 0 ? 0 : job.outgoing_before;
    webdriver::wait_in_page(driver, kNewBubbleSeconds, "a new outgoing message", more_matches_than(),
                            webdriver::json::array({xpath(Locator::Outgoing), before}));
    if (job.mark_not_awaited) {
      // The message is in the chat: the next job need not wait for its mark,
      // which the stream reports as it is now.
      const std::string level = delivery_level(driver);
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      if (level == "pending" || level == "unknown") {
        progress().flushed("Message in the chat in " + two_decimals(elapsed.count()) +
                           "s; its status mark is not waited for.");
      } else {
        progress().flushed("Message delivery confirmed in " + two_decimals(elapsed.count()) + "s.");
      }
      if (report) emit_level(level, elapsed);
      return Flow::next_step();
    }
    const std::string level = wait_marked_level(driver, kStatusMarkSeconds);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    progress().flushed("Message delivery confirmed in " + two_decimals(elapsed.count()) + "s.");
    if (report) emit_level(level, elapsed);
  } catch (const std::exception& e) {
    progress().flushed("Dynamic delivery verification timed out/failed: " + describe(e) +
                       ". Falling back to safety sleep.");
    if (report) emit_level(delivery_level(driver), std::chrono::steady_clock::now() - start);
    job.pauses.take(driver, Pause::DeliveryFallback, {});
  }
  return Flow::next_step();
}

}  // namespace quillomat::webclient
