/*
 * Parses the command line into Options the way argparse would. Every argument is first classified
 * as option, value or separator. The arguments are then acted on in order, with unknown ones
 * collected and reported last, and mode conflicts checked after them. The two tables, kActions and
 * kOptionStrings, drive parsing, ambiguity messages, the usage line and the help layout.
 * status_file_of runs the same classification on its own to find --status-file without a full
 * parse. invocation_of turns parsed Options into an Invocation, unescaping the message and
 * reducing phone numbers to digits.
 */
#include "app/options.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <utility>
#include <variant>

#include "core/session_identity.h"
#include "webclient/group_chat.h"
#include "webclient/phases.h"
#include "core/unicode.h"
#include "sys/env.h"

// The command line follows the rules of Python's argparse, which hosts of
// this tool were written against: abbreviations, "=" values, the treatment
// of arguments that begin with "-", and the order in which errors and help
// win are all argparse's.

namespace quillomat {
namespace {

// One value per option, shared by both spellings of help.
enum class Dest { Help, Phone, Message, File, Close, UserId, StatusFile, IdempotencyKey, CheckPage, Jobs, ShowLocators,
                  ShowSettings, LinkPhone, DeliveryOf, Group, Version };

// One per Dest; kActions holds an entry for every Dest, so action_of never returns null for the
// table's entries.
struct Action {
  Dest dest;
  bool takes_value;
  std::string_view name;     // as argparse names it in errors
  std::string_view metavar;  // empty for flags
  std::string_view help;
};

// Its order is the order of the usage line and the help text.
constexpr Action kActions[] = {
    {Dest::Help, false, "-h/--help", "", "show this help message and exit"},
    {Dest::Phone, true, "--phone", "PHONE", "The chat's phone number; without it the run initialises the session"},
    {Dest::Message, true, "--message", "MESSAGE", "Text to send (\\n: a line break); with --file, its caption"},
    {Dest::File, true, "--file", "FILE", "File to send"},
    {Dest::Close, false, "--close", "", "Close the background browser"},
    {Dest::UserId, true, "--user-id", "USER_ID", "User identifier to isolate sessions"},
    {Dest::StatusFile, true, "--status-file", "PATH", "Write the run's status events (JSON Lines) to PATH"},
    {Dest::IdempotencyKey, true, "--idempotency-key", "KEY", "Send this message at most once per session"},
    {Dest::CheckPage, false, "--check-page", "", "Check the web client's page against the locators; send nothing"},
    {Dest::Jobs, true, "--jobs", "PATH", "Do the jobs of PATH, one JSON object a line (- for standard input)"},
    {Dest::ShowLocators, false, "--show-locators", "", "Print the built-in locators as a locator file"},
    {Dest::ShowSettings, false, "--show-settings", "",
     "Show each setting's value and where it came from; send nothing"},
    {Dest::LinkPhone, true, "--link-phone", "NUMBER",
     "Link the session by a pairing code for the account's NUMBER instead of the QR code"},
    {Dest::DeliveryOf, true, "--delivery-of", "KEY",
     "Report the delivery level of KEY's message now (repeatable); send nothing"},
    {Dest::Group, true, "--group", "NAME", "The group's chat by its exact name, in place of --phone"},
    {Dest::Version, false, "--version", "", "show program's version number and exit"},
};

const Action* action_of(Dest dest) {
  for (const Action& a : kActions) {
    if (a.dest == dest) return &a;
  }
  return nullptr;
}

struct OptionString {
  std::string_view text;
  Dest dest;
  const Action* action() const { return action_of(dest); }
};

// In registration order, which is the order ambiguity errors list them in.
constexpr OptionString kOptionStrings[] = {
    {"-h", Dest::Help},
    {"--help", Dest::Help},
    {"--phone", Dest::Phone},
    {"--message", Dest::Message},
    {"--file", Dest::File},
    {"--close", Dest::Close},
    {"--user-id", Dest::UserId},
    {"--status-file", Dest::StatusFile},
    {"--idempotency-key", Dest::IdempotencyKey},
    {"--check-page", Dest::CheckPage},
    {"--jobs", Dest::Jobs},
    {"--show-locators", Dest::ShowLocators},
    {"--show-settings", Dest::ShowSettings},
    {"--link-phone", Dest::LinkPhone},
    {"--delivery-of", Dest::DeliveryOf},
    {"--group", Dest::Group},
    {"--version", Dest::Version},
};

// Exact match only; abbreviations are resolved in classify.
const Action* lookup(std::string_view s) {
  for (const auto& o : kOptionStrings) {
    if (o.text == s) return o.action();
  }
  return nullptr;
}

// An argument that names an option. `action` is null for an option that the
// parser does not know.
struct OptionUse {
  const Action* action = nullptr;
  std::string option_string;
  // A value glued on with "=" or, for a short option, directly after it.
  std::optional<std::string> explicit_arg;
};

struct Positional {};
struct Ambiguous {
  std::string message;
};
using Classified = std::variant<Positional, OptionUse, Ambiguous>;

// argparse's ^-\d+$|^-\d*\.\d+$, where \d is any Unicode decimal digit and
// $ also matches before a final line feed.
bool looks_like_negative_number(std::string_view arg) {
  const std::u32string cps = unicode::decode_utf8_lossy(arg);
  // Invalid UTF-8 does not survive the lossy round trip, so it is never read as a number.
  if (unicode::encode_utf8(cps) != arg) return false;  // not text at all
  std::u32string_view s(cps);
  if (!s.empty() && s.back() == U'\n') s.remove_suffix(1);
  // Examples: "-5" and "-.5" pass. "-5." fails because nothing follows the dot. "-1.2.3" fails
  // because the part after the first dot holds a dot.
  if (s.size() < 2 || s[0] != U'-') return false;
  s.remove_prefix(1);
  const std::size_t dot = s.find(U'.');
  auto all_decimal = [](std::u32string_view part) {
    for (char32_t c : part) {
      if (!unicode::is_decimal(c)) return false;
    }
    return true;
  };
  if (dot == std::u32string_view::npos) return all_decimal(s);
  return dot + 1 < s.size() && all_decimal(s.substr(0, dot)) && all_decimal(s.substr(dot + 1));
}

// Exact matches win first, then "--name=value" with an exact name, then prefix matching. An
// argument matching nothing is a value only if it reads as a negative number or holds a space. For
// example, "--ph=5" is --phone with value "5", while "--s" is ambiguous between --status-file,
// --show-locators and --show-settings.
Classified classify(const std::string& arg) {
  if (arg.empty() || arg[0] != '-') return Positional{};
  if (const Action* a = lookup(arg)) return OptionUse{a, arg, std::nullopt};
  // A lone "-" is a value, such as standard input for --jobs.
  if (arg.size() == 1) return Positional{};
  if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
    if (const Action* a = lookup(std::string_view(arg).substr(0, eq))) {
      return OptionUse{a, arg.substr(0, eq), arg.substr(eq + 1)};
    }
  }

