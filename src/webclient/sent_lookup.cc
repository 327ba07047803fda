#include "webclient/sent_lookup.h"

namespace quillomat::webclient {

SentLookup judge_lookup(const Job& job, const webdriver::json& found) {
  if (!found.is_object()) return SentLookup::CannotTell;
  if (found.value("found", false)) return SentLookup::Found;
  if (found.value("unknown_shape", false)) return SentLookup::CannotTell;
  // A file without a caption may be one of the messages that show no text.
  if (job.kind == Job::Kind::SendFile && job.text.empty() && found.value("textless", 0) > 0) return SentLookup::CannotTell;
  return SentLookup::NotFound;
}

}  // namespace quillomat::webclient
