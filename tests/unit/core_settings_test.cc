#include "core/settings.h"

#include <gtest/gtest.h>

#include "scoped_env.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "sys/env.h"

namespace quillomat {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("quillomat_config_" + std::string(info->name()) + "_" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void write(const std::string& content) {
    std::ofstream out(dir_ / "config.env", std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::optional<std::string> get(const std::string& key) { return get_config_value(key, dir_.string()); }

  fs::path dir_;
};

using quillomat::testing::ScopedEnv;

TEST_F(ConfigDir, LinesKeysAndValues) {
  struct Case {
    const char* name;
    std::string file;
    std::string key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" "CHROME_PATH=/opt/chrome\n", "CHROME_PATH", "/opt/chrome"},
      {"mixed-case key, spaces, single quotes", "# chrome\n  Chrome_Path  =  '/opt/my chrome'  \n", "CHROME_PATH",
       "/opt/my chrome"},
      {"double quotes", "K=\"v\"", "K", "v"},
      {"quoted value with remark stays whole", "K=\"/x\" # remark\n", "K", "\"/x\" # remark"},
      {"lone quote", "K=\"\n", "K", "\""},
      {"mismatched quotes", "K='v\"\n", "K", "'v\""},
      {"only one pair stripped", "K=\"\"v\"\"\n", "K", "\"v\""},
      {"empty quotes", "K=''\n", "K", ""},
      {"empty value", "CHROME_DRIVER_PATH=\n", "CHROME_DRIVER_PATH", ""},
      {"empty key answers nothing", "=x\n", "K", std::nullopt},
      {"first of two wins", "K=first\nK=second\n", "K", "first"},
      {"split at the first =", "K=a=b\n", "K", "a=b"},
      {"comment line", "#K=x\n", "K", std::nullopt},
      {"comment after white space", "  \t# K=x\nK=y", "K", "y"},
      {"no =", "K\nK=y\n", "K", "y"},
      {"no export keyword", "export K=x\n", "K", std::nullopt},
      {"no escapes or expansion", "K=a\\n$HOME\n", "K", "a\\n$HOME"},
      {"CR line ends", "A=1\rK=2\rB=3", "K", "2"},
      {"CRLF line ends", "A=1\r\nK=2\r\n", "K", "2"},
      {"no line end at the end", "K=last", "K", "last"},
      {"invalid UTF-8 dropped", "K\xFF=v\xC0\xAFw\xED\xA0\x80\n", "K", "vw"},
      {"Unicode spaces trimmed", "\xC2\xA0K\xE2\x80\x83=\xE3\x80\x80v\xC2\xA0\n", "K", "v"},
      {"zero-width space kept", "K=\xE2\x80\x8Bv\n", "K", "\xE2\x80\x8Bv"},
      {"zero-width space is part of the key", "\xE2\x80\x8BK=v\n", "K", std::nullopt},
      {"missing key", "A=1\n", "K", std::nullopt},
      {"empty file", "", "K", std::nullopt},
      {"Unicode lower-case key", "\xCE\xA9=omega\n", "\xCF\x89", "omega"},
  };
  for (const auto& c : cases) {
    write(c.file);
    EXPECT_EQ(get(c.key), c.value) << c.name;
  }
}

TEST_F(ConfigDir, MissingFileOrDirectoryGivesNothing) {
  EXPECT_EQ(get("K"), std::nullopt);
  EXPECT_EQ(get_config_value("K", (dir_ / "absent").string()), std::nullopt);
  fs::create_directory(dir_ / "config.env");
  EXPECT_EQ(get("K"), std::nullopt);
}

TEST_F(ConfigDir, LongLinesAndLargeFiles) {
  // A 1 MB value is returned whole, across the reader's chunk boundaries.
  const std::string big(1'000'000, 'v');
  write("JUNK=" + std::string(1'000'000, 'j') + "\nK=" + big + "\n");
  EXPECT_EQ(get("K"), big);

  // A key after megabytes of junk without line ends is still found, and
  // one after a 10 MB line, which is skipped, too.
  write(std::string(10'000'000, 'x') + "\nK=after\n");
  EXPECT_EQ(get("K"), "after");
  write(std::string(10'000'000, '\n') + "K=after\n");
  EXPECT_EQ(get("K"), "after");
}

TEST_F(ConfigDir, ResolveSetting) {
  const std::string key = "QUILLOMAT_TEST_SETTING";
  write(key + "=from_file\n");
  {
    ScopedEnv env(key, std::nullopt);
    EXPECT_EQ(resolve_setting(key, dir_.string()), "from_file");
  }
  {
    ScopedEnv env(key, "");  // set but empty falls through
    EXPECT_EQ(resolve_setting(key, dir_.string()), "from_file");
  }
  {
    ScopedEnv env(key, " from env ");  // untrimmed
    EXPECT_EQ(resolve_setting(key, dir_.string()), " from env ");
  }
  {
    ScopedEnv env(key, std::nullopt);
    write("OTHER=1\n");
    EXPECT_EQ(resolve_setting(key, dir_.string()), std::nullopt);
    write(key + "=\n");
    EXPECT_EQ(resolve_setting(key, dir_.string()), "");
  }
}

TEST_F(ConfigDir, ProfileDirSetting) {
  const std::string key = "QUILLOMAT_PROFILE_DIR";
  ScopedEnv env(key, std::nullopt);
  EXPECT_EQ(profile_dir_setting(dir_.string()), std::nullopt);
  write(key + "=\n");  // empty: the profiles stay in the storage directory
  EXPECT_EQ(profile_dir_setting(dir_.string()), std::nullopt);
  write("quillomat_profile_dir = '/var/lib/q'\n");
  EXPECT_EQ(profile_dir_setting(dir_.string()), "/var/lib/q");
  ScopedEnv from_env(key, "/srv/profiles");
  EXPECT_EQ(profile_dir_setting(dir_.string()), "/srv/profiles");
}

TEST_F(ConfigDir, WaitModeChoice) {
  ScopedEnv unset("QUILLOMAT_WAITS", std::nullopt);
  EXPECT_EQ(wait_mode_setting(dir_.string()), WaitMode::Fixed);  // neither set
  write("QUILLOMAT_WAITS=adaptive\n");
  EXPECT_EQ(wait_mode_setting(dir_.string()), WaitMode::Adaptive);
  {
    ScopedEnv env("QUILLOMAT_WAITS", "Fixed");  // the environment first, any case
    EXPECT_EQ(wait_mode_setting(dir_.string()), WaitMode::Fixed);
  }
  for (const char* bad : {"fast", "adaptive ", "0"}) {
    ScopedEnv env("QUILLOMAT_WAITS", bad);
    try {
      wait_mode_setting(dir_.string());
      ADD_FAILURE() << bad << " was taken";
    } catch (const SettingError& e) {
      EXPECT_EQ(std::string(e.what()), "QUILLOMAT_WAITS is \"" + std::string(bad) + "\"; give fixed or adaptive");
    }
  }
}

TEST_F(ConfigDir, ChromeSandboxSetting) {
  struct Case {
    std::string value;
    std::optional<ChromeSandbox> parsed;  // nothing: refused
  };
  const Case cases[] = {
      {"", ChromeSandbox::Auto},   {"auto", ChromeSandbox::Auto}, {"AUTO", ChromeSandbox::Auto},
      {"on", ChromeSandbox::On},   {"On", ChromeSandbox::On},     {"off", ChromeSandbox::Off},
      {"OFF", ChromeSandbox::Off}, {"true", std::nullopt},        {"1", std::nullopt},
      {"no", std::nullopt},        {" on", std::nullopt},         {"offf", std::nullopt},
      {"o\xffn", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.parsed) {
      EXPECT_EQ(parse_chrome_sandbox(c.value), *c.parsed) << c.value;
      continue;
    }
    try {
      parse_chrome_sandbox(c.value);
      ADD_FAILURE() << "accepted: " << c.value;
    } catch (const SettingError& e) {
      EXPECT_EQ(std::string(e.what()), "QUILLOMAT_CHROME_SANDBOX is \"" + c.value + "\"; give auto, on or off");
    }
  }

  // From config.env unless the environment sets it.
  const std::string key = "QUILLOMAT_CHROME_SANDBOX";
  ScopedEnv unset(key, std::nullopt);
  EXPECT_EQ(chrome_sandbox_setting(dir_.string()), ChromeSandbox::Auto);
  write("quillomat_chrome_sandbox = 'off'\n");
  EXPECT_EQ(chrome_sandbox_setting(dir_.string()), ChromeSandbox::Off);
  {
    ScopedEnv env(key, "on");
    EXPECT_EQ(chrome_sandbox_setting(dir_.string()), ChromeSandbox::On);
  }
  write(key + "=sometimes\n");
  EXPECT_THROW(chrome_sandbox_setting(dir_.string()), SettingError);
}

TEST(Settings, WebServedProfilesWarning) {
  const fs::path root = fs::temp_directory_path().root_path();
  const auto under_root = [&](const std::string& rel) { return (root / rel).string(); };
  struct Case {
    std::string dir;
    bool warns;
  };
  const Case cases[] = {
      {under_root("app/public/uploads/kOrvan"), true},
      {under_root("var/www/kOrvan"), true},
      {under_root("srv/htdocs"), true},
      {under_root("inetpub/WWWRoot/uploads"), true},  // any case
      {under_root("usr/share/nginx/html/x"), true},
      {under_root("home/u/kOrvan/Public"), true},
      {under_root("home/u/kOrvan"), false},
      {under_root("srv/publication/www-data/htmlfiles/wwwroot2"), false},
      {under_root("app/private/uploads"), false},
      {under_root("srv/www/../kOrvan"), false},  // judged after ".." is resolved
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web_served_profiles_warning(c.dir).has_value(), c.warns) << c.dir;
  }
  // A relative storage directory is judged by where it lies.
  const fs::path old = fs::current_path();
  const fs::path base = fs::temp_directory_path() / "qm-warning-cwd" / "public";
  fs::create_directories(base);
  fs::current_path(base);
  const auto relative = web_served_profiles_warning("uploads");
  fs::current_path(old);
  fs::remove_all(base.parent_path());
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(*relative,
            "Warning: the browser profiles in uploads hold the service's login and lie in a web-served folder; "
            "set QUILLOMAT_PROFILE_DIR to keep them elsewhere.");
}

TEST(Settings, Headless) {
  struct Case {
    std::optional<std::string> value;
    bool headless;
  };
  const Case cases[] = {
      {"false", false}, {"FALSE", false}, {"False", false}, {"fAlSe", false},
      {"no", true},     {"0", true},      {"", true},       {" false", true},
      {"true", true},   {std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(headless_from_setting(c.value), c.headless) << c.value.value_or("<none>");
  }
}

TEST(Settings, DriverPathDisplay) {
  EXPECT_EQ(driver_path_display(std::nullopt), "None");
  EXPECT_EQ(driver_path_display(""), "");
  EXPECT_EQ(driver_path_display("/usr/bin/chromedriver"), "/usr/bin/chromedriver");
}

TEST(Settings, StorageDirFromEnvironmentUnchanged) {
  {
    ScopedEnv env("WHATSAPP_STORAGE_DIR", "rel/dir/");
    EXPECT_EQ(get_storage_dir(), "rel/dir/");
  }
  if (!fs::exists("/app/public/uploads")) {
    ScopedEnv env("WHATSAPP_STORAGE_DIR", "");
    EXPECT_EQ(fs::path(get_storage_dir()), fs::path(sys::home_dir()) / "kOrvan");
  }
}

}  // namespace
}  // namespace quillomat