  std::vector<OptionUse> matches;
  if (arg[1] == '-') {
    // A long option may be abbreviated; its value follows an "=".
    const std::size_t eq = arg.find('=');
    const std::string_view prefix = std::string_view(arg).substr(0, eq);
    std::optional<std::string> explicit_arg;
    if (eq != std::string::npos) explicit_arg = arg.substr(eq + 1);
    for (const auto& o : kOptionStrings) {
      if (o.text.starts_with(prefix)) matches.push_back({o.action(), std::string(o.text), explicit_arg});
    }
  } else {
    // A short option may carry its value (or further short flags) glued on.
    const std::string_view short_prefix = std::string_view(arg).substr(0, 2);
    for (const auto& o : kOptionStrings) {
      if (o.text == short_prefix) {
        matches.push_back({o.action(), std::string(o.text), arg.substr(2)});
      } else if (o.text.starts_with(arg)) {
        matches.push_back({o.action(), std::string(o.text), std::nullopt});
      }
    }
  }
  if (matches.size() > 1) {
    std::string list;
    // Listed in table order, as the error reports them.
    for (const auto& m : matches) list += (list.empty() ? "" : ", ") + m.option_string;
    return Ambiguous{"ambiguous option: " + arg + " could match " + list};
  }
  if (matches.size() == 1) return std::move(matches.front());

