#include <charconv>
#include <cmath>
#include <chrono>
#include <optional>
#include <string>

#include "core/output.h"
#include "core/status.h"
#include "webdriver/wait.h"
#include "webclient/element_helpers.h"
#include "webclient/locators.h"
#include "webclient/phases.h"
#include "webclient/send_status.h"

namespace quillomat::webclient {

using webdriver::Session;

namespace {

constexpr double kNewBubbleSeconds = 10.0;
constexpr double kStatusMarkSeconds = 8.0;

// Two decimals, independent of the locale.
std::string two_decimals(double value) {
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  return std::string(buf, result.ptr);
}

}  // namespace

void run_delivery_verification(Session& driver, const Message& message, int num_messages_before) {
  progress().flushed("Done.");
  if (message.empty()) {
    sleep_seconds(1.0);
    return;
  }
  progress().flushed("Waiting for message delivery status to update...");
  const auto start = std::chrono::steady_clock::now();
  // What the mark shows when the wait ends, for a message that went out.
  const auto report_level = [&] {
    if (status::run().send_stage() != status::SendStage::Done || !status::run().is_open()) return;
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    status::run().emit("delivery", {{"level", delivery_level(driver)},
                                    {"seconds", std::round(waited.count() * 100) / 100}});
  };
  try {
    webdriver::wait_until(kNewBubbleSeconds, "a new outgoing message", [&]() -> std::optional<bool> {
      auto count = driver.find_elements(outgoing_xpath()).size();
      if (count > static_cast<std::size_t>(num_messages_before < 0 ? 0 : num_messages_before)) return true;
      return std::nullopt;
    });
    webdriver::wait_present(driver, status_xpath(), kStatusMarkSeconds);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    progress().flushed("Message delivery confirmed in " + two_decimals(elapsed.count()) + "s.");
    report_level();
  } catch (const std::exception& e) {
    progress().flushed("Dynamic delivery verification timed out/failed: " + describe(e) +
                       ". Falling back to safety sleep.");
    report_level();
    sleep_seconds(4.0);
  }
}

}  // namespace quillomat::webclient
