// Versions, settings and the resolution through the version documents.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "provision/provision_parts.h"
#include "provision_test_support.h"
#include "scoped_env.h"
#include "core/setting_registry.h"
#include "sys/env.h"
#include "sys/fs.h"

namespace quillomat::provision::detail {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Kind = ProvisionError::Kind;

// The Chrome version most cases start from: its build key 156.0.8078 has an entry in kBuilds and
// its major 156 has one in kMilestones, so either document can resolve it.
const Version kChrome{156, 0, 8078, 73};

// Runs f and returns the kind of the ProvisionError it throws, copying the message into *what when
// a pointer is given; an exception of any other type passes through uncaught.
template <typename F>
ProvisionError::Kind error_kind(F&& f, std::string* what = nullptr) {
  try {
    f();
  } catch (const ProvisionError& e) {
    if (what) *what = e.what();
    return e.kind();
  }
  // Reached only when f returned normally. Kind::Settings is returned just so the caller has a
  // value, so a check that expects Settings sees the missing throw only through this recorded
  // failure.
  ADD_FAILURE() << "no ProvisionError";
  return Kind::Settings;
}

TEST(ProvisionVersion, FindsTheFirstFourPartVersion) {
  const std::pair<const char*, const char*> cases[] = {
      {"Chromium 156.0.8078.73 built on Debian GNU/Linux 12 (bookworm)", "156.0.8078.73"},
      {"Google Chrome 120.0.6099.109 \n", "120.0.6099.109"},
      {"ChromeDriver 156.0.8078.149 (9f3bdf99-refs/branch-heads/8078@{#2633})", "156.0.8078.149"},
      {"v 1.2.3 then 4.5.6.7", "4.5.6.7"},
  };
  for (const auto& [text, want] : cases) {
    auto v = find_version(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->text(), want);
  }
  // A five-part run is not cut down to its first four parts, and a fourth part that is not digits
  // makes no version at all.
  for (const char* none : {"", "Chromium", "Chromium 156.0.8078", "1.2.3.4.5", "156.0.8078.x"})
    EXPECT_FALSE(find_version(none)) << none;
  // The build key drops the fourth part, so 156.0.8078.73 gives 156.0.8078; this is the key looked
  // up in the per-build document.
  EXPECT_EQ(kChrome.build_key(), "156.0.8078");
  // Unlike find_version, parse_version must match the whole string, so a leading or trailing space
  // fails, and so does a missing fourth part.
  EXPECT_FALSE(parse_version(" 156.0.8078.73"));
  EXPECT_FALSE(parse_version("156.0.8078.73 "));
  EXPECT_FALSE(parse_version("156.0.8078"));
}

TEST(ProvisionVersion, AsksChromeItself) {
  if (sys::is_windows()) GTEST_SKIP() << "the stand-in Chrome is a shell script";
  const fs::path dir = testzip::fresh_dir("chrome");
  // Writes a "#!/bin/sh" script and sets owner_all so that it can be run, returning its path in
  // the form chrome_version takes.
  auto script = [&](const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    sys::write_file_atomic(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  // The script prints its version line only when its first argument is --version, so this match
  // also shows that chrome_version passes that flag.
  EXPECT_EQ(chrome_version(script("good", "[ \"$1\" = --version ] && echo 'Chromium 156.0.8078.73 built on Debian'\n")),
            kChrome);
  std::string what;
  // A program that exits with status 3 and prints no version is a Chrome error, and its message
  // carries the program's output.
  EXPECT_EQ(error_kind([&] { chrome_version(script("mute", "echo 'no idea'\nexit 3\n")); }, &what), Kind::Chrome);
  EXPECT_NE(what.find("no idea"), std::string::npos) << what;
  EXPECT_EQ(error_kind([&] { chrome_version((dir / "missing").string()); }), Kind::Chrome);
  fs::remove_all(dir);
}

TEST(ProvisionVersion, Platforms) {
  // A null expectation means cft_platform returns an empty optional. Windows on arm64 maps to
  // win64, while Linux on aarch64 and FreeBSD get no platform.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"Linux", "x86_64", "linux64"},  {"Windows", "x86_64", "win64"},  {"Windows", "x86", "win32"},
      {"Windows", "arm64", "win64"},   {"Darwin", "x86_64", "mac-x64"}, {"Darwin", "arm64", "mac-arm64"},
      {"Linux", "aarch64", nullptr},   {"FreeBSD", "amd64", nullptr},
  };
  for (const auto& [os, arch, want] : cases) {
    auto got = cft_platform(os, arch);
    if (want) {
      EXPECT_EQ(got, want) << os << " " << arch;
    } else {
      EXPECT_FALSE(got) << os << " " << arch;
    }
  }
  // The driver's member path is chromedriver-<platform>/chromedriver, with .exe added for the
  // Windows platform shown.
  EXPECT_EQ(driver_entry_name("win32"), "chromedriver-win32/chromedriver.exe");
  EXPECT_EQ(driver_entry_name("mac-arm64"), "chromedriver-mac-arm64/chromedriver");
}

// Entries are keyed by build key. The last one, under 155.0.7999, names a 156.0.8078 version, so a
// lookup that trusted the key alone would hand back a driver of another build.
const json kBuilds = json::parse(R"({"timestamp": "x", "builds": {
  "156.0.8078": {"version": "156.0.8078.99", "revision": "1"},
  "157.0.8100": {"version": "157.0.8100.5", "revision": "2"},
  "155.0.7999": {"version": "156.0.8078.1", "revision": "3"}}})");
