/*
 * Turns a downloaded ChromeDriver zip into an installed executable, then checks that it runs.
 * extract_driver vets every member of the archive through ZipReader and zip_name_is_safe, and only
 * then writes the single driver entry into the given folder. verify_driver runs that file and
 * compares its first output line with the expected version. Every failure surfaces as a
 * ProvisionError whose text says what failed and what the user can do.
 */
#include <system_error>

#include "provision/provision_parts.h"
#include "provision/zip_reader.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace quillomat::provision::detail {
namespace {

using Kind = ProvisionError::Kind;
using namespace std::chrono_literals;

// Builds the Archive error used for every refusal of the archive's structure or content.
ProvisionError refused(const std::string& why) {
  return ProvisionError(Kind::Archive, "the downloaded ChromeDriver archive was refused: " + why +
                                           "; nothing was installed; check the mirror, then retry");
}

}  // namespace

std::filesystem::path extract_driver(std::string_view zip, const std::string& platform,
                                     const std::filesystem::path& dir) {
  // The first four bytes must be the zip local-header signature, so a body that is not a zip is
  // refused before parsing, with its first 15 bytes quoted.
  if (zip.substr(0, 4) != std::string_view("PK\x03\x04", 4))
    throw refused("it is not a zip archive (it begins \"" + std::string(zip.substr(0, 15)) + "\")");
  try {
    ZipReader reader(zip);
    const std::string wanted = driver_entry_name(platform);
    const ZipEntry* driver = nullptr;
    // A single hostile name marks the whole archive as tampered with, even
    // though only the driver entry would be written.
    for (const auto& e : reader.entries()) {
      if (!zip_name_is_safe(e.name)) throw refused("it holds the unsafe member name \"" + e.name + "\"");
      if (e.is_symlink()) throw refused("it holds the symbolic link \"" + e.name + "\"");
      if (e.name == wanted) {
        // A second member with the driver's exact name is refused rather than choosing one of the
        // two.
        if (driver) throw refused("it holds " + wanted + " twice");
        driver = &e;
      }
    }
    if (!driver) throw refused("it has no " + wanted);
    if (driver->is_directory()) throw refused(wanted + " is a folder");
    // The entry is inflated under the 128 MiB cap (kMaxEntryBytes), and the reader also checks its
    // CRC-32 against the archive.
    const std::string content = reader.read(*driver, kMaxEntryBytes);

    // The file takes the platform's driver name, not its path inside the archive, so the archive's
    // folder layout never reaches the disk.
    const std::filesystem::path target = dir / driver_file_name(platform);
    sys::write_file_atomic(target, content);
    std::error_code ec;
    // Sets mode 0755: the owner may read, write and run the file, and everyone else may read and
    // run it. A failure here is reported as a cache problem, not an archive one.
    std::filesystem::permissions(target,
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec,
                                 ec);
    if (ec) throw ProvisionError(Kind::Cache, "cannot make " + sys::path_text(target) + " executable: " + ec.message());
    return target;
  } catch (const ZipError& e) {
    // Structural zip faults become Archive refusals; write failures below become Cache errors that
    // name the cache-directory setting.
    throw refused(e.what());
  } catch (const sys::SysError& e) {
    throw ProvisionError(Kind::Cache, std::string("cannot write the ChromeDriver: ") + e.what() +
                                          "; check the cache directory (" + kDriverCacheDirSetting + ")");
  }
}

void verify_driver(const std::filesystem::path& driver, const Version& expected) {
  const std::string name = sys::path_text(driver);
  const std::string advice = "; it was not installed; check the mirror, or set CHROME_DRIVER_PATH";
  sys::CaptureResult r;
  try {
    // Ten seconds bounds a driver that hangs. A start failure is reported as a DriverCheck error.
    r = sys::run_capture({name, "--version"}, 10s);
  } catch (const sys::SysError& e) {
    throw ProvisionError(Kind::DriverCheck, std::string("the downloaded ChromeDriver does not start: ") + e.what() +
                                                advice);
  }
  std::string line = r.output.substr(0, r.output.find_first_of("\r\n"));
  if (line.size() > 120) line = line.substr(0, 120) + "...";
  const std::string want = "ChromeDriver " + expected.text();
  // The version must be followed by the line's end or by a space. For 156.0.8078.73, "ChromeDriver
  // 156.0.8078.73 (x)" passes, but "ChromeDriver 156.0.8078.730" fails because the next character
  // is a digit.
  const bool answers = line.rfind(want, 0) == 0 && (line.size() == want.size() || line[want.size()] == ' ');
  // A timeout, a nonzero exit or a wrong answer each refuse the driver, and the message quotes
  // what it did say.
  if (r.timed_out || r.exit_status != 0 || !answers)
    throw ProvisionError(Kind::DriverCheck, "the downloaded ChromeDriver answers \"" + line + "\"" +
                                                (r.timed_out ? " and hangs" : "") + " instead of \"" + want + "\"" +
                                                advice);
}

}  // namespace quillomat::provision::detail
