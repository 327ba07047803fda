// The cache: digests, entry checks, staging, the lock between runs, the
// driver's self-check, and the whole install against a fake mirror.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "provision/provision_parts.h"
#include "provision_test_support.h"
#include "sys/env.h"
#include "sys/filelock.h"
#include "sys/fs.h"

namespace quillomat::provision::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = ProvisionError::Kind;

TEST(ProvisionSha256, KnownDigests) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the padding spills into a second block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sha256_hex(in), want) << in.size();
}

class CacheDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testzip::fresh_dir("cache");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = root_ / name;
    sys::write_file_atomic(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  void install(const CacheEntry& e, const std::string& content) {
    fs::create_directories(e.dir());
    sys::write_file_atomic(e.driver(), content);
    sys::write_file_atomic(e.manifest(), nlohmann::json{{"version", "156.0.8078.99"},
                                                        {"sha256", sha256_hex(content)},
                                                        {"url", "https://m/x.zip"},
                                                        {"platform", e.platform}}
                                             .dump());
  }

  std::vector<std::string> names(const fs::path& dir) const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }

  fs::path root_;
};

TEST_F(CacheDir, EntryChecks) {
  const CacheEntry e{root_, "linux64", "156.0.8078"};
  EXPECT_EQ(e.driver(), root_ / "chromedriver" / "linux64" / "156.0.8078" / "chromedriver");
  EXPECT_EQ(check_entry(e).kind, EntryState::Kind::Absent);

  install(e, "driver bytes");
  auto state = check_entry(e);
  ASSERT_EQ(state.kind, EntryState::Kind::Valid) << state.problem;
  EXPECT_EQ(state.manifest.version, "156.0.8078.99");

  const std::pair<const char*, std::function<void()>> damage[] = {
      {"SHA-256", [&] { sys::write_file_atomic(e.driver(), "driver bytez"); }},
      {"missing", [&] { fs::remove(e.driver()); }},
      {"missing", [&] {
         // A link is not the file the digest was taken of.
         fs::remove(e.driver());
         std::error_code ec;  // Windows without the privilege: stays missing
         fs::create_symlink(e.manifest(), e.driver(), ec);
       }},
      {"manifest", [&] { sys::write_file_atomic(e.manifest(), "{\"version\": "); }},
      {"platform", [&] {
         sys::write_file_atomic(e.manifest(), nlohmann::json{{"version", "156.0.8078.99"},
                                                             {"sha256", sha256_hex("driver bytes")},
                                                             {"platform", "win64"}}
                                                  .dump());
       }},
  };
  for (const auto& [why, act] : damage) {
    SCOPED_TRACE(why);
    fs::remove_all(e.dir());
    install(e, "driver bytes");
    act();
    state = check_entry(e);
    EXPECT_EQ(state.kind, EntryState::Kind::Corrupt);
    EXPECT_NE(state.problem.find(why), std::string::npos) << state.problem;
  }

  const auto aside = set_aside(e);
  EXPECT_EQ(check_entry(e).kind, EntryState::Kind::Absent);
  EXPECT_TRUE(fs::exists(aside / "manifest.json"));
  EXPECT_EQ(aside.parent_path(), e.platform_dir());
}

TEST_F(CacheDir, StagingIsRemovedUnlessPublished) {
  const CacheEntry e{root_, "linux64", "156.0.8078"};
  fs::path left;
  {
    Staging s(e.platform_dir());
    left = s.dir();
    sys::write_file_atomic(s.dir() / "chromedriver", "half");
    EXPECT_EQ(left.parent_path(), e.platform_dir());
  }
  EXPECT_FALSE(fs::exists(left));
  {
    Staging s(e.platform_dir());
    sys::write_file_atomic(s.dir() / "chromedriver", "whole");
    s.publish(e, Manifest{"156.0.8078.99", sha256_hex("whole"), "https://m/x.zip", "linux64"});
  }
  EXPECT_EQ(check_entry(e).kind, EntryState::Kind::Valid);
  EXPECT_EQ(names(e.platform_dir()), std::vector<std::string>{"156.0.8078"});
}