  if (looks_like_negative_number(arg)) return Positional{};
  if (arg.find(' ') != std::string::npos) return Positional{};
  return OptionUse{nullptr, arg, std::nullopt};
}

// Python's repr() of a text, as argparse quotes ignored arguments.
std::string py_repr(std::string_view s) {
  // Double quotes are used only when the text has a single quote and no double one, so "it's" is
  // shown as "it's" in double quotes.
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (char32_t c : unicode::decode_utf8_lossy(s)) {
    char buf[12];
    if (c == U'\\' || c == static_cast<char32_t>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7F && c < 0xA0) || (c > 0x20 && unicode::is_white_space(c))) {
      if (c <= 0xFF) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      } else {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      }
      out += buf;
    } else {
      out += unicode::encode_utf8(std::u32string_view(&c, 1));
    }
  }
  out += quote;
  return out;
}

std::string argument_error(const Action& a, std::string_view what) {
  return "argument " + std::string(a.name) + ": " + std::string(what);
}

// The loop keeps the last spelling of a Dest, so help is special-cased to show both.
std::string invocation(const Action& a) {
  if (a.dest == Dest::Help) return "-h, --help";
  std::string s;
  for (const auto& o : kOptionStrings) {
    if (o.dest == a.dest) s = o.text;
  }
  if (!a.metavar.empty()) s += " " + std::string(a.metavar);
  return s;
}

// What a run that does one thing of its own may not come with: a page
// check sends and closes nothing; a jobs run takes each job's fields from
// its lines; the two --show options touch no session, so only what would
// name one may come along. Each list in the order its errors name them.
std::optional<std::string> mode_conflict(const Options& o) {
  // Each pair is whether the option was given and its name as the error names it.
  const std::pair<bool, const char*> close{o.close, "--close"}, phone{!o.phone.empty(), "--phone"},
      message{!o.message.empty(), "--message"}, file{!o.file.empty(), "--file"},
      key{!o.idempotency_key.empty(), "--idempotency-key"}, check{o.check_page, "--check-page"},
      jobs{!o.jobs.empty(), "--jobs"}, locators{o.show_locators, "--show-locators"},
      settings{o.show_settings, "--show-settings"}, link{!o.link_phone.empty(), "--link-phone"},
      delivery{!o.delivery_of.empty(), "--delivery-of"}, group{!o.group.empty(), "--group"};
  struct Mode {
    std::pair<bool, const char*> mode;
    std::vector<std::pair<bool, const char*>> refused;
  };
  // Modes are checked in this order, and the first refused option given wins. Example: --group
  // NAME --phone 1 gives "argument --group: not allowed with argument --phone".
  const Mode modes[] = {
      // A group's chat is in place of the number's.
      {group, {phone, close, jobs, locators, settings, link, delivery}},
      {check, {close, message, file, key}},
      {jobs, {close, check, phone, message, file, key}},
      {locators, {phone, message, file, close, key, check, jobs}},
      {settings, {phone, message, file, close, key, check, jobs, locators}},
      // Only a run that initialises the session links it.
      {link, {phone, message, file, close, key, check, jobs, locators, settings}},
      {delivery, {close, phone, message, file, key, check, jobs, locators, settings, link}},
  };
  for (const Mode& m : modes) {
    if (!m.mode.first) continue;
    for (const auto& [given, name] : m.refused) {
      if (given) return "argument " + std::string(m.mode.second) + ": not allowed with argument " + name;
    }
  }
  return std::nullopt;
}

}  // namespace

