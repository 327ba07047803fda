#pragma once
// The runs that hand over what the chats received (--inbox, a jobs line
// {"inbox": true}) and that acknowledge it (--inbox-ack, {"inbox_ack": ...}).

#include <optional>
#include <string>

#include "core/inbox_store.h"
#include "core/job.h"
#include "core/setting_registry.h"
#include "core/status.h"

namespace quillomat {

// The session's inbox store. A damaged one decides the run (or job)
// `failed`, retry `pointless`, and throws InboxStoreError.
InboxStore load_inbox_store(status::Run& st, const std::string& storage_dir, const std::string& user_id);

// Marks `job.cursor`'s messages taken and decides `checked`, with the
// cursor and how many messages were taken; no browser is needed. A cursor
// the session never gave out returns the usage error's text (nothing is
// decided then).
std::optional<std::string> acknowledge_inbox(status::Run& st, const Job& job, const std::string& storage_dir,
                                             const std::string& user_id);

// QUILLOMAT_INBOX_DAYS.
int inbox_days(const SettingValues& settings);

}  // namespace quillomat