// Keyed by major version; the entry under 154 names a 153 version, so its key and the version's
// own major disagree.
const json kMilestones = json::parse(R"({"timestamp": "x", "milestones": {
  "156": {"milestone": "156", "version": "156.0.8090.12", "revision": "4"},
  "154": {"milestone": "154", "version": "153.0.1.1", "revision": "5"}}})");

TEST(ProvisionResolve, PicksFromTheDocuments) {
  // 156.0.8078.73 has the key 156.0.8078, and that entry gives patch 99 of the same build.
  EXPECT_EQ(pick_from_builds(kBuilds, kChrome), (Version{156, 0, 8078, 99}));
  // The key 156.0.8079 has no entry, so the result is empty rather than an error.
  EXPECT_FALSE(pick_from_builds(kBuilds, Version{156, 0, 8079, 1}));
  // An entry that names another build does not count.
  EXPECT_FALSE(pick_from_builds(kBuilds, Version{155, 0, 7999, 1}));
  // Milestone 156 gives 156.0.8090.12, a build other than Chrome's own 8078.
  EXPECT_EQ(pick_from_milestones(kMilestones, kChrome), (Version{156, 0, 8090, 12}));
  EXPECT_FALSE(pick_from_milestones(kMilestones, Version{154, 0, 1, 1}));  // majors disagree
  EXPECT_FALSE(pick_from_milestones(kMilestones, Version{158, 0, 1, 1}));
  // A document without a builds object is a Mirror error, not an empty result, so a wrong document
  // cannot pass for "no match"; the same holds when milestones is an array instead of an object.
  EXPECT_EQ(error_kind([] { pick_from_builds(kMilestones, kChrome); }), Kind::Mirror);
  EXPECT_EQ(error_kind([] { pick_from_milestones(json::parse("{\"milestones\": []}"), kChrome); }), Kind::Mirror);
}