// Length is checked in bytes before anything else. Then the key must be valid UTF-8, then free of
// C0 controls and DEL. An empty key passes; callers that need one refuse it themselves.
std::optional<std::string> idempotency_key_problem(std::string_view key) {
  if (key.size() > kMaxIdempotencyKeyBytes) {
    return "a key may be at most " + std::to_string(kMaxIdempotencyKeyBytes) + " bytes long";
  }
  // It is written into progress lines and the journal: one line of text.
  const std::u32string cps = unicode::decode_utf8_lossy(key);
  if (unicode::encode_utf8(cps) != key) return std::string("a key must be UTF-8 text");
  for (char32_t c : cps) {
    if (c < 0x20 || c == 0x7F) return std::string("a key must not contain control characters");
  }
  return std::nullopt;
}

// Scans up to "--" and keeps the last value given. A following argument is taken only if it
// classifies as a value. So "--status-file --" takes nothing, because "--" alone matches every
// long option and is ambiguous. "--status-file=--" yields an empty result.
std::string status_file_of(const std::vector<std::string>& args) {
  std::string found;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") break;
    Classified c = classify(args[i]);
    auto* use = std::get_if<OptionUse>(&c);
    if (!use || !use->action || use->action->dest != Dest::StatusFile) continue;
    if (use->explicit_arg) {
      found = *use->explicit_arg;
    } else if (i + 1 < args.size() && std::holds_alternative<Positional>(classify(args[i + 1]))) {
      found = args[++i];
    }
  }
  return found == "--" ? std::string() : found;
}

