/*
 * Checks how one jobs-file line becomes a job or a refusal, and how a jobs input is cut into
 * lines. JobLineParser::parse takes a line and its number. It returns a JobLine holding that
 * number, the key it read, and either a job or an error text. One parser serves every case in
 * order, so keys of earlier cases count against later ones. JobsInput::open reads a file, and
 * next_line hands its lines out one at a time, with a flag for a line over kMaxJobLineBytes.
 */
#include "app/jobs_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sys/error.h"
#include "sys/fs.h"

namespace quillomat {
namespace {

using Kind = Job::Kind;

// Each line is judged alone: a bad line names its number and field, and
// says nothing of the lines around it.
TEST(JobsFile, LinesToJobsOrTheirErrors) {
  // One line to parse. kind is the job's kind if it is accepted, and error_part is a piece its
  // error must contain if it is refused. key is the key the result must carry either way, and
  // stays empty where none is expected.
  struct Case {
    const char* line;
    std::optional<Kind> kind;  // none: refused
    std::string error_part;    // for a refused line: what its error names
    std::string key = {};
  };
  // 200,000 deep, under the line cap: once a crash in a recursive copy.
  const std::string deep = "{\"delivery_of\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
  // The same depth inside the key's value: the line is refused for its nesting, and the expected
  // key is empty.
  const std::string deep_key = "{\"phone\": \"1\", \"key\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
  const std::vector<Case> cases = {
      {R"({"phone": "9876543210", "message": "Hi\nthere", "key": "a"})", Kind::SendText, "", "a"},
      {R"({"phone": "+44 7700 900123", "file": "r.pdf", "message": "cap", "key": "b"})", Kind::SendFile, "", "b"},
      {R"({"phone": "447700900123", "file": "r.pdf", "key": "c"})", Kind::SendFile, "", "c"},
      {R"({"phone": "447700900123", "key": "d"})", Kind::CheckNumber, "", "d"},
      {R"(not json)", std::nullopt, "line 5: not JSON"},
      {R"(["phone"])", std::nullopt, "line 6: a job is one JSON object"},
      {R"({"phone": "1", "message": "x", "key": "k7", "when": "now"})", std::nullopt, "field \"when\" is no job field",
       "k7"},
      {R"({"phone": "447700900123", "message": "x"})", std::nullopt, "field key is missing"},
      {R"({"phone": "447700900123", "message": "x", "key": ""})", std::nullopt, "field key is missing"},
      {R"({"phone": "447700900123", "message": "x", "key": "a\tb"})", std::nullopt, "control characters",
       "a\tb"},
      {R"({"phone": 447700900123, "key": "k11"})", std::nullopt, "field phone must be a text", "k11"},
      {R"({"message": "x", "key": "k12"})", std::nullopt, "field phone is missing", "k12"},
      {R"({"phone": "none", "message": "x", "key": "k13"})", std::nullopt, "field phone has no digits", "k13"},
      {R"({"phone": "447700900123", "file": "", "key": "k14"})", std::nullopt, "field file is empty", "k14"},
      {R"({"group": " Family ", "message": "x", "key": "g1"})", Kind::SendText, "", "g1"},
      {R"({"group": "Family", "phone": "9876543210", "message": "x", "key": "g2"})", std::nullopt,
       "field group: not allowed with field phone", "g2"},
      {R"({"group": "\u200e ", "message": "x", "key": "g3"})", std::nullopt, "field group has no name", "g3"},
      // A group named as the number is another chat: the key of one is not the other's.
      {R"({"group": "9876543210", "message": "Hi\nthere", "key": "a"})", std::nullopt, "given on an earlier line",
       "a"},
      // The same key for another message of this input; the same message
      // again is left to the journal, which answers it as sent.
      {R"({"phone": "9876543210", "message": "other", "key": "a"})", std::nullopt, "given on an earlier line", "a"},
      {R"({"phone": "9876543210", "message": "Hi\nthere", "key": "a"})", Kind::SendText, "", "a"},
      // The levels of keyed messages: keys only.
      {R"({"delivery_of": "a"})", Kind::DeliveryOf, ""},
      {R"({"delivery_of": ["a", "never-sent"]})", Kind::DeliveryOf, ""},
      {R"({"delivery_of": []})", std::nullopt, "a key or a non-empty array of keys"},
      {R"({"delivery_of": "a", "phone": "9876543210"})", std::nullopt, "a delivery_of job has no other fields"},
      {R"({"delivery_of": ["a", 3]})", std::nullopt, "each key must be a non-empty text"},
      {R"({"delivery_of": ["a\u0007"]})", std::nullopt, "field delivery_of: a key must not contain control"},
      {deep.c_str(), std::nullopt, "nested deeper than 32 levels"},
      {deep_key.c_str(), std::nullopt, "nested deeper than 32 levels"},
  };
  // One parser for all cases, since it remembers the keys of lines already parsed.
  JobLineParser parser;
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    SCOPED_TRACE(c.line);
    const JobLine got = parser.parse(c.line, n);
    EXPECT_EQ(got.line, n);
    EXPECT_EQ(got.key, c.key);
    if (c.kind) {
      ASSERT_TRUE(got.job) << got.error;
      EXPECT_EQ(got.job->kind, *c.kind);
      EXPECT_EQ(got.job->key, c.key);
    } else {
      EXPECT_FALSE(got.job);
      // A refusal must name its line as "line N: " and contain the expected part; find only needs
      // each somewhere in the text.
      EXPECT_NE(got.error.find("line " + std::to_string(n) + ": "), std::string::npos) << got.error;
      EXPECT_NE(got.error.find(c.error_part), std::string::npos) << got.error;
    }
  }
  // A fresh parser, so key "a" is new again. Ten digits come out with "91" in front, 9876543210
  // becoming 919876543210, and the JSON escape \n becomes a real line feed.
  const JobLine text = JobLineParser().parse(R"({"phone": "9876543210", "message": "Hi\nthere", "key": "a"})", 1);
  ASSERT_TRUE(text.job);
  EXPECT_EQ(text.job->phone, "919876543210");
  EXPECT_EQ(text.job->text, "Hi\nthere");
  // The leading U+200F is dropped and the run of no-break space and blanks becomes one space. A
  // group line with no message or file is a CheckNumber job with no phone.
  const JobLine group = JobLineParser().parse(R"({"group": "\u200fTeam \u00a0 7", "key": "g"})", 1);
  ASSERT_TRUE(group.job);
  EXPECT_EQ(group.job->group, "Team 7");
  EXPECT_EQ(group.job->phone, "");
  EXPECT_EQ(group.job->kind, Kind::CheckNumber);
  const JobLine levels = JobLineParser().parse(R"({"delivery_of": ["a", "b"]})", 1);
  ASSERT_TRUE(levels.job);
  EXPECT_EQ(levels.job->keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(levels.job->phone.empty());
}

TEST(JobsFile, InputLines) {
  const auto dir = std::filesystem::temp_directory_path() / ("qm-jobs-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "jobs.jsonl";
  // Ten bytes over the line cap.
  std::string overlong(kMaxJobLineBytes + 10, 'x');
  // Holds a CRLF line, an empty line, an overlong line and a last line without a line feed. The
  // first loses its CR, the overlong one comes back empty with too_long set, and the last is still
  // returned.
  sys::write_file_atomic(path, "one\r\n\n" + overlong + "\nlast without end");
  auto in = JobsInput::open(sys::path_text(path));
  bool too_long = false;
  std::vector<std::string> lines;
  std::vector<bool> flags;
  // next_line sets too_long for each line it returns and gives no value at the end of input.
  while (auto line = in->next_line(too_long)) {
    lines.push_back(*line);
    flags.push_back(too_long);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "", "last without end"}));
  EXPECT_EQ(flags, (std::vector<bool>{false, false, true, false}));
  in.reset();  // Windows removes no file that is open
  // Both a missing file and a folder fail to open with SysError.
  EXPECT_THROW(JobsInput::open(sys::path_text(dir / "missing.jsonl")), sys::SysError);
  EXPECT_THROW(JobsInput::open(sys::path_text(dir)), sys::SysError);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillomat
