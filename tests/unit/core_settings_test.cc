/*
 * Tests the settings layer: the config.env line parser, the registry that merges environment
 * variables, config.env and defaults into SettingValues, and the parsers for single setting
 * values. ConfigDir gives each test its own folder that holds config.env. Registry builds on
 * ConfigDir: it unsets every variable named in the setting table and points the storage-directory
 * variable at that folder, so SettingValues::read sees only what a case sets. Most tests are
 * table-driven: each case rewrites config.env and sets or unsets variables through ScopedEnv
 * before reading, and each check is traced with the case's name.
 */
#include "core/settings.h"
#include "core/setting_registry.h"

#include <gtest/gtest.h>

#include "scoped_env.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/unicode.h"
#include "sys/env.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quillomat {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The name joins the test name with the fixture's address, so two tests, or two fixtures of
    // one test, never share a folder; remove_all first clears any leftover from an earlier run
    // under the same name.
    dir_ = fs::temp_directory_path() / ("quillomat_config_" + std::string(info->name()) + "_" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Uses the non-throwing overload, so a folder that cannot be removed does not raise an
    // exception during teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void write(const std::string& content) {
    // Binary mode writes the "\r" and "\r\n" cases byte for byte; text mode could translate line
    // ends on some platforms. Truncation means each case sees only its own content.
    std::ofstream out(dir_ / "config.env", std::ios::binary | std::ios::trunc);
    out << content;
  }
  // Looks up one key in config.env, with the fixture folder given as the directory to read from.
  std::optional<std::string> get(const std::string& key) { return get_config_value(key, dir_.string()); }

  fs::path dir_;
};

using quillomat::testing::ScopedEnv;

// The cases show that keys match regardless of case, including non-ASCII letters; the first line
// with a key wins; a line splits at its first "="; and quotes are removed only as one matching
// pair around the whole trimmed value. An expected std::nullopt means the key was not found.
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

TEST_F(ConfigDir, MissingFileGivesNothing) {
  // Neither a missing file nor a missing folder is an error; both answer nothing.
  EXPECT_EQ(get("K"), std::nullopt);
  EXPECT_EQ(get_config_value("K", (dir_ / "absent").string()), std::nullopt);
}

TEST_F(ConfigDir, SizeCap) {
  // A value up to the cap is returned whole; one byte more refuses the file.
  const std::string prefix = "K=";
  // Sizes are chosen so the whole file is exactly kMaxConfigBytes. If the cap is 65536, "K=" plus
  // 65534 'v' is accepted, and the extra "\n" makes 65537 bytes, which throws SettingError.
  const std::string big(kMaxConfigBytes - prefix.size(), 'v');
  write(prefix + big);
  EXPECT_EQ(get("K"), big);
  write(prefix + big + "\n");
  EXPECT_THROW(get("K"), SettingError);
}