ParseResult parse_options(const std::vector<std::string>& args) {
  ParseResult result;
  auto fail = [&](std::string message) {
    result.kind = ParseResult::Kind::UsageError;
    result.error = std::move(message);
    return result;
  };

  // Every argument is classified before any is acted on, so an ambiguous
  // option is reported even after --help. Everything after "--" is a value.
  enum class Pattern { Option, Value, Separator };
  // Pattern is filled so that every index below args.size() has an entry before the second pass
  // reads it.
  std::vector<Pattern> pattern;
  std::vector<OptionUse> uses(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      pattern.push_back(Pattern::Separator);
      // Every argument after the separator becomes a value; the separator itself is neither an
      // option nor a value.
      pattern.resize(args.size(), Pattern::Value);
      break;
    }
    Classified c = classify(args[i]);
    if (auto* amb = std::get_if<Ambiguous>(&c)) return fail(amb->message);
    if (auto* use = std::get_if<OptionUse>(&c)) {
      uses[i] = std::move(*use);
      pattern.push_back(Pattern::Option);
    } else {
      pattern.push_back(Pattern::Value);
    }
  }

  Options& opts = result.options;
  // Returns a Kind to stop parsing at once (help, version or a usage error), or nothing to go on.
  // Because options are acted on in order, a bad value before --help is reported instead of the
  // help.
  auto take = [&](const Action& a, const std::optional<std::string>& value) -> std::optional<ParseResult::Kind> {
    // argparse strips a "--" given as the value itself, leaving no value.
    const std::string v = value && *value != "--" ? *value : std::string();
    switch (a.dest) {
      case Dest::Help: return ParseResult::Kind::Help;
      case Dest::Version: return ParseResult::Kind::Version;
      case Dest::Phone: opts.phone = v; break;
      case Dest::Message: opts.message = v; break;
      case Dest::File: opts.file = v; break;
      case Dest::Close: opts.close = true; break;
      case Dest::CheckPage: opts.check_page = true; break;
      case Dest::Jobs:
        if (v.empty()) {
          result.error = argument_error(a, "give a jobs file, or - for standard input");
          return ParseResult::Kind::UsageError;
        }
        opts.jobs = v;
        break;
      case Dest::ShowLocators: opts.show_locators = true; break;
      case Dest::ShowSettings: opts.show_settings = true; break;
      case Dest::UserId:
        // The rules for a user id depend on the platform.
        if (auto problem = user_id_problem(v, sys::is_windows())) {
          result.error = argument_error(a, *problem);
          return ParseResult::Kind::UsageError;
        }
        opts.user_id = v;
        break;
      case Dest::StatusFile: opts.status_file = v; break;
      case Dest::IdempotencyKey:
        if (auto problem = idempotency_key_problem(v)) {
          result.error = argument_error(a, *problem);
          return ParseResult::Kind::UsageError;
        }
        opts.idempotency_key = v;
        break;
      case Dest::LinkPhone:
        if (webclient::phone_digits(v).empty()) {
          result.error = argument_error(a, "give the account's phone number");
          return ParseResult::Kind::UsageError;
        }
        opts.link_phone = v;
        break;
      case Dest::Group:
        if (webclient::normalised_name(v).empty()) {
          result.error = argument_error(a, "give the group's name");
          return ParseResult::Kind::UsageError;
        }
        // The normalised name is stored, not the text as typed.
        opts.group = webclient::normalised_name(v);
        break;
      case Dest::DeliveryOf:
        // Unlike --idempotency-key, an empty key is refused here.
        if (auto problem = idempotency_key_problem(v); problem || v.empty()) {
          result.error = argument_error(a, problem.value_or("give the key of a keyed send"));
          return ParseResult::Kind::UsageError;
        }
        // Repeatable: each use adds one more key.
        opts.delivery_of.push_back(v);
        break;
    }
    return std::nullopt;
  };

  std::vector<std::string> extras;
  std::size_t i = 0;
  while (i < args.size()) {
    // Values not taken by an option, and unknown options, are gathered and reported together only
    // at the end.
    if (pattern[i] != Pattern::Option) {
      extras.push_back(args[i++]);
      continue;
    }
    OptionUse use = uses[i];
    if (use.action == nullptr) {
      extras.push_back(args[i++]);
      continue;
    }
    // One argument may hold several short flags ("-hh"); all are matched
    // before any is acted on, as argparse does.
    std::vector<std::pair<const Action*, std::optional<std::string>>> actions;
    std::size_t stop = i + 1;
    while (true) {
      // Example "-hh": -h has "h" glued on and takes no value, so -h is queued and "-h" is looked
      // up and looped on. With nothing glued on, the second -h is queued too. "-hx" fails on "-x"
      // instead. A long flag with "=" glued on, such as "--close=x", fails as an ignored explicit
      // argument.
      const Action& a = *use.action;
      if (use.explicit_arg) {
        const std::string& ex = *use.explicit_arg;
        if (!a.takes_value && use.option_string[1] != '-' && !ex.empty()) {
          actions.emplace_back(&a, std::nullopt);
          const std::string next = std::string("-") + ex[0];
          if (const Action* na = lookup(next)) {
            use = OptionUse{na, next, ex.size() > 1 ? std::optional<std::string>(ex.substr(1)) : std::nullopt};
            continue;
          }
          return fail(argument_error(a, "ignored explicit argument " + py_repr(ex)));
        }
        if (a.takes_value) {
          actions.emplace_back(&a, ex);
          break;
        }
        return fail(argument_error(a, "ignored explicit argument " + py_repr(ex)));
      }
      if (a.takes_value) {
        // The value must be the next argument and must have been classified as a value. So
        // "--phone --message" fails, while "--phone -5" takes "-5".
        if (i + 1 >= args.size() || pattern[i + 1] != Pattern::Value) {
          return fail(argument_error(a, "expected one argument"));
        }
        actions.emplace_back(&a, args[i + 1]);
        stop = i + 2;
      } else {
        actions.emplace_back(&a, std::nullopt);
      }
      break;
    }
    // Queued actions are applied in order, and the first that returns a Kind ends the parse.
    for (const auto& [a, value] : actions) {
      if (auto outcome = take(*a, value)) {
        result.kind = *outcome;
        return result;
      }
    }
    i = stop;
  }

  // Reached only when no help, version or value error came first, so --help anywhere still wins
  // over unrecognized arguments.
  if (!extras.empty()) {
    std::string joined;
    for (std::size_t k = 0; k < extras.size(); ++k) joined += (k ? " " : "") + extras[k];
    return fail("unrecognized arguments: " + joined);
  }
  // Conflicts are judged on the fully parsed options.
  if (auto conflict = mode_conflict(opts)) return fail(*conflict);
  return result;
}

