// The send journal as a file in the storage folder: it loads or is refused
// with a JournalError, and what loads is written and loads again the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/send_journal.h"
#include "sys/fs.h"

namespace {

char dir_name[] = "/tmp/qm-fuzz-journal-XXXXXX";

void remove_dir() { std::filesystem::remove_all(dir_name); }

const std::filesystem::path& journal_path() {
  static const std::filesystem::path path = [] {
    if (!mkdtemp(dir_name)) std::abort();
    std::atexit(remove_dir);
    return std::filesystem::path(dir_name) / "whatsapp_send_journal.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quillomat::SendJournal;
  quillomat::sys::write_file_private(journal_path(), std::string(reinterpret_cast<const char*>(data), size));
  try {
    auto journal = SendJournal::load(journal_path());
    const std::size_t entries = journal.size();
    // Touching a key appends to the file or rewrites it, and it loads again
    // with that key pending and nothing added.
    journal.mark_pending("fuzz-key", journal.fingerprint("1", "text", ""), SendJournal::Clock::now());
    const auto again = SendJournal::load(journal_path());
    const auto* entry = again.find("fuzz-key");
    if (!entry || entry->state != quillomat::KeyState::Pending || again.size() > entries + 1) __builtin_trap();
  } catch (const quillomat::JournalError&) {
  }
  return 0;
}