TEST_F(ConfigDir, SeveralKeysFromOneReading) {
  // With A written twice, and b matching B without regard to case, the earlier lines win: A gives
  // "1" and B gives "2". The commented-out C stays unfound.
  write("B=2\nA=1\n# C=0\nA=3\nb=4\n");
  const std::vector<std::optional<std::string>> want = {"1", "2", std::nullopt};
  // get_config_values answers in request order, one entry for each key.
  EXPECT_EQ(get_config_values({"A", "B", "C"}, dir_.string()), want);
  // An empty request gives an empty result, and a missing folder gives one std::nullopt for each
  // requested key.
  EXPECT_EQ(get_config_values({}, dir_.string()), std::vector<std::optional<std::string>>{});
  EXPECT_EQ(get_config_values({"A", "B"}, (dir_ / "absent").string()),
            (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

// The registry reads the real environment: every setting starts unset, and
// the storage directory is the test's.
class Registry : public ConfigDir {
 protected:
  void SetUp() override {
    ConfigDir::SetUp();
    // Unsets every setting the table names, so variables from the host cannot leak into cases.
    for (const auto& spec : setting_table()) {
      scrubbed_.emplace_back(std::make_unique<ScopedEnv>(std::string(spec.name), std::nullopt));
    }
    // Set after the scrub, so this value stays in place even if the storage variable also has a
    // row in the table.
    storage_ = std::make_unique<ScopedEnv>("WHATSAPP_STORAGE_DIR", dir_.string());
  }
  void TearDown() override {
    // Released in the reverse order of SetUp, and before the base class removes the folder.
    storage_.reset();
    scrubbed_.clear();
    ConfigDir::TearDown();
  }
  // One ScopedEnv for each row of setting_table, held for the whole test.
  std::vector<std::unique_ptr<ScopedEnv>> scrubbed_;
  std::unique_ptr<ScopedEnv> storage_;
};

// Precedence is: a non-empty environment value, then a config.env line (even an empty one), then
// the default. Settings limited to the environment ignore their config.env line. For example,
// QUILLOMAT_PACE_WAIT set to "" in config.env has origin config.env and shows "", but value()
// falls back to the default "0".
TEST_F(Registry, OriginPrecedence) {
  struct Case {
    const char* name;
    std::string setting;
    std::optional<std::string> env;   // nothing: unset
    std::optional<std::string> file;  // the line's value in config.env; nothing: no line
    std::string origin;
    std::optional<std::string> shown;   // the entry's value (start event, --show-settings)
    std::optional<std::string> in_use;  // value(): what the run uses
  };
  const Case cases[] = {
      {"environment wins", "QUILLOMAT_WAITS", "adaptive", "fixed", "environment", "adaptive", "adaptive"},
      {"untrimmed from the environment", "CHROME_PATH", " /opt/c ", std::nullopt, "environment", " /opt/c ",
       " /opt/c "},
      {"config.env when the environment is unset", "QUILLOMAT_WAITS", std::nullopt, "adaptive", "config.env",
       "adaptive", "adaptive"},
      {"an empty environment value falls through", "QUILLOMAT_TAKE_OVER", "", "on", "config.env", "on", "on"},
      {"the default without either", "DEBUG_HEADLESS", std::nullopt, std::nullopt, "default", "true", "true"},
      {"an empty environment value falls through to the default", "QUILLOMAT_DRIVER_LOCK_WAIT", "", std::nullopt,
       "default", "300", "300"},
      {"no default value", "CHROME_DRIVER_PATH", std::nullopt, std::nullopt, "default", std::nullopt, std::nullopt},
      {"empty in config.env: given, but the default is used", "QUILLOMAT_PACE_WAIT", std::nullopt, "",
       "config.env", "", "0"},
      {"empty in config.env without a default", "QUILLOMAT_PACE", std::nullopt, "", "config.env", "", std::nullopt},
      {"environment only: config.env is not read", "QUILLOMAT_SESSION_LOCK_WAIT", std::nullopt, "7", "default",
       "300", "300"},
      {"environment only, from the environment", "QUILLOMAT_SESSION_LOCK_WAIT", "7", std::nullopt, "environment",
       "7", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes an empty file when the case has no line, so the previous case's line does not carry
    // over.
    write(c.file ? c.setting + "=" + *c.file + "\n" : "");
    // Passing std::nullopt unsets the variable for this case.
    ScopedEnv env(c.setting, c.env);
    const auto settings = SettingValues::read();
    const SettingSpec* spec = find_setting(c.setting);
    ASSERT_NE(spec, nullptr);
    const auto& entry = settings.entry(spec->id);
    EXPECT_EQ(origin_name(entry.origin), c.origin);
    EXPECT_EQ(entry.value, c.shown);
    EXPECT_EQ(settings.value(spec->id), c.in_use);
    // to_json maps each setting name to its shown value (null when there is none) and its origin
    // name.
    EXPECT_EQ(settings.to_json()[c.setting],
              nlohmann::ordered_json({{"value", c.shown ? nlohmann::ordered_json(*c.shown) : nullptr},
                                      {"origin", c.origin}}));
  }
}

// The storage directory's own config.env line is ignored (it names /else), and a relative value is
// kept exactly as given, trailing slash included.
TEST_F(Registry, StorageDirectoryFromTheEnvironmentOnly) {
  // Unchanged: a relative path with its slash stays as given, and
  // config.env is read there.
  fs::create_directories(dir_ / "rel" / "dir");
  std::ofstream(dir_ / "rel" / "dir" / "config.env") << "QUILLOMAT_WAITS=adaptive\nWHATSAPP_STORAGE_DIR=/else\n";
  const fs::path old = fs::current_path();
  // The relative path is resolved against the working directory while read() runs, so the
  // directory is changed only around that call and then restored.
  fs::current_path(dir_);
  ScopedEnv env("WHATSAPP_STORAGE_DIR", "rel/dir/");
  const auto settings = SettingValues::read();
  fs::current_path(old);
  EXPECT_EQ(settings.storage_dir(), "rel/dir/");
  EXPECT_EQ(settings.entry(Setting::StorageDir).origin, SettingOrigin::Environment);
  // Shows that config.env was found inside the relative folder and used.
  EXPECT_EQ(settings.waits(), WaitMode::Adaptive);
  // The fallback checks run only on hosts where that uploads folder does not exist.
  if (!fs::exists("/app/public/uploads")) {
    ScopedEnv empty("WHATSAPP_STORAGE_DIR", "");
    const auto fallback = SettingValues::read();
    // An empty value falls back to a folder under the home directory, with origin Default, and the
    // entry records the resolved path.
    EXPECT_EQ(fs::path(fallback.storage_dir()), fs::path(sys::home_dir()) / "kOrvan");
    EXPECT_EQ(fallback.entry(Setting::StorageDir).origin, SettingOrigin::Default);
    EXPECT_EQ(fallback.entry(Setting::StorageDir).value, fallback.storage_dir());
  }
}

// Reading never throws for a bad value. The entry keeps the raw value and its error message,
// first_malformed points at it, and only asking for that value throws. Other settings keep
// working.
TEST_F(Registry, MalformedValuesKeepTheirErrorUntilUsed) {
  struct Case {
    std::string setting;
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"QUILLOMAT_WAITS", "fast", "QUILLOMAT_WAITS is \"fast\"; give fixed or adaptive"},
      {"QUILLOMAT_WAITS", "adaptive ", "QUILLOMAT_WAITS is \"adaptive \"; give fixed or adaptive"},
      {"QUILLOMAT_TAKE_OVER", "yes", "QUILLOMAT_TAKE_OVER is \"yes\"; give off or on"},
      {"QUILLOMAT_CHROME_SANDBOX", "sometimes", "QUILLOMAT_CHROME_SANDBOX is \"sometimes\"; give auto, on or off"},
      {"QUILLOMAT_DRIVER_OFFLINE", "maybe", "QUILLOMAT_DRIVER_OFFLINE is \"maybe\"; use 1 (cache only) or 0"},
      {"QUILLOMAT_DRIVER_JSON_URL", "http://m.test",
       "QUILLOMAT_DRIVER_JSON_URL must be an https:// address, not \"http://m.test\"; fix it in the environment"},
      {"QUILLOMAT_DRIVER_DOWNLOAD_URL", "https://",
       "QUILLOMAT_DRIVER_DOWNLOAD_URL must be an https:// address, not \"https://\"; fix it in the environment"},
      {"QUILLOMAT_DRIVER_LOCK_WAIT", "5m",
       "QUILLOMAT_DRIVER_LOCK_WAIT is \"5m\"; give a whole number of seconds (0 to 2147483647)"},
      {"QUILLOMAT_SESSION_LOCK_WAIT", "-1",
       "QUILLOMAT_SESSION_LOCK_WAIT is \"-1\"; give a whole number of seconds (0 to 2147483647)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting + "=" + c.value);
    ScopedEnv env(c.setting, c.value);
    const auto settings = SettingValues::read();  // reading alone throws nothing
    const auto& entry = settings.entry(find_setting(c.setting)->id);
    EXPECT_EQ(entry.error, c.error);
    EXPECT_EQ(entry.value, c.value);  // shown as given
    // Each case's environment holds only this one bad value, so the first malformed entry must be
    // this entry.
    ASSERT_EQ(settings.first_malformed(), &entry);
    try {
      // The lookup by name throws the same message that the entry stores.
      settings.value(c.setting);
      ADD_FAILURE() << "the value was handed out";
    } catch (const SettingError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // The others stay usable.
    EXPECT_EQ(settings.value(Setting::DebugHeadless), "true");
  }
  // The same check for a value from config.env.
  write("QUILLOMAT_TAKE_OVER=maybe\n");
  const auto settings = SettingValues::read();
  EXPECT_EQ(settings.entry(Setting::TakeOver).error, "QUILLOMAT_TAKE_OVER is \"maybe\"; give off or on");
  EXPECT_THROW(settings.take_over(), SettingError);
}

TEST_F(Registry, TypedValues) {
  // Checks that a lower-case key, spaces around "=" and a quoted mixed-case value in config.env
  // are all accepted.
  write("DEBUG_HEADLESS=False\nquillomat_take_over = 'On'\n");
  {
    // Values are matched without regard to case, both here and for the sandbox setting below.
    ScopedEnv waits("QUILLOMAT_WAITS", "Adaptive");  // any case
    ScopedEnv sandbox("QUILLOMAT_CHROME_SANDBOX", "OFF");
    const auto settings = SettingValues::read();
    EXPECT_EQ(settings.chrome_sandbox(), ChromeSandbox::Off);
    EXPECT_FALSE(settings.headless());
    EXPECT_TRUE(settings.take_over());
    EXPECT_EQ(settings.waits(), WaitMode::Adaptive);
  }
  // An empty file leaves every setting at its default. check() passes because nothing is
  // malformed.
  write("");
  const auto defaults = SettingValues::read();
  EXPECT_EQ(defaults.chrome_sandbox(), ChromeSandbox::Auto);
  EXPECT_TRUE(defaults.headless());
  EXPECT_FALSE(defaults.take_over());
  EXPECT_EQ(defaults.first_malformed(), nullptr);
  EXPECT_NO_THROW(defaults.check());
}

TEST_F(Registry, ConfigMayNotChooseCodeFilesOrChats) {
  // These come from the environment only; a config.env line naming one,
  // in any case and even empty or beside the same variable, is refused.
  const std::vector<std::string> guarded = {
      "CHROME_DRIVER_PATH",        "CHROME_PATH",           "QUILLOMAT_CHROME_SANDBOX",
      "QUILLOMAT_PROFILE_DIR",     "QUILLOMAT_DRIVER_JSON_URL", "QUILLOMAT_DRIVER_DOWNLOAD_URL",
      "QUILLOMAT_DRIVER_CA_FILE",  "QUILLOMAT_DRIVER_CACHE_DIR", "QUILLOMAT_LOCATORS"};
  // Collected in table order and compared with the exact list, so any new row limited to the
  // environment must be added to guarded as well.
  std::vector<std::string> in_table;
  for (const auto& spec : setting_table()) {
    if (spec.source == SettingSource::EnvironmentNotConfig) in_table.emplace_back(spec.name);
  }
  EXPECT_EQ(in_table, guarded);
  const std::string file = (dir_ / "config.env").string();
  for (const auto& name : guarded) {
    // The empty value is paired with the same variable set in the environment; the line is refused
    // even then.
    for (const std::string value : {"/srv/x", ""}) {
      SCOPED_TRACE(name + "=" + value);
      // The line is written in lower case to show that the ban also matches keys without regard to
      // case.
      write("QUILLOMAT_TAKE_OVER=on\n" + unicode::ascii_lower(name) + "=" + value + "\n");
      ScopedEnv env(name, value.empty() ? std::optional<std::string>("/from/env") : std::nullopt);
      const auto settings = SettingValues::read();
      ASSERT_TRUE(settings.config_error());
      // rfind with position 0 is a prefix test: the message must begin with the name, the file
      // path and ": it ".
      EXPECT_EQ(settings.config_error()->rfind(name + " may not be set in " + file + ": it ", 0), 0)
          << *settings.config_error();
      EXPECT_NE(settings.config_error()->find("set it in the environment"), std::string::npos);
      // Nothing of the file is used.
      EXPECT_EQ(settings.entry(Setting::TakeOver).origin, SettingOrigin::Default);
      try {
        settings.check();
        ADD_FAILURE() << "the run would start";
      } catch (const SettingError& e) {
        EXPECT_EQ(std::string(e.what()), *settings.config_error());
      }
    }
  }
  // Already environment-only before: a line for one is passed over, as ever.
  write("QUILLOMAT_SESSION_LOCK_WAIT=7\nWHATSAPP_STORAGE_DIR=/else\n");
  const auto settings = SettingValues::read();
  EXPECT_FALSE(settings.config_error());
  EXPECT_EQ(settings.entry(Setting::SessionLockWait).origin, SettingOrigin::Default);
}

#ifndef _WIN32
// Each case turns config.env into a kind of file that must not be read. The error must name the
// file path followed by its rule. The whole file is ignored, and check() throws.
TEST_F(Registry, UntrustedConfigIsRefusedWithItsRule) {
  const fs::path file = dir_ / "config.env";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string rule;  // in the error
  };
  const Case cases[] = {
      {"symbolic link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, "is a symbolic link"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "is a FIFO"},
      {"folder", [&] { fs::create_directory(file); }, "is a folder"},
      {"oversized", [&] { write(std::string(kMaxConfigBytes + 1, '#')); }, "is larger than 65536 bytes"},
      {"group-writable", [&] { write("QUILLOMAT_TAKE_OVER=on\n"); fs::permissions(file, fs::perms(0664)); },
       "can be written by its group (mode 0664)"},
      {"folder writable by others", [&] { write("QUILLOMAT_TAKE_OVER=on\n"); fs::permissions(dir_, fs::perms(0777)); },
       "is in a folder that others can write to without the sticky bit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const auto start = std::chrono::steady_clock::now();
    const auto settings = SettingValues::read();
    // A FIFO blocks on open until a writer appears, and /dev/zero never ends, so a time limit
    // shows that read() refuses them before reading.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(settings.config_error());
    EXPECT_NE(settings.config_error()->find(file.string() + " " + c.rule), std::string::npos)
        << *settings.config_error();
    EXPECT_NE(settings.config_error()->find("config.env is read only when it can be trusted"), std::string::npos);
    EXPECT_EQ(settings.entry(Setting::TakeOver).origin, SettingOrigin::Default);
    EXPECT_THROW(settings.check(), SettingError);
    // Restores the folder mode before removal; remove_all also covers the case where config.env
    // was made a folder.
    fs::permissions(dir_, fs::perms(0755));
    fs::remove_all(file);
  }
  // Only root can give the file to another user id; the error then names that owner.
  if (::geteuid() == 0) {
    write("QUILLOMAT_TAKE_OVER=on\n");
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    const auto settings = SettingValues::read();
    ASSERT_TRUE(settings.config_error());
    EXPECT_NE(settings.config_error()->find("belongs to user 65534"), std::string::npos) << *settings.config_error();
  }
}
#endif

// Each row must be found again by its id and by its name, and must have help text. The != between
// the two tests requires exactly one of default_value and default_text. A default value must pass
// the row's own check.
TEST(SettingTable, DefaultsPassTheirChecksAndEveryRowIsDescribed) {
  for (const auto& spec : setting_table()) {
    SCOPED_TRACE(std::string(spec.name));
    EXPECT_EQ(&setting_spec(spec.id), &spec);
    EXPECT_EQ(find_setting(spec.name), &spec);
    EXPECT_FALSE(spec.help.empty());
    // Users are told the default: a value, or what the tool does without one.
    EXPECT_NE(spec.default_value == nullptr, spec.default_text.empty());
    if (spec.default_value && spec.check) {
      EXPECT_NO_THROW(spec.check(spec.name, spec.default_value));
    }
  }
  EXPECT_EQ(find_setting("QUILLOMAT_PROVISIONER_LOG_LEVEL"), nullptr);
  // Unlike config.env keys, find_setting matches names only in their exact case.
  EXPECT_EQ(find_setting("quillomat_waits"), nullptr);
}

TEST(Settings, WaitModeRefusal) {
  // An empty value means Fixed, and mode names match without regard to case.
  EXPECT_EQ(parse_wait_mode(""), WaitMode::Fixed);
  EXPECT_EQ(parse_wait_mode("ADAPTIVE"), WaitMode::Adaptive);
  // Invalid UTF-8 is refused, and the message quotes the value as given.
  for (const char* bad : {"fast", "0", "adaptive\xff"}) {
    try {
      parse_wait_mode(bad);
      ADD_FAILURE() << bad << " was taken";
    } catch (const SettingError& e) {
      EXPECT_EQ(std::string(e.what()), "QUILLOMAT_WAITS is \"" + std::string(bad) + "\"; give fixed or adaptive");
    }
  }
}

TEST(Settings, DriverSettingParsers) {
  EXPECT_EQ(parse_https_base("K", "HTTPS://mirror.test/cft//"), "HTTPS://mirror.test/cft");
  EXPECT_EQ(parse_https_base("K", "https://m"), "https://m");
  for (const char* bad : {"http://m.test", "ftp://m", "https://", "https:/x", ""}) {
    EXPECT_THROW(parse_https_base("K", bad), SettingError) << bad;
  }
  struct Case {
    const char* value;
    std::optional<bool> offline;  // nothing: refused
  };
  // Accepts 1, true, yes and on, or 0, false, no, off and empty, in any case. No white space is
  // trimmed, so " 1" is refused, like "2".
  const Case cases[] = {{"1", true},      {"TRUE", true},   {"yes", true},  {"On", true},   {"0", false},
                        {"false", false}, {"NO", false},    {"off", false}, {"", false},    {"2", std::nullopt},
                        {" 1", std::nullopt}, {"maybe", std::nullopt}};
  for (const auto& c : cases) {
    if (c.offline) {
      EXPECT_EQ(parse_driver_offline(c.value), *c.offline) << c.value;
    } else {
      EXPECT_THROW(parse_driver_offline(c.value), SettingError) << c.value;
    }
  }
}

TEST_F(ConfigDir, ChromeSandboxSetting) {
  struct Case {
    std::string value;
    std::optional<ChromeSandbox> parsed;  // nothing: refused
  };
  // An empty value means Auto. No boolean synonyms are accepted, there is no trimming, and a stray
  // invalid byte makes the value refused.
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
}

TEST(Settings, WebServedProfilesWarning) {
  // Paths are built under the root of the temporary directory, so they are absolute on every
  // platform.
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
  // Runs from inside a folder named public, so the relative "uploads" resolves under it and warns.
  // The message still quotes the path as given.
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
  // Only the exact word false, in any case, turns headless off. Anything else, including a missing
  // value, "no", "0" or " false", keeps headless on.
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
  // A missing path is shown as "None", while an empty one stays empty.
  EXPECT_EQ(driver_path_display(std::nullopt), "None");
  EXPECT_EQ(driver_path_display(""), "");
  EXPECT_EQ(driver_path_display("/usr/bin/chromedriver"), "/usr/bin/chromedriver");
}

}  // namespace
}  // namespace quillomat
