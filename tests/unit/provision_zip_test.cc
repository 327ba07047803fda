// The zip reader and the driver extraction, on archives written by the test.

#include <gtest/gtest.h>

#include <filesystem>

#include "provision/provision_parts.h"
#include "provision/zip_reader.h"
#include "provision_test_support.h"
#include "sys/env.h"
#include "sys/fs.h"

namespace quillomat::provision {
namespace {

namespace fs = std::filesystem;
using testzip::make_zip;
using testzip::Member;

// Mostly runs of one letter, so deflate shrinks it well below its 8000-odd bytes, with shell
// script text in the middle.
const std::string kBody = std::string(5000, 'x') + "#!/bin/sh\necho driver\n" + std::string(3000, 'y');

TEST(ZipReader, ReadsStoredAndDeflatedEntries) {
  const std::string zip = make_zip({{"a/stored.txt", "plain", false}, {"a/packed.bin", kBody, true}});
  ZipReader reader(zip);
  ASSERT_EQ(reader.entries().size(), 2u);
  EXPECT_EQ(reader.entries()[0].name, "a/stored.txt");
  EXPECT_EQ(reader.read(reader.entries()[0], 1 << 20), "plain");
  // Method 8 is deflate; the compressed size below must then be smaller than the body.
  EXPECT_EQ(reader.entries()[1].method, 8);
  EXPECT_LT(reader.entries()[1].compressed_size, kBody.size());
  EXPECT_EQ(reader.read(reader.entries()[1], 1 << 20), kBody);
}

TEST(ZipReader, RefusesDamage) {
  struct Case {
    const char* what;
    std::string zip;
    const char* message;
  };
  Member bad_crc{"f", kBody};
  bad_crc.crc = 0x12345678;
  Member stored_bad_crc{"f", "plain", false};
  stored_bad_crc.crc = 1;
  Member short_size{"f", kBody};
  short_size.size = 100;  // inflates to more than it claims
  Member long_size{"f", kBody};
  long_size.size = static_cast<std::uint32_t>(kBody.size() + 10);
  const std::string good = make_zip({{"f", kBody}});
  std::string flipped = good;
  // The local header takes 30 bytes plus the 1-byte name, so offset 40 is the tenth byte of the
  // deflate data. Its empty expected message matches any message, because find("") returns 0.
  flipped[40] = static_cast<char>(flipped[40] ^ 0x55);  // inside the deflate data
  const Case cases[] = {
      {"deflated CRC", make_zip({bad_crc}), "CRC-32"},
      {"stored CRC", make_zip({stored_bad_crc}), "CRC-32"},
      {"size too small", make_zip({short_size}), "more than"},
      {"size too large", make_zip({long_size}), "ewer"},
      {"flipped byte", flipped, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built outside the try, so a case that failed already in the constructor would escape the
    // loop and fail the test, rather than count as a refused read.
    ZipReader reader(c.zip);
    try {
      reader.read(reader.entries().at(0), 1 << 20);
      ADD_FAILURE() << "read a damaged entry";
    } catch (const ZipError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(ZipReader, RefusesCutArchivesAndOversizedEntries) {
  const std::string zip = make_zip({{"f", kBody}});
  // Every cut drops at least the last byte, and with it part of the end record, so construction
  // itself must throw.
  for (std::size_t keep : {zip.size() - 1, zip.size() / 2, std::size_t{10}}) {
    SCOPED_TRACE(keep);
    EXPECT_THROW(ZipReader(std::string_view(zip).substr(0, keep)), ZipError);
  }
  ZipReader reader(zip);
  // A limit one byte below the entry's size fails, and a limit equal to it passes.
  EXPECT_THROW(reader.read(reader.entries()[0], kBody.size() - 1), ZipError);
  EXPECT_EQ(reader.read(reader.entries()[0], kBody.size()), kBody);
}

TEST(ZipReader, NameSafety) {
  // ".." is unsafe only as a whole path component, so "..a", "b..c" and "..." pass. Empty names,
  // absolute paths, backslashes and a drive letter are all refused.
  for (const char* ok : {"chromedriver-linux64/chromedriver", "a/b..c/d", "..a", "a/.../b"})
    EXPECT_TRUE(zip_name_is_safe(ok)) << ok;
  for (const char* bad : {"", "../x", "a/../../x", "a/..", "/etc/passwd", "\\x", "C:x", "c:/x", "a\\..\\x"})
    EXPECT_FALSE(zip_name_is_safe(bad)) << bad;
}

// A fresh folder with a "staging" folder inside, so a write that escapes
// staging lands where the test can see it.
class Extract : public ::testing::Test {
 protected:
  // Staging sits two levels below the root, so a member that escapes it still lands under root_,
  // where everything() sees it.
  void SetUp() override {
    root_ = testzip::fresh_dir("extract");
    staging_ = root_ / "cache" / "staging";
    fs::create_directories(staging_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Lists every path under root_ relative to it, in generic form and sorted, so comparisons do not
  // depend on iteration order.
  std::vector<std::string> everything() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root_)) found.push_back(fs::relative(e.path(), root_).generic_string());
    std::sort(found.begin(), found.end());
    return found;
  }

  fs::path root_, staging_;
};

// Only the driver is written, under its bare file name in staging; the license and notices members
// are skipped.
TEST_F(Extract, WritesOnlyTheDriverWithTheExecutableBit) {
  const std::string zip = make_zip({{"chromedriver-linux64/LICENSE.chromedriver", "license"},
                                    {"chromedriver-linux64/chromedriver", kBody},
                                    {"chromedriver-linux64/THIRD_PARTY_NOTICES.chromedriver", "notices"}});
  const auto path = detail::extract_driver(zip, "linux64", staging_);
  EXPECT_EQ(path, staging_ / "chromedriver");
  EXPECT_EQ(sys::read_file(path), kBody);
  if (!sys::is_windows()) {
    EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none);
  }
  EXPECT_EQ(everything(), (std::vector<std::string>{"cache", "cache/staging", "cache/staging/chromedriver"}));
}

TEST_F(Extract, WindowsArchiveGivesTheExe) {
  const std::string zip = make_zip({{"chromedriver-win64/chromedriver.exe", "MZ..."}});
  EXPECT_EQ(detail::extract_driver(zip, "win64", staging_), staging_ / "chromedriver.exe");
  // The Linux member of a Windows archive is not the driver.
  EXPECT_THROW(detail::extract_driver(make_zip({{"chromedriver-win64/chromedriver", "x"}}), "win64", staging_),
               ProvisionError);
}

TEST_F(Extract, RefusesHostileArchivesAndWritesNothing) {
  const std::string driver = "chromedriver-linux64/chromedriver";
  const std::string outside = (root_ / "outside").string();
  Member link{driver, "/bin/sh"};
  // In this mode the file type bits mark a symbolic link, and the member's data is the link's
  // target.
  link.unix_mode = 0120777;
  Member other_link{"chromedriver-linux64/lib", "/etc"};
  other_link.unix_mode = 0120777;
  struct Case {
    const char* what;
    std::vector<Member> members;
    const char* message;
  };
  // In several cases a good driver comes before the bad member, yet staging must stay empty, so
  // the whole archive is checked before anything is written.
  const Case cases[] = {
      {"dot-dot", {{driver, kBody}, {"../../outside", "x"}}, "unsafe member name"},
      {"dot-dot in the driver's place", {{"chromedriver-linux64/../chromedriver-linux64/chromedriver", kBody}},
       "unsafe member name"},
      {"absolute", {{driver, kBody}, {outside, "x"}}, "unsafe member name"},
      {"backslashes", {{driver, kBody}, {"..\\..\\outside", "x"}}, "unsafe member name"},
      {"driver is a link", {link}, "symbolic link"},
      {"another link", {{driver, kBody}, other_link}, "symbolic link"},
      {"no driver", {{"chromedriver-linux64/LICENSE.chromedriver", "x"}}, "has no chromedriver-linux64/chromedriver"},
      {"driver of another platform", {{"chromedriver-win64/chromedriver.exe", kBody}}, "has no"},
      {"driver twice", {{driver, kBody}, {driver, "evil"}}, "twice"},
      {"driver is a folder", {{driver + "/", ""}}, "has no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      detail::extract_driver(make_zip(c.members), "linux64", staging_);
      ADD_FAILURE() << "extracted";
    } catch (const ProvisionError& e) {
      EXPECT_EQ(e.kind(), ProvisionError::Kind::Archive);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(everything(), (std::vector<std::string>{"cache", "cache/staging"}));
  }
}

TEST_F(Extract, RefusesWhatIsNotAZip) {
  // An HTML page and a body that starts with a ZIP local header signature but holds junk: both are
  // Archive errors.
  for (const std::string& body : {std::string("<!DOCTYPE html><html>Sign in</html>"), std::string("PK\x03\x04", 4) + "junk"}) {
    try {
      detail::extract_driver(body, "linux64", staging_);
      ADD_FAILURE() << body;
    } catch (const ProvisionError& e) {
      EXPECT_EQ(e.kind(), ProvisionError::Kind::Archive) << e.what();
    }
  }
  EXPECT_EQ(everything(), (std::vector<std::string>{"cache", "cache/staging"}));
}

}  // namespace
}  // namespace quillomat::provision
