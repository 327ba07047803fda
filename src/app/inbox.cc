/*
 * Loads a session's inbox store and acknowledges a cursor against it; on a damaged store, the
 * outcome is recorded on the run status before the error is rethrown.
 */
#include "app/inbox.h"

#include <chrono>

#include "core/status.h"

namespace quillomat {

InboxStore load_inbox_store(status::Run& st, const std::string& storage_dir, const std::string& user_id) {
  try {
    return InboxStore::load(InboxStore::path_for(storage_dir, user_id));
  } catch (const InboxStoreError& e) {
    // Starting from nothing would hand every message over again.
    st.decide(status::Outcome::Failed, e.what(), status::Retry::Pointless);
    // Rethrown after deciding, so the caller stops while the run already carries its failed
    // outcome.
    throw;
  }
}

std::optional<std::string> acknowledge_inbox(status::Run& st, const Job& job, const std::string& storage_dir,
                                             const std::string& user_id) {
  st.begin_step("inbox");
  InboxStore store = load_inbox_store(st, storage_dir, user_id);
  int taken = 0;
  try {
    taken = store.acknowledge(job.cursor, std::chrono::system_clock::now());
  } catch (const UnknownCursorError& e) {
    // Returns before anything is decided, so the caller can report the text as a usage error.
    return std::string(e.what());
  }
  status::Ending checked{status::Outcome::Checked};
  checked.fields["cursor"] = job.cursor;
  checked.fields["counts"] = {{"taken", taken}};
  st.decide(checked);
  return std::nullopt;
}

int inbox_days(const SettingValues& settings) {
  const auto value = settings.value(Setting::InboxDays);
  // An unset setting is passed on as the empty text.
  return parse_inbox_days("QUILLOMAT_INBOX_DAYS", value.value_or(""));
}

}  // namespace quillomat
