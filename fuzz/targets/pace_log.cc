// PaceLog::parse on the input as a pace log: either a log whose every
// value lies within its bounds, or a PaceLogError; never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/pacing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  using quillomat::PaceLog;
  const PaceLog::Digest digest = [](std::string_view chat) { return std::string(64, 'a' + chat.size() % 6); };
  try {
    const PaceLog log = PaceLog::parse(in, "the pace log", digest);
    for (const auto& s : log.sends) {
      if (s.at_ms < 0 || s.spread_ms < 0 || s.spread_ms > 86400000) __builtin_trap();
    }
    const quillomat::PaceLimits limits = quillomat::parse_pace("QUILLOMAT_PACE", "gap=1h,spread=1h,hour=2,day=3,new_day=1");
    const std::int64_t delay = quillomat::pace_delay(limits, log, 1800000000000, true);
    if (delay < 0 || delay > 86400000) __builtin_trap();
  } catch (const quillomat::PaceLogError&) {
  }
  return 0;
}
