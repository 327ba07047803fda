// JSON from outside: nesting bounded, numbers checked, never a crash.

#include "core/json_input.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using quillomat::core::json_integer;
using quillomat::core::json_whole_number;
using quillomat::core::JsonInputError;
using quillomat::core::parse_json_input;

namespace {

TEST(JsonInput, BoundsNestingAndChecksWholeNumbers) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_THROW(parse_json_input(deep), JsonInputError);
  const std::string ok_depth = std::string(32, '[') + std::string(32, ']');
  EXPECT_NO_THROW(parse_json_input(ok_depth));
  EXPECT_THROW(parse_json_input(std::string(33, '[') + std::string(33, ']')), JsonInputError);
  EXPECT_THROW(parse_json_input("{\"a\":"), JsonInputError);
  EXPECT_THROW(parse_json_input("{\"a\": 1E800}"), JsonInputError);  // beyond a double

  const auto doc = parse_json_input(R"({"i": 5, "f": 1e300, "s": "5", "b": true, "neg": -9223372036854775808,
                                        "big": 18446744073709551615})");
  EXPECT_EQ(json_integer(doc, "i", 0, 10), 5);
  for (const char* bad : {"f", "s", "b", "big", "missing"})
    EXPECT_THROW(json_integer(doc, bad, 0, 10), JsonInputError) << bad;
  EXPECT_THROW(json_integer(doc, "neg", 0, INT64_MAX), JsonInputError);
  EXPECT_THROW(json_integer(doc, "i", 6, 10), JsonInputError);
}

// A page's answer: JavaScript numbers are doubles, so 3.0 is a count too,
// but a fraction, an infinity's stand-in or a count out of range is none
// (a cast of 1e300 to int is undefined).
TEST(JsonInput, PageNumbersAsWholeNumbers) {
  const auto doc = parse_json_input(R"([3, 3.0, 2.5, 1e300, -1, "3", null, 18446744073709551615, -9.3e18])");
  const std::optional<std::int64_t> want[] = {3, 3, std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  for (std::size_t i = 0; i < doc.size(); ++i) EXPECT_EQ(json_whole_number(doc[i], 0, INT32_MAX), want[i]) << doc[i];
  EXPECT_EQ(json_whole_number(doc[4], -5, 5), -1);
}

}  // namespace
