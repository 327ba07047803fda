#include "app/show_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillomat {
namespace {

TEST(ShowSettings, Lines) {
  using O = SettingOrigin;
  struct Case {
    Setting setting;
    O origin;
    std::optional<std::string> value;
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
    const SettingValues::Entry entry{&setting_spec(c.setting), c.origin, c.value, c.error};
    EXPECT_EQ(setting_line(entry), c.line);
  }
}

TEST(ShowSettings, AllowedOnlyWithUserIdAndStatusFile) {
  Options allowed;
  allowed.user_id = "u1";
  allowed.status_file = "/dev/fd/3";
  EXPECT_EQ(show_settings_conflict(allowed), std::nullopt);
  struct Case {
    void (*set)(Options&);
    const char* option;
  };
  const Case cases[] = {
      {[](Options& o) { o.phone = "1"; }, "--phone"},
      {[](Options& o) { o.message = "m"; }, "--message"},
      {[](Options& o) { o.file = "f"; }, "--file"},
      {[](Options& o) { o.close = true; }, "--close"},
      {[](Options& o) { o.idempotency_key = "k"; }, "--idempotency-key"},
      {[](Options& o) { o.check_page = true; }, "--check-page"},
  };
  for (const auto& c : cases) {
    Options o = allowed;
    c.set(o);
    EXPECT_EQ(show_settings_conflict(o), c.option);
  }
}

}  // namespace
}  // namespace quillomat
