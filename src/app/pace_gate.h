#pragma once
// The session's pace limits at the moment of a send: under the session
// lock, so that runs of the same session at once check and count in turn.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/pacing.h"
#include "core/setting_registry.h"
#include "core/status.h"

namespace quillomat {

class PaceGate {
 public:
  PaceGate(PaceLimits limits, std::int64_t wait_s, std::filesystem::path file, PaceLog::Digest digest);

  // Nothing: the send to `chat` may go now, and is counted from now on
  // (a send that then fails still counts: the limits err on the side of
  // the account). Otherwise, when keeping the limits would take longer
  // than the wait allowed, the ending `paced` with `retry_after` seconds.
  // A wait that fits is taken, with a `pace` event.
  std::optional<status::Ending> admit(const std::string& chat, status::Run& st);
  // The send admitted last has gone out (its Enter, its send click): the
  // next gap counts from now, whatever the send's paste and preview took.
  void sent();

  // Nothing when QUILLOMAT_PACE is unset; throws a malformed value's
  // SettingError, and PaceLogError for a pace log that cannot be trusted
  // (read here once, so that it refuses before any browser starts).
  static std::unique_ptr<PaceGate> from(const SettingValues& settings, const std::string& storage_dir,
                                        const std::string& user_id);

 private:
  PaceLimits limits_;
  std::int64_t wait_ms_;
  std::filesystem::path file_;
  PaceLog::Digest digest_;
  // The log as the last admission left it, and that send's moment; the
  // session lock keeps every other run out until this one ends.
  PaceLog log_;
  std::int64_t admitted_ms_ = -1;
};

}  // namespace quillomat