TEST_F(CacheDir, LockKeepsASecondHolderWaitingThenLetsItIn) {
  const fs::path lock = root_ / "x.lock";
  auto held = std::make_unique<sys::FileLock>(lock, 0ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(sys::FileLock(lock, 300ms), sys::LockTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    held.reset();
  });
  EXPECT_NO_THROW(sys::FileLock(lock, 5s));
  release.join();
}

TEST_F(CacheDir, DriverMustAnswerWithTheResolvedVersion) {
  if (sys::is_windows()) GTEST_SKIP() << "the stand-in programs are shell scripts";
  const Version v{156, 0, 8078, 73};
  EXPECT_NO_THROW(verify_driver(script("ok", "echo 'ChromeDriver 156.0.8078.73 (abc-refs/branch-heads/8078@{#1})'\n"), v));
  EXPECT_NO_THROW(verify_driver(script("bare", "echo 'ChromeDriver 156.0.8078.73'\n"), v));
  const std::pair<const char*, std::string> bad[] = {
      {"other version", "echo 'ChromeDriver 156.0.8078.7 (x)'\n"},
      {"longer version", "echo 'ChromeDriver 156.0.8078.731 (x)'\n"},
      {"not a driver", "echo 'Chromium 156.0.8078.73'\n"},
      {"fails", "echo 'ChromeDriver 156.0.8078.73 (x)'\nexit 1\n"},
  };
  for (const auto& [what, body] : bad) {
    SCOPED_TRACE(what);
    try {
      verify_driver(script("bad", body), v);
      ADD_FAILURE() << "accepted";
    } catch (const ProvisionError& e) {
      EXPECT_EQ(e.kind(), Kind::DriverCheck);
    }
  }
  // Not a program at all.
  sys::write_file_atomic(root_ / "text", "just text");
  EXPECT_THROW(verify_driver(root_ / "text", v), ProvisionError);
}

// A mirror in memory: URL -> response; counts what was asked.
class FakeMirror : public sys::HttpClient {
 public:
  std::map<std::string, sys::HttpResponse> routes;
  std::vector<std::string> asked;
  bool down = false;
  sys::HttpResponse send(const sys::HttpRequest& r) override {
    asked.push_back(r.url);
    if (down) throw sys::HttpError(sys::HttpError::Kind::Connect, "connection refused");
    auto it = routes.find(r.url);
    return it == routes.end() ? sys::HttpResponse{404, {}, "not found"} : it->second;
  }
};

class Install : public CacheDir {
 protected:
  void SetUp() override {
    CacheDir::SetUp();
    chrome_ = script("chrome", "echo 'Chromium 156.0.8078.73 built on Debian'\n").string();
    settings_ = Settings{};
    mirror_.routes.clear();
    mirror_.asked.clear();
    mirror_.down = false;
    settings_.json_base = "https://m.test/cft";
    settings_.download_base = "https://m.test/dl";
    settings_.cache_dir = root_ / "cache";
    settings_.log_level = 0;
    mirror_.routes[settings_.json_base + "/latest-patch-versions-per-build.json"] = {
        200, {}, R"({"builds": {"156.0.8078": {"version": "156.0.8078.99"}}})"};
    mirror_.routes[settings_.download_base + "/156.0.8078.99/linux64/chromedriver-linux64.zip"] = {
        200, {}, testzip::make_zip({{"chromedriver-linux64/chromedriver", kDriver}})};
  }
  std::string run() { return provision_chromedriver(chrome_, settings_, {"Linux", "x86_64"}, mirror_); }

  static inline const std::string kDriver = "#!/bin/sh\necho 'ChromeDriver 156.0.8078.99 (x)'\n";
  std::string chrome_;
  Settings settings_;
  FakeMirror mirror_;
};