std::string usage_line(std::string_view prog) {
  std::string s = "usage: " + std::string(prog);
  for (const auto& a : kActions) {
    s += " [";
    s += a.dest == Dest::Help ? "-h" : invocation(a);
    s += "]";
  }
  return s;
}

// Where the rest is written down, after the options as argparse's epilog.
constexpr std::string_view kHelpEpilog =
    "Settings come from the environment or config.env in the storage directory;\n"
    "--show-settings lists them. Every option, setting, outcome and exit status:\n"
    "man quillomat, and the README (/usr/share/doc/quillomat/README.md; in the\n"
    "Windows zip, README.md beside quillomat.exe).";

// The column is the longest invocation plus four, capped at 24. "--idempotency-key KEY" is 21
// long, so the column is 24. Its line ("  " plus 21 characters, plus 2) exceeds 24, so its help
// moves to the next line. "  --delivery-of KEY" is padded to column 24 instead.
std::string help_text(std::string_view prog) {
  // Help texts start two columns after the longest invocation, at most at
  // column 24, as argparse lays them out.
  std::size_t width = 0;
  for (const auto& a : kActions) width = std::max(width, invocation(a).size());
  const std::size_t column = std::min<std::size_t>(width + 4, 24);

  std::string s = usage_line(prog) + "\n\nQuillomat\n\noptions:\n";
  for (const auto& a : kActions) {
    std::string line = "  " + invocation(a);
    if (!a.help.empty()) {
      if (line.size() + 2 > column) {
        line += "\n" + std::string(column, ' ');
      } else {
        line.resize(column, ' ');
      }
      line += a.help;
    }
    s += line + "\n";
  }
  return s + "\n" + std::string(kHelpEpilog) + "\n";
}

// Only the two-character sequences backslash-n and backslash-r are replaced, n first. There is no
// escape for the backslash itself, so "a\nb" as typed becomes a, a line feed and b.
std::string unescape_message(std::string_view message) {
  auto replace_all = [](std::string_view in, std::string_view from, char to) {
    std::string out;
    out.reserve(in.size());
    std::size_t pos = 0;
    while (true) {
      const std::size_t hit = in.find(from, pos);
      if (hit == std::string_view::npos) break;
      out.append(in, pos, hit - pos);
      out += to;
      pos = hit + from.size();
    }
    out.append(in, pos);
    return out;
  };
  return replace_all(replace_all(message, "\\n", '\n'), "\\r", '\r');
}

Invocation invocation_of(const Options& options) {
  Invocation inv;
  inv.user_id = options.user_id;
  inv.status_file = options.status_file;
  // The first of show-locators, show-settings, close and jobs that is given decides. Otherwise a
  // single job is built from the options.
  if (options.show_locators) {
    inv.kind = Invocation::Kind::ShowLocators;
  } else if (options.show_settings) {
    inv.kind = Invocation::Kind::ShowSettings;
  } else if (options.close) {
    inv.kind = Invocation::Kind::Close;
  } else if (!options.jobs.empty()) {
    inv.jobs_path = options.jobs;
  } else {
    JobFields fields;
    fields.phone = webclient::phone_digits(options.phone);
    fields.group = options.group;
    fields.text = options.message.empty() ? std::string() : unescape_message(options.message);
    fields.file = options.file;
    fields.key = options.idempotency_key;
    fields.link_phone = webclient::phone_digits(options.link_phone);
    fields.check_page = options.check_page;
    fields.delivery_of = options.delivery_of;
    inv.job = job_from(std::move(fields));
    // Marks a message or file given to a job that only initialises the session, because no phone
    // or group was given.
    inv.message_without_number =
        inv.job.kind == Job::Kind::Initialise && !(options.message.empty() && options.file.empty());
  }
  return inv;
}

}  // namespace quillomat
