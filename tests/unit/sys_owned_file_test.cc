// Reading files that a stranger may have put in the tool's place.

#include "sys/owned_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using quillomat::sys::FileRefused;
using quillomat::sys::OwnedFileRules;
using quillomat::sys::read_owned_file;

namespace {

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("qm_owned_" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); fs::permissions(path, fs::perms(0700)); }
  ~TempDir() { std::error_code ec; fs::remove_all(path, ec); }
};

// Sets the mode after writing so the umask cannot change it: with a umask of 022, a file meant to
// be 0620 would otherwise lose its group-write bit and the group-writable case would test nothing.
void write(const fs::path& p, const std::string& text, unsigned mode = 0600) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, fs::perms(mode));
}

// An absent file is not a refusal: it gives std::nullopt rather than throwing FileRefused, while a
// readable regular file gives its whole text.
TEST(OwnedFile, ReadsARegularFileAndReportsAMissingOne) {
  TempDir dir;
  write(dir.path / "f", "content");
  EXPECT_EQ(read_owned_file(dir.path / "f", {}), "content");
  EXPECT_EQ(read_owned_file(dir.path / "absent", {}), std::nullopt);
}

// Each case is a file an attacker could leave in the storage folder; each
// must be refused quickly, naming the file and the rule.
TEST(OwnedFile, RefusesWhatIsNotAPlainPrivateFile) {
  TempDir dir;
  write(dir.path / "target", "x");
  // Each case has a label for failure messages, a builder that makes the item inside the temporary
  // folder and returns its path, the rules to read it with, and text the refusal message must
  // contain.
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> make;
    OwnedFileRules rules;
    const char* says;
  };
  const Case cases[] = {
      {"link to /dev/zero", [](const fs::path& d) { fs::create_symlink("/dev/zero", d / "l"); return d / "l"; },
       {}, "symbolic link"},
      {"link to a regular file", [](const fs::path& d) { fs::create_symlink(d / "target", d / "l2"); return d / "l2"; },
       {}, "symbolic link"},
      {"followed link to /dev/zero",
       [](const fs::path& d) { fs::create_symlink("/dev/zero", d / "l3"); return d / "l3"; },
       {.max_bytes = 1 << 20, .follow_link = true}, "a device"},
      {"FIFO with no writer", [](const fs::path& d) { ::mkfifo((d / "fifo").c_str(), 0600); return d / "fifo"; },
       {}, "a FIFO"},
      {"folder", [](const fs::path& d) { fs::create_directory(d / "sub"); return d / "sub"; }, {}, "a folder"},
      {"over the size", [](const fs::path& d) { write(d / "big", std::string(2000, 'a')); return d / "big"; },
       {.max_bytes = 1000}, "larger than 1000 bytes"},
      {"group-writable", [](const fs::path& d) { write(d / "gw", "x", 0620); return d / "gw"; },
       {.max_bytes = 1 << 20, .follow_link = false, .trusted_owner = true}, "written by its group (mode 0620)"},
      {"another user's",
       [](const fs::path& d) {
         // The file is created as the test's user with mode 0600, so only the change of owner
         // below can set off the refusal.
         write(d / "foreign", "x");
         // Giving a file to another user fails unless the test runs as root; the empty path tells
         // the loop to skip this case.
         if (::chown((d / "foreign").c_str(), 65534, 65534) != 0) return fs::path();
         return d / "foreign";
       },
       {.max_bytes = 1 << 20, .follow_link = false, .trusted_owner = true}, "belongs to user 65534"},
      {"world-writable", [](const fs::path& d) { write(d / "ww", "x", 0602); return d / "ww"; },
       {.max_bytes = 1 << 20, .follow_link = false, .trusted_owner = true}, "written by others"},
      {"in a world-writable folder",
       [](const fs::path& d) {
         // The test's own folder is 0700, so this inner folder, opened to everyone without the
         // sticky bit, is the only thing that can cause this refusal.
         fs::create_directory(d / "open");
         fs::permissions(d / "open", fs::perms(0777));
         write(d / "open" / "f", "x");
         return d / "open" / "f";
       },
       {.max_bytes = 1 << 20, .follow_link = false, .trusted_owner = true}, "without the sticky bit"},
  };
  // All cases share one folder and use distinct names (l, l2, l3 and so on), because creating a
  // link or a folder over an existing name would fail.
  for (const Case& c : cases) {
    const fs::path p = c.make(dir.path);
    if (p.empty()) continue;  // only root can give a file away
    // Opening a FIFO with no writer blocks, and /dev/zero never ends, so a refusal that came only
    // after opening or reading would hang rather than finish within 5 seconds.
    const auto start = std::chrono::steady_clock::now();
    try {
      read_owned_file(p, c.rules);
      // Reached only when no exception was thrown, meaning the item was read instead of refused.
      ADD_FAILURE() << c.what << ": read";
    } catch (const FileRefused& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.what << ": " << e.what();
      // Only the last path component is required, so the message may give the name either alone or
      // inside a full path.
      EXPECT_NE(std::string(e.what()).find(p.filename().string()), std::string::npos) << c.what << ": " << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
  }
}

// Mode 01777 sets the sticky bit on a folder writable by all; with that bit, the same layout
// refused above is accepted, and max_bytes 10 still leaves room for the two bytes.
TEST(OwnedFile, ASharedStickyFolderIsTrusted) {
  TempDir dir;
  fs::create_directory(dir.path / "tmp");
  fs::permissions(dir.path / "tmp", fs::perms(01777));
  write(dir.path / "tmp" / "f", "ok");
  EXPECT_EQ(read_owned_file(dir.path / "tmp" / "f", {.max_bytes = 10, .follow_link = false, .trusted_owner = true}),
            "ok");
}

}  // namespace