TEST_F(Install, InstallsOnceThenServesFromTheCache) {
  if (sys::is_windows()) GTEST_SKIP() << "the stand-in programs are shell scripts";
  const std::string path = run();
  EXPECT_EQ(path, (root_ / "cache" / "chromedriver" / "linux64" / "156.0.8078" / "chromedriver").string());
  EXPECT_EQ(sys::read_file(path), kDriver);
  EXPECT_EQ(mirror_.asked.size(), 2u);

  mirror_.down = true;
  mirror_.asked.clear();
  EXPECT_EQ(run(), path);
  EXPECT_TRUE(mirror_.asked.empty()) << "a cache hit needs no network";
  EXPECT_EQ(names(root_ / "cache" / "chromedriver" / "linux64"),
            (std::vector<std::string>{"156.0.8078", "156.0.8078.lock"}));
}

TEST_F(Install, AMirrorsCredentialsStayOutOfTheCache) {
  if (sys::is_windows()) GTEST_SKIP() << "the stand-in programs are shell scripts";
  const std::string zip = "/156.0.8078.99/linux64/chromedriver-linux64.zip";
  mirror_.routes["https://user:s3cret@m.test/dl" + zip] = mirror_.routes[settings_.download_base + zip];
  settings_.download_base = "https://user:s3cret@m.test/dl";
  const std::string path = run();
  const std::string manifest = sys::read_file(fs::path(path).parent_path() / "manifest.json");
  EXPECT_EQ(manifest.find("s3cret"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("https://***@m.test/dl"), std::string::npos) << manifest;
}

TEST_F(Install, DamagedEntryIsSetAsideAndFetchedAgain) {
  if (sys::is_windows()) GTEST_SKIP() << "the stand-in programs are shell scripts";
  const std::string path = run();
  sys::write_file_atomic(path, "#!/bin/sh\necho tampered\n");
  mirror_.asked.clear();
  EXPECT_EQ(run(), path);
  EXPECT_EQ(sys::read_file(path), kDriver);
  EXPECT_EQ(mirror_.asked.size(), 2u);
  const auto found = names(root_ / "cache" / "chromedriver" / "linux64");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[1].rfind("156.0.8078.corrupt-", 0), 0u) << found[1];
}

TEST_F(Install, FailuresLeaveNoEntry) {
  if (sys::is_windows()) GTEST_SKIP() << "the stand-in programs are shell scripts";
  const std::string zip_url = settings_.download_base + "/156.0.8078.99/linux64/chromedriver-linux64.zip";
  const std::string wrong_driver = testzip::make_zip({{"chromedriver-linux64/chromedriver", "#!/bin/sh\necho 'ChromeDriver 1.2.3.4'\n"}});
  const std::tuple<const char*, std::function<void()>, Kind> cases[] = {
      {"offline", [&] { settings_.offline = true; }, Kind::Offline},
      {"mirror down", [&] { mirror_.down = true; }, Kind::Network},
      {"no driver for the platform", [&] { mirror_.routes.erase(zip_url); }, Kind::NoDriver},
      {"html instead of a zip", [&] { mirror_.routes[zip_url] = {200, {}, "<html>login</html>"}; }, Kind::Archive},
      {"driver of another version", [&] { mirror_.routes[zip_url] = {200, {}, wrong_driver}; }, Kind::DriverCheck},
  };
  for (const auto& [what, arrange, kind] : cases) {
    SCOPED_TRACE(what);
    SetUp();
    arrange();
    try {
      run();
      ADD_FAILURE() << "installed";
    } catch (const ProvisionError& e) {
      EXPECT_EQ(e.kind(), kind) << e.what();
    }
    if (kind == Kind::Offline) {
      EXPECT_TRUE(mirror_.asked.empty());
    }
    const fs::path dir = root_ / "cache" / "chromedriver" / "linux64";
    EXPECT_EQ(names(dir), std::vector<std::string>{"156.0.8078.lock"}) << "no entry, no staging left";
  }
}

TEST_F(Install, UnsupportedMachine) {
  if (sys::is_windows()) GTEST_SKIP() << "the stand-in programs are shell scripts";
  try {
    provision_chromedriver(chrome_, settings_, {"Linux", "aarch64"}, mirror_);
    ADD_FAILURE();
  } catch (const ProvisionError& e) {
    EXPECT_EQ(e.kind(), Kind::Platform);
    EXPECT_NE(std::string(e.what()).find("aarch64"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(mirror_.asked.empty());
}

}  // namespace
}  // namespace quillomat::provision::detail
