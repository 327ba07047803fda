/*
 * Turns jobs-file lines into Job values, and reads those lines from a file or from standard input.
 * JobLineParser::parse checks one JSON object per line and yields either a job or an error
 * prefixed with its line number. It remembers each key with a serialised form of its message, so a
 * later line that reuses a key for a different message is refused. JobsInput owns the stream when
 * it opened a file, returns lines one at a time with an overlong line reduced to a flag, and
 * reports stream failures only when check_read_error is called.
 */
#include "app/jobs_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "app/options.h"
#include "core/json_input.h"
#include "sys/error.h"
#include "sys/fs.h"
#include "webclient/group_chat.h"
#include "webclient/phases.h"

namespace quillomat {

namespace {

using json = nlohmann::json;

constexpr const char* kFields[] = {"phone", "group", "message", "file", "key"};

std::string at(int line) { return "line " + std::to_string(line) + ": "; }

// {"delivery_of": KEY} or {"delivery_of": [KEY, ...]}: the levels of keyed
// messages, a job of its own without other fields.
template <typename Refuse>
JobLine parse_delivery_of(const json& object, const Refuse& refuse, JobLine& out) {
  // The object contains delivery_of, so any size above one means another field is present.
  if (object.size() != 1) return refuse("a delivery_of job has no other fields");
  const json& given = object.at("delivery_of");
  // A single key is wrapped in an array, so {"delivery_of":"a"} and {"delivery_of":["a"]} give the
  // same job.
  const json keys = given.is_string() ? json::array({given}) : given;
  if (!keys.is_array() || keys.empty()) return refuse("field delivery_of must be a key or a non-empty array of keys");
  JobFields fields;
  for (const json& key : keys) {
    if (!key.is_string() || key.get_ref<const std::string&>().empty()) {
      return refuse("field delivery_of: each key must be a non-empty text");
    }
    if (auto problem = idempotency_key_problem(key.get<std::string>())) return refuse("field delivery_of: " + *problem);
    fields.delivery_of.push_back(key.get<std::string>());
  }
  Job job = job_from(std::move(fields));
  out.job = std::move(job);
  return out;
}

}  // namespace

JobLine JobLineParser::parse(std::string_view text, int line) {
  JobLine out;
  out.line = line;
  // Each refusal clears any job and sets a non-empty error, so the returned line holds a job or an
  // error, never both; out.key may still be set.
  const auto refuse = [&](const std::string& why) {
    out.job.reset();
    out.error = at(line) + why;
    return out;
  };
  json object;
  try {
    object = core::parse_json_input(text);
  } catch (const core::JsonInputError& e) {
    return refuse(e.what());  // not JSON, or nested deeper than any job
  }
  if (!object.is_object()) return refuse("a job is one JSON object, with phone, message, file and key");
  // Checked before the field loop, since delivery_of is not in kFields and its keys follow rules
  // of their own.
  if (object.contains("delivery_of")) return parse_delivery_of(object, refuse, out);
  // The key first: a result names it wherever the line gives one.
  if (const auto key = object.find("key"); key != object.end() && key->is_string()) out.key = key->get<std::string>();
  // Each field must be known and must be a text before any field is used, so text_of below never
  // meets a value of another type.
  for (const auto& [name, value] : object.items()) {
    bool known = false;
    for (const char* field : kFields) known = known || name == field;
    if (!known) return refuse("field \"" + name + "\" is no job field; the fields are phone (or group), message, file and key");
    if (!value.is_string()) return refuse("field " + name + " must be a text");
  }
  const auto text_of = [&](const char* field) { return object.value(field, std::string()); };
  // A key that is present but empty is refused like an absent one.
  if (!object.contains("key") || out.key.empty()) return refuse("field key is missing; every job needs its own key");
  if (auto problem = idempotency_key_problem(out.key)) return refuse("field key: " + *problem);
  if (object.contains("phone") && object.contains("group")) return refuse("field group: not allowed with field phone");
  if (!object.contains("phone") && !object.contains("group")) return refuse("field phone is missing");
  JobFields fields;
  fields.key = out.key;
  if (object.contains("group")) {
    // Group names are normalised and phones reduced to their digits before they are checked, so a
    // phone made only of punctuation has no digits.
    fields.group = webclient::normalised_name(text_of("group"));
    if (fields.group.empty()) return refuse("field group has no name");
  } else {
    fields.phone = webclient::phone_digits(text_of("phone"));
    if (fields.phone.empty()) return refuse("field phone has no digits");
  }
  // JSON has its own escapes: the text is taken as it stands.
  fields.text = text_of("message");
  fields.file = text_of("file");
  if (object.contains("file") && fields.file.empty()) return refuse("field file is empty");
  Job job = job_from(std::move(fields));
  // What the key stands for in this input; the journal judges keys of
  // earlier runs.
  const std::string message = json::array({job.phone, job.text, job.file, job.group}).dump();
  // emplace keeps the message of the first line; fresh is false when the key was already seen.
  const auto [seen, fresh] = messages_.emplace(job.key, message);
  if (!fresh && seen->second != message) {
    return refuse("field key: \"" + job.key + "\" was given on an earlier line for another message");
  }
  out.job = std::move(job);
  return out;
}

JobsInput::JobsInput(std::unique_ptr<std::istream> owned, std::istream& in, std::string path)
    : owned_(std::move(owned)), in_(in), path_(std::move(path)) {}

JobsInput::~JobsInput() = default;

std::unique_ptr<JobsInput> JobsInput::open(const std::string& path) {
  // Standard input is not owned: owned_ is null and in_ refers to std::cin.
  if (path == "-") return std::unique_ptr<JobsInput>(new JobsInput(nullptr, std::cin, "standard input"));
  const auto p = sys::u8path(path);
  std::error_code ec;
  // Directories are refused before opening, with a message that names the cause.
  if (std::filesystem::is_directory(p, ec)) throw sys::SysError("cannot read " + path + ": it is a directory");
  auto file = std::make_unique<std::ifstream>(p, std::ios::binary);
  if (!*file) throw sys::SysError("cannot open " + path + ": " + std::strerror(errno));
  // Taken before the pointer is moved into owned_; the stream object itself stays at the same
  // address, so in_ stays valid as long as owned_ holds it.
  std::istream& in = *file;
  return std::unique_ptr<JobsInput>(new JobsInput(std::move(file), in, path));
}

std::optional<std::string> JobsInput::next_line(bool& overlong) {
  overlong = false;
  std::string line;
  bool any = false;
  // Reads byte by byte, so a line never holds more than kMaxJobLineBytes plus one byte.
  for (int c = in_.get(); c != std::char_traits<char>::eof(); c = in_.get()) {
    any = true;
    if (c == '\n') {
      // A CRLF ending loses its CR, so Windows files parse like Unix ones; a CR anywhere else in
      // the line stays.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Once a line is overlong, its remaining bytes are read and dropped, and the line comes back
    // empty with the flag set.
    if (overlong) continue;
    line.push_back(static_cast<char>(c));
    if (line.size() > kMaxJobLineBytes) {
      overlong = true;
      line.clear();
      line.shrink_to_fit();
    }
  }
  // A last line without a newline is still returned; only an input already at its end gives
  // nullopt.
  if (!any) return std::nullopt;
  return line;
}

void JobsInput::check_read_error() const {
  // Only bad() counts: reaching the end sets eof and fail, which is normal here.
  if (in_.bad()) throw sys::SysError("reading " + path_ + " failed");
}

}  // namespace quillomat
