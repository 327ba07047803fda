#pragma once
// JSON from outside the tool (a jobs line, a locator file, a record in the
// storage directory, a driver's answer): parsed with a bound on nesting,
// since the code that walks a value recurses, and read field by field with
// the type and range each field must have.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sys/error.h"

namespace quillomat::core {

// Deep enough for every document the tool reads or writes.
inline constexpr int kMaxJsonDepth = 32;

// Not JSON, nested too deep, or a field of the wrong type or range; the
// message says what and where, the caller adds whose.
class JsonInputError : public Error {
 public:
  using Error::Error;
};

// Throws JsonInputError for text that is not one JSON value or nests
// deeper than `max_depth`.
nlohmann::json parse_json_input(std::string_view text, int max_depth = kMaxJsonDepth);

// A field that must be a whole number within [min, max]; floats, texts
// and booleans are refused, not converted.
std::int64_t json_integer(const nlohmann::json& object, std::string_view field, std::int64_t min, std::int64_t max);

// A number a page script answered (JavaScript has only doubles) as a whole
// number within [min, max]; nothing for anything else, a fraction included.
std::optional<std::int64_t> json_whole_number(const nlohmann::json& value, std::int64_t min, std::int64_t max);

}  // namespace quillomat::core
