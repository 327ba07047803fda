/*
 * Checks each send against the session's pace limits, kept in an on-disk log whose chats are
 * stored as a secret digest of the storage directory. from builds a gate only when QUILLOMAT_PACE
 * is set. admit reloads the log, sleeps while the total wait stays within the allowed wait, then
 * records the send and saves the log, or returns a Paced ending. sent, called after a successful
 * admit, saves the moment the send went out; admitted_ms_ links the two calls.
 */
#include "app/pace_gate.h"

#include <chrono>
#include <random>

#include "core/output.h"
#include "core/storage_secret.h"
#include "sys/fs.h"
#include "sys/signals.h"

namespace quillomat {

namespace {

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t drawn_spread(std::int64_t spread_ms) {
  if (spread_ms <= 0) return 0;
  // Seeded once per process and shared by every call.
  static std::mt19937_64 random{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(0, spread_ms)(random);
}

}  // namespace

PaceGate::PaceGate(PaceLimits limits, std::int64_t wait_s, std::filesystem::path file, PaceLog::Digest digest)
    : limits_(limits), wait_ms_(wait_s * 1000), file_(std::move(file)), digest_(std::move(digest)) {}

std::optional<status::Ending> PaceGate::admit(const std::string& chat, status::Run& st) {
  std::int64_t waited = 0;
  const std::string key = digest_(chat);
  // A refused admission leaves -1, so a later sent() does nothing.
  admitted_ms_ = -1;
  for (;;) {
    PaceLog log = PaceLog::load(file_, digest_);
    const std::int64_t now = now_ms();
    // The log is reloaded on each pass, so the delay always reflects the file as it stands after
    // any sleep.
    const std::int64_t delay = pace_delay(limits_, log, now, !log.wrote_to(key));
    if (delay == 0) {
      // Counted now, so that a send that fails on the way still counts.
      pace_record(limits_, log, now, key, drawn_spread(limits_.spread_ms));
      log.save(file_, now);
      log_ = std::move(log);
      admitted_ms_ = now;
      if (waited > 0) st.emit(status::Event::Pace, {{"waited_ms", waited}});
      return std::nullopt;
    }
    // waited adds up the sleeps already taken, so the cap covers the whole admission and not one
    // sleep.
    if (waited + delay > wait_ms_) {
      // Rounded up to whole seconds: a delay of 1500 ms gives 2.
      const std::int64_t retry_after = (delay + 999) / 1000;
      const std::string error = "the pace limits (QUILLOMAT_PACE) allow the next send in " +
                                std::to_string(retry_after) + " s";
      progress().line("Error: " + error + "; nothing was sent.");
      status::Ending paced{status::Outcome::Paced, error};
      paced.fields["retry_after"] = retry_after;
      return paced;
    }
    progress().flushed("Pacing: waiting " + std::to_string((delay + 999) / 1000) + " s before the send...");
    sys::sleep_interruptible(std::chrono::milliseconds(delay));
    sys::throw_if_interrupted();
    waited += delay;
  }
}

void PaceGate::sent() {
  if (admitted_ms_ < 0) return;
  const std::int64_t now = now_ms();
  pace_sent(log_, admitted_ms_, now);
  admitted_ms_ = -1;
  try {
    log_.save(file_, now);
  } catch (const std::exception&) {
    // The admission's moment stays counted; the message is out, and a
    // record that cannot be written must not turn it into a failure.
  }
}

std::unique_ptr<PaceGate> PaceGate::from(const SettingValues& settings, const std::string& storage_dir,
                                         const std::string& user_id) {
  const auto pace = settings.value(Setting::Pace);
  if (!pace || pace->empty()) return nullptr;
  const PaceLimits limits = parse_pace("QUILLOMAT_PACE", *pace);
  const auto wait = settings.value(Setting::PaceWait);
  const std::int64_t wait_s = wait ? parse_pace_wait("QUILLOMAT_PACE_WAIT", *wait) : 0;
  const auto secret = std::make_shared<core::StorageSecret>(core::StorageSecret::of_storage(sys::u8path(storage_dir)));
  PaceLog::Digest digest = [secret](std::string_view chat) { return secret->digest(chat); };
  auto gate = std::make_unique<PaceGate>(limits, wait_s, PaceLog::path_for(storage_dir, user_id), digest);
  // The result is discarded; the load only makes a bad log throw before any browser starts.
  PaceLog::load(gate->file_, digest);
  return gate;
}

}  // namespace quillomat
