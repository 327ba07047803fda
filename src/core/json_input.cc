#include "core/json_input.h"

namespace quillomat::core {

nlohmann::json parse_json_input(std::string_view text, int max_depth) {
  using nlohmann::json;
  // The callback sees the depth of every opening bracket before the parser
  // goes inside, so a deep document ends here, not in a later recursion.
  const json::parser_callback_t bound = [max_depth](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= max_depth)
      throw JsonInputError("nested deeper than " + std::to_string(max_depth) + " levels");
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), bound);
  } catch (const json::exception& e) {
    // A number past a double's range (1e800) is out_of_range, not parse_error.
    throw JsonInputError(std::string("not JSON: ") + e.what());
  }
}

std::int64_t json_integer(const nlohmann::json& object, std::string_view field, std::int64_t min, std::int64_t max) {
  const std::string name(field);
  const auto it = object.find(name);
  if (it == object.end()) throw JsonInputError("\"" + name + "\" is missing");
  std::int64_t value = 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) throw JsonInputError("\"" + name + "\" is out of range");
    value = static_cast<std::int64_t>(u);
  } else if (it->is_number_integer()) {
    value = it->get<std::int64_t>();
  } else {
    throw JsonInputError("\"" + name + "\" is not a whole number");
  }
  if (value < min || value > max) throw JsonInputError("\"" + name + "\" is out of range");
  return value;
}

std::optional<std::int64_t> json_whole_number(const nlohmann::json& value, std::int64_t min, std::int64_t max) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max) || static_cast<std::int64_t>(u) < min) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if (i < min || i > max) return std::nullopt;
    return i;
  }
  if (!value.is_number_float()) return std::nullopt;
  const double d = value.get<double>();
  // Compared as doubles before the cast, which is undefined out of range.
  if (!(d >= static_cast<double>(min) && d <= static_cast<double>(max)) || d != static_cast<double>(static_cast<std::int64_t>(d)))
    return std::nullopt;
  return static_cast<std::int64_t>(d);
}

}  // namespace quillomat::core