TEST(ProvisionResolve, ExactBuildThenMilestone) {
  const std::string base = "https://mirror.test/cft";
  std::vector<std::string> asked;
  // The documents are keyed by full URL. docs.at throws std::out_of_range for any other URL, so a
  // wrongly built URL fails the test instead of quietly returning a document.
  std::map<std::string, json> docs = {{base + "/latest-patch-versions-per-build.json", kBuilds},
                                      {base + "/latest-versions-per-milestone.json", kMilestones}};
  auto fetch_json = [&](const std::string& url) {
    asked.push_back(url);
    return docs.at(url);
  };
  // The build key 156.0.8078 is found in the first document, so the milestone document is never
  // fetched.
  EXPECT_EQ(resolve_driver_version(kChrome, base, fetch_json).text(), "156.0.8078.99");
  EXPECT_EQ(asked.size(), 1u) << "a build hit needs no milestone document";

  asked.clear();
  // The build key 156.0.8085 is missing from the builds document, so the milestone document is
  // fetched second, and milestone 156 gives 156.0.8090.12.
  EXPECT_EQ(resolve_driver_version(Version{156, 0, 8085, 3}, base, fetch_json).text(), "156.0.8090.12");
  EXPECT_EQ(asked.size(), 2u);

  std::string what;
  // Major 160 is in neither document, which gives NoBuild; the message names the Chrome version
  // and mentions CHROME_DRIVER_PATH.
  EXPECT_EQ(error_kind([&] { resolve_driver_version(Version{160, 0, 1, 2}, base, fetch_json); }, &what), Kind::NoBuild);
  EXPECT_NE(what.find("Chrome 160.0.1.2"), std::string::npos) << what;
  EXPECT_NE(what.find("CHROME_DRIVER_PATH"), std::string::npos) << what;
  // The download URL is base/version/platform/chromedriver-<platform>.zip.
  EXPECT_EQ(download_url("https://dl.test/x", Version{156, 0, 8078, 99}, "win32"),
            "https://dl.test/x/156.0.8078.99/win32/chromedriver-win32.zip");
}

TEST(ProvisionResolve, JsonDocumentsMustBeJson) {
  // An HTML page, truncated JSON and a top-level array are each a Mirror error; only the object on
  // the last line comes back as parsed JSON.
  EXPECT_EQ(error_kind([] { parse_json_document("<!DOCTYPE html><title>Portal</title>", "https://m/x.json"); }),
            Kind::Mirror);
  EXPECT_EQ(error_kind([] { parse_json_document("{\"builds\": {", "https://m/x.json"); }), Kind::Mirror);
  EXPECT_EQ(error_kind([] { parse_json_document("[1]", "https://m/x.json"); }), Kind::Mirror);
  EXPECT_TRUE(parse_json_document("{\"builds\": {}}", "https://m/x.json").contains("builds"));
}

// Turns a map into a Lookup that returns a key's value or nullopt. The map is captured by value,
// so the Lookup stays valid after the argument is gone.
Lookup table(std::map<std::string, std::string> values) {
  return [values](const std::string& key) -> std::optional<std::string> {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProvisionSettings, DefaultsAndOverrides) {
  const auto env = table({{"HOME", "/home/u"}});
  // An empty settings lookup with only HOME in the environment. The last argument, false, selects
  // the non-Windows cache rule exercised in CacheDirectoryOfTheUser.
  Settings s = read_settings(table({}), env, false);
  EXPECT_EQ(s.json_base, kDefaultDriverJsonUrl);
  EXPECT_EQ(s.download_base, kDefaultDriverDownloadUrl);
  EXPECT_FALSE(s.offline);
  // With no cache setting and no XDG_CACHE_HOME, the cache directory is HOME/.cache/quillomat.
  EXPECT_EQ(s.cache_dir, fs::path("/home/u/.cache/quillomat"));
  EXPECT_EQ(s.log_level, 1);

  // This environment holds no HOME, which is accepted because the cache directory is given here.
  // The log level comes from the environment lookup, not from the settings one.
  s = read_settings(table({{kDriverJsonUrlSetting, "HTTPS://mirror.test/cft/"},
                           {kDriverDownloadUrlSetting, "https://mirror.test/dl"},
                           {kDriverOfflineSetting, "TRUE"},
                           {kDriverCacheDirSetting, "/var/cache/qm"},
                           {kDriverLockWaitSetting, "7"}}),
                    table({{kProvisionerLogEnv, "0"}}), false);
  // The trailing slash is dropped and the upper-case scheme is kept as written; "TRUE" is read as
  // true, and "7" becomes 7 seconds.
  EXPECT_EQ(s.json_base, "HTTPS://mirror.test/cft");
  EXPECT_TRUE(s.offline);
  EXPECT_EQ(s.cache_dir, fs::path("/var/cache/qm"));
  EXPECT_EQ(s.lock_wait, std::chrono::seconds(7));
  EXPECT_EQ(s.log_level, 0);

  // An empty value is an absent one.
  s = read_settings(table({{kDriverJsonUrlSetting, ""}, {kDriverOfflineSetting, ""}}), env, false);
  EXPECT_EQ(s.json_base, kDefaultDriverJsonUrl);
  EXPECT_FALSE(s.offline);
}

TEST(ProvisionSettings, CacheDirectoryOfTheUser) {
  // An absolute XDG_CACHE_HOME takes precedence over HOME.
  EXPECT_EQ(default_cache_dir(table({{"HOME", "/h"}, {"XDG_CACHE_HOME", "/x/c"}}), false), fs::path("/x/c/quillomat"));
  // A relative XDG_CACHE_HOME is to be ignored.
  EXPECT_EQ(default_cache_dir(table({{"HOME", "/h"}, {"XDG_CACHE_HOME", "rel"}}), false), fs::path("/h/.cache/quillomat"));
  // With the last argument true, LOCALAPPDATA is the base and HOME is not used.
  EXPECT_EQ(default_cache_dir(table({{"HOME", "/h"}, {"LOCALAPPDATA", "C:/Users/u/AppData/Local"}}), true),
            fs::path("C:/Users/u/AppData/Local") / "quillomat");
  // With neither HOME nor a cache setting there is no cache directory to derive, so read_settings
  // throws a Settings error.
  EXPECT_EQ(error_kind([] { read_settings(table({}), table({}), false); }), Kind::Settings);
}

TEST(ProvisionSettings, RefusesWhatCannotBeVerified) {
  const auto env = table({{"HOME", "/h"}});
  // Each value is refused on its own: a plain http or ftp URL, an https URL with no host, a CA
  // file that does not exist, "maybe" for offline, and a lock wait with a unit suffix.
  const std::pair<const char*, const char*> bad[] = {
      {kDriverJsonUrlSetting, "http://mirror.test/cft"},
      {kDriverDownloadUrlSetting, "http://mirror.test/dl"},
      {kDriverDownloadUrlSetting, "ftp://mirror.test/dl"},
      {kDriverJsonUrlSetting, "https://"},
      {kDriverCaFileSetting, "/no/such/ca.pem"},
      {kDriverOfflineSetting, "maybe"},
      {kDriverLockWaitSetting, "5s"},
  };
  for (const auto& [key, value] : bad) {
    std::string what;
    EXPECT_EQ(error_kind([&] { read_settings(table({{key, value}}), env, false); }, &what), Kind::Settings);
    // Every message names the offending setting.
    EXPECT_NE(what.find(key), std::string::npos) << what;
  }
}

// As a run feeds it: from the registry, which holds the defaults and the
// error of a malformed value.
TEST(ProvisionSettings, FedFromTheRegistry) {
  // Every provisioning setting must be registered. Each one is then removed from the environment
  // for this test, so the host's own values cannot reach SettingValues::read.
  const char* keys[] = {kDriverJsonUrlSetting, kDriverDownloadUrlSetting, kDriverCaFileSetting,
                        kDriverOfflineSetting, kDriverCacheDirSetting,    kDriverLockWaitSetting};
  // Held through unique_ptr because ScopedEnv can be neither copied nor moved; destroying the
  // vector at the end of the test restores every variable.
  std::vector<std::unique_ptr<testing::ScopedEnv>> unset;
  for (const char* key : keys) {
    EXPECT_NE(find_setting(key), nullptr) << key;
    unset.push_back(std::make_unique<testing::ScopedEnv>(key, std::nullopt));
  }
  const fs::path storage = fs::temp_directory_path() / "qm-provision-registry-absent";
  testing::ScopedEnv dir("WHATSAPP_STORAGE_DIR", storage.string());
  const auto env = table({{"HOME", "/h"}});
  // Captures values by reference, so each SettingValues must outlive the Lookup made from it. That
  // holds here, because each Lookup is used only within one read_settings call.
  const auto from = [](const SettingValues& values) -> Lookup {
    return [&values](const std::string& key) { return values.value(key); };
  };

  // Read after the variables are removed, so these are the registry's defaults; the default lock
  // wait is 300 seconds.
  const auto defaults = SettingValues::read();
  const Settings s = read_settings(from(defaults), env, false);
  EXPECT_EQ(s.json_base, kDefaultDriverJsonUrl);
  EXPECT_EQ(s.download_base, kDefaultDriverDownloadUrl);
  EXPECT_FALSE(s.offline);
  EXPECT_EQ(s.lock_wait, std::chrono::seconds(300));

  // Stays set until the end of the test; the fresh read below picks it up, and read_settings
  // reports it with the exact message checked at the end.
  testing::ScopedEnv bad(kDriverOfflineSetting, "maybe");
  const auto malformed = SettingValues::read();
  std::string what;
  EXPECT_EQ(error_kind([&] { read_settings(from(malformed), env, false); }, &what), Kind::Settings);
  EXPECT_EQ(what, "QUILLOMAT_DRIVER_OFFLINE is \"maybe\"; use 1 (cache only) or 0");
}

// Records each request in seen and answers through answer, which must be set before send is
// called, since calling an empty std::function throws std::bad_function_call.
class FakeHttp : public sys::HttpClient {
 public:
  std::function<sys::HttpResponse(const sys::HttpRequest&)> answer;
  std::vector<sys::HttpRequest> seen;
  sys::HttpResponse send(const sys::HttpRequest& r) override {
    seen.push_back(r);
    return answer(r);
  }
};

TEST(ProvisionFetch, WordsEachFailure) {
  FakeHttp http;
  using HK = sys::HttpError::Kind;
  // The TLS transport error keeps its own kind; every other transport kind becomes Network.
  const std::pair<HK, Kind> transport[] = {
      {HK::Tls, Kind::Tls}, {HK::Connect, Kind::Network}, {HK::Timeout, Kind::Network}, {HK::Other, Kind::Network}};
  for (const auto& [from, to] : transport) {
    // The init-capture copies from, because a C++17 lambda cannot capture a structured binding
    // directly.
    http.answer = [from = from](const sys::HttpRequest&) -> sys::HttpResponse { throw sys::HttpError(from, "boom"); };
    std::string what;
    // The arguments after the URL are the CA file, which is carried into the request, and a body
    // limit of 100 bytes, which the responses at the end of the test probe.
    EXPECT_EQ(error_kind([&] { fetch(http, "https://m.test/x", "/ca.pem", 100, std::chrono::seconds(1)); }, &what), to);
    EXPECT_NE(what.find("boom"), std::string::npos) << what;
    if (to == Kind::Tls) {
      EXPECT_NE(what.find(kDriverCaFileSetting), std::string::npos) << what;
    }
  }
  // Four fetches, each failing once, left exactly four requests, so fetch does not retry a
  // transport failure.
  EXPECT_EQ(http.seen.size(), 4u) << "one request per fetch, no second try";
  EXPECT_EQ(http.seen[0].ca_file, "/ca.pem");

  http.answer = [](const sys::HttpRequest&) { return sys::HttpResponse{404, {}, "gone"}; };
  // A 404 gives an empty result rather than an error, unlike the 500 below.
  EXPECT_FALSE(fetch(http, "https://m.test/x", "", 100, std::chrono::seconds(1)));
  http.answer = [](const sys::HttpRequest&) { return sys::HttpResponse{500, {}, "oops"}; };
  EXPECT_EQ(error_kind([&] { fetch(http, "https://m.test/x", "", 100, std::chrono::seconds(1)); }), Kind::Mirror);
  // A 101-byte body against the limit of 100 is a Mirror error, while exactly 100 bytes comes back
  // whole, so the limit is inclusive.
  http.answer = [](const sys::HttpRequest&) { return sys::HttpResponse{200, {}, std::string(101, 'a')}; };
  EXPECT_EQ(error_kind([&] { fetch(http, "https://m.test/x", "", 100, std::chrono::seconds(1)); }), Kind::Mirror);
  http.answer = [](const sys::HttpRequest&) { return sys::HttpResponse{200, {}, std::string(100, 'a')}; };
  EXPECT_EQ(fetch(http, "https://m.test/x", "", 100, std::chrono::seconds(1)), std::string(100, 'a'));
}

}  // namespace
}  // namespace quillomat::provision::detail
