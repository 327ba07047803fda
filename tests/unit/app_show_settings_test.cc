/*
 * Checks two parts of the settings display. setting_line turns one SettingValues::Entry into the
 * single line that is shown; the entry holds the setting's spec, where its value came from, the
 * value if any, and any error. parse_options refuses, as usage errors, the flags that a
 * --show-settings, --check-page or --jobs run cannot use. Both tests are table-driven, so each new
 * setting or mode is one more row, checked by exact text.
 */
#include "app/options.h"
#include "app/show_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillomat {
namespace {

// Each row builds an entry directly, so the line's wording is tested apart from how values are
// gathered. The expected lines show the origin in parentheses, an unset value and an empty value
// worded differently, and an error appended after the value.
TEST(ShowSettings, Lines) {
  using O = SettingOrigin;
  struct Case {
    Setting setting;
    O origin;
    // nullopt means the setting has no value at all, and the line calls it unset; an empty string
    // is instead called empty. Both still end with what the setting falls back to.
    std::optional<std::string> value;
    // When present, this text follows the value in parentheses after "error:".
    std::optional<std::string> error;
    std::string line;
  };
  const Case cases[] = {
      {Setting::Waits, O::Environment, "adaptive", std::nullopt, "(environment) QUILLOMAT_WAITS = adaptive"},
      {Setting::DebugHeadless, O::Default, "true", std::nullopt, "(default) DEBUG_HEADLESS = true"},
      {Setting::ChromeDriverPath, O::Default, std::nullopt, std::nullopt,
       "(default) CHROME_DRIVER_PATH is unset: the chromedriver on the PATH"},
      {Setting::ChromeDriverPath, O::ConfigEnv, "", std::nullopt,
       "(config.env) CHROME_DRIVER_PATH is empty: the chromedriver on the PATH"},
      {Setting::Waits, O::ConfigEnv, "", std::nullopt, "(config.env) QUILLOMAT_WAITS is empty: fixed"},
      {Setting::TakeOver, O::ConfigEnv, "maybe", "QUILLOMAT_TAKE_OVER is \"maybe\"; give off or on",
       "(config.env) QUILLOMAT_TAKE_OVER = maybe (error: QUILLOMAT_TAKE_OVER is \"maybe\"; give off or on)"},
  };
  for (const auto& c : cases) {
    // The entry refers to the spec by address, so the name printed in the line comes from that
    // spec and not from the row.
    const SettingValues::Entry entry{&setting_spec(c.setting), c.origin, c.value, c.error};
    EXPECT_EQ(setting_line(entry), c.line);
  }
}

// The runs that do one thing of their own refuse what they cannot use, as
// usage errors; what names a session may always come along.
TEST(ShowSettings, ModesRefuseWhatTheyCannotUse) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{"--show-settings", "--user-id", "u1", "--status-file", "/dev/fd/3"}, ""},
      {{"--show-settings", "--phone", "1"}, "argument --show-settings: not allowed with argument --phone"},
      {{"--show-settings", "--message", "m"}, "argument --show-settings: not allowed with argument --message"},
      {{"--show-settings", "--file", "f"}, "argument --show-settings: not allowed with argument --file"},
      {{"--show-settings", "--close"}, "argument --show-settings: not allowed with argument --close"},
      {{"--show-settings", "--idempotency-key", "k"},
       "argument --show-settings: not allowed with argument --idempotency-key"},
      {{"--show-settings", "--check-page"}, "argument --show-settings: not allowed with argument --check-page"},
      {{"--show-settings", "--jobs", "j"}, "argument --show-settings: not allowed with argument --jobs"},
      {{"--check-page", "--phone", "1", "--user-id", "u"}, ""},
      {{"--check-page", "--message", "m", "--close"}, "argument --check-page: not allowed with argument --close"},
      {{"--check-page", "--idempotency-key", "k"}, "argument --check-page: not allowed with argument --idempotency-key"},
      {{"--jobs", "-", "--user-id", "u", "--status-file", "s"}, ""},
      {{"--jobs", "-", "--phone", "1"}, "argument --jobs: not allowed with argument --phone"},
      {{"--jobs", "-", "--idempotency-key", "k"}, "argument --jobs: not allowed with argument --idempotency-key"},
      {{"--jobs", "-", "--check-page"}, "argument --jobs: not allowed with argument --check-page"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // The joined arguments name the failing row in the test output, since several rows begin with
    // the same mode flag.
    SCOPED_TRACE(joined);
    const ParseResult r = parse_options(c.args);
    if (c.error.empty()) {
      // Printing r.error shows why a row that should be accepted was refused.
      EXPECT_EQ(r.kind, ParseResult::Kind::Run) << r.error;
    } else {
      // A refusal must come back as a usage error, not as a run, and its text must match exactly,
      // naming both flags.
      EXPECT_EQ(r.kind, ParseResult::Kind::UsageError);
      EXPECT_EQ(r.error, c.error);
    }
  }
}

}  // namespace
}  // namespace quillomat
