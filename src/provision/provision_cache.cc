/*
 * Keeps downloaded drivers in a folder per platform and Chrome build, and decides whether an
 * existing folder is whole. CacheEntry derives every path from root, platform and build key.
 * check_entry reads the manifest and rehashes the driver, and set_aside renames a damaged folder
 * out of the way. Staging builds a new entry in a separate folder; publish writes the manifest and
 * renames the folder into place, and the destructor discards a folder that was never published.
 */
#include <random>
#include <system_error>

#include "provision/provision_parts.h"
#include "core/json_input.h"
#include "sys/fs.h"
#include "sys/url_mask.h"

namespace quillomat::provision::detail {
namespace {

using Kind = ProvisionError::Kind;
namespace fs = std::filesystem;

// Gives twelve lowercase hex digits from three 16-bit draws; for example, a draw of 0x1a2b adds
// "1a2b". The suffix keeps generated folder names from colliding.
std::string random_suffix() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned> dist(0, 0xffff);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 3; ++i) {
    unsigned v = dist(rd);
    for (int shift = 12; shift >= 0; shift -= 4) s.push_back(hex[(v >> shift) & 0xf]);
  }
  return s;
}

ProvisionError cache_error(const std::string& what, const std::string& cause) {
  return ProvisionError(Kind::Cache, what + ": " + cause + "; check the cache directory (" + kDriverCacheDirSetting +
                                         ") or remove the entry by hand");
}

EntryState corrupt(std::string why) {
  EntryState s;
  s.kind = EntryState::Kind::Corrupt;
  s.problem = std::move(why);
  return s;
}

}  // namespace

// For root /c, platform linux64 and key 156.0.8078, the entry is
// /c/chromedriver/linux64/156.0.8078 and its driver is .../156.0.8078/chromedriver. The lock is
// /c/chromedriver/linux64/156.0.8078.lock, beside the folder rather than inside it, so renaming
// the folder away leaves the lock in place.
fs::path CacheEntry::platform_dir() const { return root / "chromedriver" / platform; }
fs::path CacheEntry::dir() const { return platform_dir() / build_key; }
fs::path CacheEntry::driver() const { return dir() / driver_file_name(platform); }
fs::path CacheEntry::manifest() const { return dir() / "manifest.json"; }
fs::path CacheEntry::lock_file() const { return platform_dir() / (build_key + ".lock"); }

EntryState check_entry(const CacheEntry& entry) {
  std::error_code ec;
  const auto dir_status = fs::symlink_status(entry.dir(), ec);
  // not_found is tested before ec, so a missing folder is Absent (the default EntryState) rather
  // than an error. Because symlink_status does not follow links, a symlinked folder counts as
  // corrupt.
  if (dir_status.type() == fs::file_type::not_found) return {};
  if (ec) return corrupt(ec.message());
  if (dir_status.type() != fs::file_type::directory) return corrupt("the entry is not a folder");

  Manifest m;
  try {
    auto doc = core::parse_json_input(sys::read_file(entry.manifest()));
    // version and sha256 are required (at throws, which is caught below). url and platform default
    // to empty, so a manifest without a platform fails the comparison that follows.
    m.version = doc.at("version").get<std::string>();
    m.sha256 = doc.at("sha256").get<std::string>();
    m.url = doc.value("url", "");
    m.platform = doc.value("platform", "");
  } catch (const std::exception& e) {
    return corrupt(std::string("its manifest is unreadable: ") + e.what());
  }
  if (m.platform != entry.platform) return corrupt("its manifest names the platform \"" + m.platform + "\"");
  if (!parse_version(m.version)) return corrupt("its manifest names the version \"" + m.version + "\"");

  const auto driver_status = fs::symlink_status(entry.driver(), ec);
  // The driver must itself be a regular file; a symbolic link in its place counts as missing.
  if (ec || driver_status.type() != fs::file_type::regular) return corrupt("the driver file is missing");
  std::string content;
  try {
    content = sys::read_file(entry.driver());
  } catch (const sys::SysError& e) {
    return corrupt(e.what());
  }
  // The whole file is rehashed on every check, so a truncated or altered driver is caught even
  // when the manifest reads fine.
  if (sha256_hex(content) != m.sha256) return corrupt("the driver's SHA-256 differs from the manifest's");
  EntryState s;
  s.kind = EntryState::Kind::Valid;
  s.manifest = std::move(m);
  return s;
}

fs::path set_aside(const CacheEntry& entry) {
  // The target is in the same parent folder, so the rename stays on one file system. The random
  // suffix lets several damaged copies of one build sit side by side.
  const fs::path target = entry.platform_dir() / (entry.build_key + ".corrupt-" + random_suffix());
  std::error_code ec;
  fs::rename(entry.dir(), target, ec);
  if (ec) throw cache_error("cannot set aside the damaged cache entry " + sys::path_text(entry.dir()), ec.message());
  return target;
}

Staging::Staging(const fs::path& parent) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw cache_error("cannot create " + sys::path_text(parent), ec.message());
  // create_directory returns false without an error when the name already exists, so only that
  // case is retried; after eight collisions in a row the constructor gives up.
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path candidate = parent / (".staging-" + random_suffix());
    if (fs::create_directory(candidate, ec)) {
      dir_ = std::move(candidate);
      return;
    }
    if (ec) throw cache_error("cannot create a staging folder in " + sys::path_text(parent), ec.message());
  }
  throw cache_error("cannot create a staging folder in " + sys::path_text(parent), "every name tried is taken");
}

Staging::~Staging() {
  // Errors are ignored because a destructor must not throw.
  if (published_ || dir_.empty()) return;
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void Staging::publish(const CacheEntry& entry, const Manifest& m) {
  // A private mirror's credentials stay out of the cache, which others may read.
  const nlohmann::json doc = {{"version", m.version},
                              {"sha256", m.sha256},
                              {"url", sys::mask_url_credentials(m.url)},
                              {"platform", m.platform}};
  try {
    // The manifest goes inside the staging folder first, so it moves with the driver in the single
    // rename below.
    sys::write_file_atomic(dir_ / "manifest.json", doc.dump(2) + "\n");
  } catch (const sys::SysError& e) {
    throw cache_error("cannot write the cache manifest", e.what());
  }
  // The rename makes the entry appear whole or not at all.
  std::error_code ec;
  fs::rename(dir_, entry.dir(), ec);
  // On failure, published_ stays false, so the destructor removes the staging folder and the new
  // driver with it.
  if (ec) throw cache_error("cannot move the new ChromeDriver into " + sys::path_text(entry.dir()), ec.message());
  published_ = true;
}

}  // namespace quillomat::provision::detail
