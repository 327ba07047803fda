/*
 * Checks the command-line rules of parse_options: long options by unique prefix, values after a
 * blank or "=", a -h that stacks, modes that exclude other options, and help and version that act
 * when reached. parse_options takes the arguments without the program name. It returns a
 * ParseResult of kind Run, Help, Version or UsageError, with the options for Run and the whole
 * message for UsageError. Beside it are tested user_id_problem for user ids per platform, the
 * usage and help texts, status_file_of for the stream of a wrong command line, and
 * unescape_message for message escapes.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/session_identity.h"

namespace quillomat {
namespace {

using Kind = ParseResult::Kind;

// One command line and what it must give. options is compared only for Run and error only for
// UsageError; Help and Version rows check the kind alone.
struct Case {
  const char* name;
  std::vector<std::string> args;
  Kind kind;
  // For Run: the options; for UsageError: the whole error text.
  Options options = {};
  std::string error = {};
};

// Options with one field set.
template <typename T>
Options with(T Options::*field, T value) {
  // T is deduced from both the member pointer and the value, so the value's type must be the
  // field's type exactly; hence std::string("u1") rather than a bare literal in the rows below.
  Options o;
  o.*field = std::move(value);
  return o;
}
// Wrappers whose std::string parameter lets a row pass a string literal directly.
Options phone(std::string v) { return with(&Options::phone, std::move(v)); }
Options message(std::string v) { return with(&Options::message, std::move(v)); }

// An empty name before "=" is a prefix of every long option, so all sixteen match. They are listed
// in the same order as in the usage line.
const std::string kAmbiguous =
    "ambiguous option: --=x could match --help, --phone, --message, --file, --close, --user-id, --status-file, "
    "--idempotency-key, --check-page, --jobs, --show-locators, --show-settings, --link-phone, --delivery-of, --group, --version";

TEST(Options, ArgparseRules) {
  // Rows written as Options{...} fill fields in declaration order: phone, message, file, user_id,
  // close, status_file, idempotency_key; reordering Options changes what those rows mean. After a
  // blank, a value beginning with "-" is taken only if it is "-" alone, a negative number
  // (Arabic-Indic digits and a final line feed included) or contains a blank. So "-5" is a value,
  // "-1." and "-²" are not, and a second "-6" is left as a positional.
  const Case cases[] = {
      {"no arguments", {}, Kind::Run},
      {"all options",
       {"--phone", "1", "--message", "m", "--file", "f", "--close", "--user-id", "u", "--status-file", "s",
        "--idempotency-key", "k"},
       Kind::Run, Options{"1", "m", "f", "u", true, "s", "k"}},
      {"new options by prefix", {"--st=/dev/fd/3", "--i", "order-17"}, Kind::Run,
       Options{"", "", "", "", false, "/dev/fd/3", "order-17"}},
      {"page check", {"--ch"}, Kind::Run, with(&Options::check_page, true)},
      {"--c is --close or --check-page", {"--c"}, Kind::UsageError, {},
       "ambiguous option: --c could match --close, --check-page"},
      {"--s is --status-file or a --show- option", {"--s", "x"}, Kind::UsageError, {},
       "ambiguous option: --s could match --status-file, --show-locators, --show-settings"},
      // The table is the tool's alone: only what names a session may come
      // along, as hosts pass it on every run.
      {"show locators", {"--show-l", "--user-id", "u", "--status-file=s"}, Kind::Run,
       [] {
         // --show-locators runs beside --user-id and --status-file, which hosts pass on every run.
         // The rows below refuse it with --phone, --check-page or --close, naming the other
         // option.
         Options o = with(&Options::show_locators, true);
         o.user_id = "u";
         o.status_file = "s";
         return o;
       }()},
      {"show locators with a phone", {"--show-locators", "--phone", "1"}, Kind::UsageError, {},
       "argument --show-locators: not allowed with argument --phone"},
      {"show locators with the page check", {"--check-page", "--show-locators"}, Kind::UsageError, {},
       "argument --show-locators: not allowed with argument --check-page"},
      {"show locators with close", {"--close", "--show-locators"}, Kind::UsageError, {},
       "argument --show-locators: not allowed with argument --close"},
      {"settings", {"--show-s"}, Kind::Run, with(&Options::show_settings, true)},
      // Linking by a pairing code belongs to a run that initialises, with
      // nothing but what names the session and its stream.
      {"link phone", {"--li", "+91 98765 43210", "--user-id", "u", "--status-file", "s"}, Kind::Run,
       [] {
         // The number is kept as typed, plus sign and blanks included; only a value with no
         // digits, like "none", is refused. The rows below refuse --link-phone with each sending
         // or mode option, naming the other one.
         Options o = with(&Options::link_phone, std::string("+91 98765 43210"));
         o.user_id = "u";
         o.status_file = "s";
         return o;
       }()},
      {"link phone without digits", {"--link-phone", "none"}, Kind::UsageError, {},
       "argument --link-phone: give the account's phone number"},
      {"link phone without a value", {"--link-phone"}, Kind::UsageError, {},
       "argument --link-phone: expected one argument"},
      {"link phone with a phone", {"--link-phone", "1", "--phone", "2"}, Kind::UsageError, {},
       "argument --link-phone: not allowed with argument --phone"},
      {"link phone with a message", {"--message", "m", "--link-phone", "1"}, Kind::UsageError, {},
       "argument --link-phone: not allowed with argument --message"},
      {"link phone with a file", {"--link-phone", "1", "--file", "f"}, Kind::UsageError, {},
       "argument --link-phone: not allowed with argument --file"},
      {"link phone with close", {"--link-phone", "1", "--close"}, Kind::UsageError, {},
       "argument --link-phone: not allowed with argument --close"},
      {"link phone with a key", {"--link-phone", "1", "--idempotency-key", "k"}, Kind::UsageError, {},
       "argument --link-phone: not allowed with argument --idempotency-key"},
      {"link phone with the page check", {"--link-phone", "1", "--check-page"}, Kind::UsageError, {},
       "argument --link-phone: not allowed with argument --check-page"},
      {"link phone with jobs", {"--link-phone", "1", "--jobs", "-"}, Kind::UsageError, {},
       "argument --link-phone: not allowed with argument --jobs"},
      {"link phone with show locators", {"--link-phone", "1", "--show-locators"}, Kind::UsageError, {},
       "argument --link-phone: not allowed with argument --show-locators"},
      {"link phone with show settings", {"--show-settings", "--link-phone", "1"}, Kind::UsageError, {},
       "argument --link-phone: not allowed with argument --show-settings"},
      // Abbreviations and "=" values.
      {"prefix", {"--mess", "hi"}, Kind::Run, message("hi")},
      {"shortest prefix", {"--u", "u1"}, Kind::Run, with(&Options::user_id, std::string("u1"))},
      {"= value", {"--phone=123"}, Kind::Run, phone("123")},
      {"prefix with = value", {"--ph=123"}, Kind::Run, phone("123")},
      {"= splits once", {"--file=a=b"}, Kind::Run, with(&Options::file, std::string("a=b"))},
      {"empty = value", {"--phone="}, Kind::Run},
      {"-- as = value is no value", {"--phone=--"}, Kind::Run},
      {"empty separate value", {"--phone", ""}, Kind::Run},
      // Values that begin with "-".
      {"option-like value after =", {"--message=-x"}, Kind::Run, message("-x")},
      {"option-like value", {"--message", "-x"}, Kind::UsageError, {}, "argument --message: expected one argument"},
      {"unknown short option as value", {"--phone", "-p"}, Kind::UsageError, {}, "argument --phone: expected one argument"},
      {"lone dash", {"--phone", "-"}, Kind::Run, phone("-")},
      {"negative integer", {"--phone", "-1"}, Kind::Run, phone("-1")},
      {"negative fraction", {"--phone", "-.5"}, Kind::Run, phone("-.5")},
      {"negative with final line feed", {"--phone", "-5\n"}, Kind::Run, phone("-5\n")},
      {"negative in Arabic-Indic digits", {"--message", "-\u0661\u0662"}, Kind::Run, message("-\u0661\u0662")},
      {"superscript is no digit", {"--phone", "-\u00B2"}, Kind::UsageError, {}, "argument --phone: expected one argument"},
      {"trailing dot is no number", {"--phone", "-1.", "x"}, Kind::UsageError, {},
       "argument --phone: expected one argument"},
      {"negative number alone is positional", {"--phone", "-5", "-6"}, Kind::UsageError, {},
       "unrecognized arguments: -6"},
      {"value with a blank", {"--message", "-x y"}, Kind::Run, message("-x y")},
      {"long-looking value with a blank", {"--message", "--x y"}, Kind::Run, message("--x y")},
      // Repeats.
      {"repeat keeps last", {"--ph=1", "--phone", "2"}, Kind::Run, phone("2")},
      {"repeated flag", {"--close", "--close"}, Kind::Run, with(&Options::close, true)},
      // Flags given a value.
      {"--close=x", {"--close=x"}, Kind::UsageError, {}, "argument --close: ignored explicit argument 'x'"},
      {"--cl=x", {"--cl=x"}, Kind::UsageError, {}, "argument --close: ignored explicit argument 'x'"},
      {"--close=", {"--close="}, Kind::UsageError, {}, "argument --close: ignored explicit argument ''"},
      {"quote in ignored value", {"--close=it's"}, Kind::UsageError, {},
       "argument --close: ignored explicit argument \"it's\""},
      {"-hx", {"-hx"}, Kind::UsageError, {}, "argument -h/--help: ignored explicit argument 'x'"},
      {"-hhx", {"-hhx"}, Kind::UsageError, {}, "argument -h/--help: ignored explicit argument 'x'"},
      {"--help=x", {"--help=x"}, Kind::UsageError, {}, "argument -h/--help: ignored explicit argument 'x'"},
      // Positionals and unknown options, reported after the whole line.
      {"positionals", {"a", "--phone", "1", "b"}, Kind::UsageError, {}, "unrecognized arguments: a b"},
      {"after --", {"--", "--phone", "b"}, Kind::UsageError, {}, "unrecognized arguments: -- --phone b"},
      {"-- after a value", {"--phone", "1", "--", "2"}, Kind::UsageError, {}, "unrecognized arguments: -- 2"},
      {"-- is no value", {"--phone", "--", "x"}, Kind::UsageError, {}, "argument --phone: expected one argument"},
      {"unknown options", {"--bogus=1", "-p", "---phone", "1"}, Kind::UsageError, {},
       "unrecognized arguments: --bogus=1 -p ---phone 1"},
      {"lone dash positional", {"-"}, Kind::UsageError, {}, "unrecognized arguments: -"},
      {"empty positional", {"--phone", "1", "", "x"}, Kind::UsageError, {}, "unrecognized arguments:  x"},
      {"option error beats positionals", {"--phone", "1", "x", "--phone"}, Kind::UsageError, {},
       "argument --phone: expected one argument"},
      // Missing values.
      {"missing value at end", {"--phone"}, Kind::UsageError, {}, "argument --phone: expected one argument"},
      {"missing value before option", {"--file", "--close"}, Kind::UsageError, {}, "argument --file: expected one argument"},
      // Help acts when reached.
      {"--help", {"--help"}, Kind::Help},
      {"-h", {"-h"}, Kind::Help},
      {"help prefix", {"--h"}, Kind::Help},
      {"stacked -hh", {"-hh"}, Kind::Help},
      {"help before missing value", {"--help", "--phone"}, Kind::Help},
      {"help beats unknown and positionals", {"--bogus", "a", "--help"}, Kind::Help},
      {"help before flag error", {"-h", "--close=x"}, Kind::Help},
      {"missing value before help", {"--phone", "--help"}, Kind::UsageError, {}, "argument --phone: expected one argument"},
      {"flag error before help", {"--close=x", "--help"}, Kind::UsageError, {},
       "argument --close: ignored explicit argument 'x'"},
      // Version acts when reached, like help.
      {"--version", {"--version"}, Kind::Version},
      {"version prefix", {"--v"}, Kind::Version},
      {"version before missing value", {"--version", "--phone"}, Kind::Version},
      {"version beats unknown and positionals", {"--bogus", "a", "--version"}, Kind::Version},
      {"first of help and version wins", {"--version", "-h"}, Kind::Version},
      {"help before version", {"-h", "--version"}, Kind::Help},
      {"missing value before version", {"--phone", "--version"}, Kind::UsageError, {},
       "argument --phone: expected one argument"},
      {"--version=x", {"--version=x"}, Kind::UsageError, {}, "argument --version: ignored explicit argument 'x'"},
      // Ambiguity is found before anything acts, even after --help.
      {"ambiguous", {"--=x"}, Kind::UsageError, {}, kAmbiguous},
      {"ambiguous after help", {"-h", "--=x"}, Kind::UsageError, {}, kAmbiguous},
      // Keys go into progress lines and the journal: one line of UTF-8 text.
      {"key with a line feed", {"--idempotency-key", "a\nb"}, Kind::UsageError, {},
       "argument --idempotency-key: a key must not contain control characters"},
      {"key that is not UTF-8", {"--idempotency-key", "a\xff"}, Kind::UsageError, {},
       "argument --idempotency-key: a key must be UTF-8 text"},
      {"key at the length limit", {"--idempotency-key", std::string(255, 'k')}, Kind::Run,
       with(&Options::idempotency_key, std::string(255, 'k'))},
      {"key over the length limit", {"--idempotency-key", std::string(256, 'k')}, Kind::UsageError, {},
       "argument --idempotency-key: a key may be at most 255 bytes long"},
      // The levels of keyed messages: keys gather, nothing else of a send
      // comes along.
      {"delivery of keys", {"--delivery-of", "a", "--del=b", "--user-id", "u"}, Kind::Run,
       [] {
         // Unlike --phone, whose repeat keeps the last value, --delivery-of gathers every key in
         // order, prefix forms included: "--del=b" adds b after a.
         Options o = with(&Options::delivery_of, std::vector<std::string>{"a", "b"});
         o.user_id = "u";
         return o;
       }()},
      {"delivery of an empty key", {"--delivery-of", ""}, Kind::UsageError, {},
       "argument --delivery-of: give the key of a keyed send"},
      {"delivery of with a phone", {"--delivery-of", "a", "--phone", "1"}, Kind::UsageError, {},
       "argument --delivery-of: not allowed with argument --phone"},
      {"delivery of with a key to send", {"--idempotency-key", "k", "--delivery-of", "a"}, Kind::UsageError, {},
       "argument --delivery-of: not allowed with argument --idempotency-key"},
      // A group's chat in place of a number's: its name as names are
      // compared, and never both.
      {"group name normalised", {"--group", "\u200e Family\u00a0 Team ", "--message", "hi"}, Kind::Run,
       [] {
         // The name is normalised as names are compared: the leading U+200E is dropped, the
         // no-break space and blank between the words become one space, and the trailing blank is
         // trimmed, giving "Family Team".
         Options o = with(&Options::group, std::string("Family Team"));
         o.message = "hi";
         return o;
       }()},
      {"group with a phone", {"--group", "Family", "--phone", "1"}, Kind::UsageError, {},
       "argument --group: not allowed with argument --phone"},
      {"group of invisible characters only", {"--group", "\u200f \u2066"}, Kind::UsageError, {},
       "argument --group: give the group's name"},
      {"group with jobs", {"--jobs", "-", "--group", "Family"}, Kind::UsageError, {},
       "argument --group: not allowed with argument --jobs"},
      {"group page check", {"--check-page", "--gr", "Family"}, Kind::Run,
       [] {
         // --gr is a unique prefix, and a group may go with --check-page though not with --phone
         // or --jobs.
         Options o = with(&Options::group, std::string("Family"));
         o.check_page = true;
         return o;
       }()},
      // User ids.
      {"user id with slash", {"--user-id", "a/b"}, Kind::UsageError, {},
       "argument --user-id: a user id must not contain '/' or '\\'"},
      {"user id with backslash", {"--user-id=a\\b"}, Kind::UsageError, {},
       "argument --user-id: a user id must not contain '/' or '\\'"},
      {"refused user id even if overridden", {"--user-id", "a/b", "--user-id", "ok"}, Kind::UsageError, {},
       "argument --user-id: a user id must not contain '/' or '\\'"},
      {"refused user id beats positionals", {"x", "--user-id", "../x"}, Kind::UsageError, {},
       "argument --user-id: a user id must not contain '/' or '\\'"},
      {"user id at the length limit", {"--user-id", std::string(221, 'u')}, Kind::Run,
       with(&Options::user_id, std::string(221, 'u'))},
      {"user id over the length limit", {"--user-id", std::string(222, 'u')}, Kind::UsageError, {},
       "argument --user-id: a user id may be at most 221 bytes long (its file names are limited to 255 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseResult r = parse_options(c.args);
    // ASSERT stops the row here, so the field checks never run on a result of the wrong kind.
    ASSERT_EQ(r.kind, c.kind) << r.error;
    if (c.kind == Kind::UsageError) {
      // A usage error must match its whole text, not just a part.
      EXPECT_EQ(r.error, c.error);
    } else if (c.kind == Kind::Run) {
      // A Run result is compared field by field against the row's Options.
      EXPECT_EQ(r.options.phone, c.options.phone);
      EXPECT_EQ(r.options.message, c.options.message);
      EXPECT_EQ(r.options.file, c.options.file);
      EXPECT_EQ(r.options.user_id, c.options.user_id);
      EXPECT_EQ(r.options.close, c.options.close);
      EXPECT_EQ(r.options.status_file, c.options.status_file);
      EXPECT_EQ(r.options.idempotency_key, c.options.idempotency_key);
      EXPECT_EQ(r.options.check_page, c.options.check_page);
      EXPECT_EQ(r.options.show_locators, c.options.show_locators);
      EXPECT_EQ(r.options.link_phone, c.options.link_phone);
      EXPECT_EQ(r.options.delivery_of, c.options.delivery_of);
      EXPECT_EQ(r.options.group, c.options.group);
    }
  }
}

// user_id_problem returns nothing for an accepted id and a reason otherwise; the second argument
// picks the Windows rules. Off Windows, '/' and '\' are refused while ':' passes. Under Windows
// rules, ':', '<', '>', '"', '|', '?', '*' and control characters including NUL are refused too,
// while 0x7F passes, and so does the empty id.
TEST(Options, UserIdProblems) {
  struct IdCase {
    std::string uid;
    bool windows;
    const char* reason_part;  // nullptr: accepted
  };
  // The byte limit is 221 whatever the platform flag: 221 'x' pass, and 222 fail with a reason
  // naming 255, the file-name limit.
  const IdCase cases[] = {
      {"", false, nullptr},
      {"alice", true, nullptr},
      {"\xCE\xA9mega", true, nullptr},
      {"a b.c-d_e", true, nullptr},
      {"a:b", false, nullptr},
      {"a/b", false, "'/'"},
      {"a\\b", false, "'\\'"},
      {"a:b", true, "':'"},
      {"a<b", true, "'<'"},
      {"a>b", true, "'>'"},
      {"a\"b", true, "'\"'"},
      {"a|b", true, "'|'"},
      {"a?b", true, "'?'"},
      {"a*b", true, "'*'"},
      {"a\tb", true, "control"},
      {std::string("a\0b", 3), true, "control"},
      {"a\x1f", true, "control"},
      {"a\x7f", true, nullptr},
      {std::string(221, 'x'), true, nullptr},
      {std::string(222, 'x'), false, "255"},
      // The limit is in bytes: 111 two-byte characters are 222 bytes.
      {[] {
         std::string s;
         for (int i = 0; i < 111; ++i) s += "\xC3\xA9";
         return s;
       }(),
       false, "255"},
  };
  for (const auto& c : cases) {
    const auto problem = user_id_problem(c.uid, c.windows);
    // nullptr means accepted; if the id is refused anyway, the message shows the reason.
    if (c.reason_part == nullptr) {
      EXPECT_FALSE(problem.has_value()) << c.uid << ": " << problem.value_or("");
    } else {
      ASSERT_TRUE(problem.has_value()) << c.uid;
      // The reason only needs to contain the expected fragment.
      EXPECT_NE(problem->find(c.reason_part), std::string::npos) << *problem;
    }
  }
}

// The usage line and help text are compared whole, spacing and line breaks included, so any new or
// renamed option changes both strings here.
TEST(Options, HelpAndUsageTexts) {
  EXPECT_EQ(usage_line("quillomat"),
            "usage: quillomat [-h] [--phone PHONE] [--message MESSAGE] [--file FILE] [--close] [--user-id USER_ID] "
            "[--status-file PATH] [--idempotency-key KEY] [--check-page] [--jobs PATH] [--show-locators] [--show-settings] "
            "[--link-phone NUMBER] [--delivery-of KEY] [--group NAME] [--version]");
  // Help text starts at column 24. "--idempotency-key KEY" is 21 characters, and with its
  // two-space indent and two-space gap it would pass column 24, so its help goes on the next line;
  // "--link-phone NUMBER", at 19, fits. The --link-phone help is two literals joined into one
  // line.
  EXPECT_EQ(help_text("quillomat"),
            "usage: quillomat [-h] [--phone PHONE] [--message MESSAGE] [--file FILE] [--close] [--user-id USER_ID] "
            "[--status-file PATH] [--idempotency-key KEY] [--check-page] [--jobs PATH] [--show-locators] [--show-settings] "
            "[--link-phone NUMBER] [--delivery-of KEY] [--group NAME] [--version]\n"
            "\n"
            "Quillomat\n"
            "\n"
            "options:\n"
            "  -h, --help            show this help message and exit\n"
            "  --phone PHONE         The chat's phone number; without it the run initialises the session\n"
            "  --message MESSAGE     Text to send (\\n: a line break); with --file, its caption\n"
            "  --file FILE           File to send\n"
            "  --close               Close the background browser\n"
            "  --user-id USER_ID     User identifier to isolate sessions\n"
            "  --status-file PATH    Write the run's status events (JSON Lines) to PATH\n"
            "  --idempotency-key KEY\n"
            "                        Send this message at most once per session\n"
            "  --check-page          Check the web client's page against the locators; send nothing\n"
            "  --jobs PATH           Do the jobs of PATH, one JSON object a line (- for standard input)\n"
            "  --show-locators       Print the built-in locators as a locator file\n"
            "  --show-settings       Show each setting's value and where it came from; send nothing\n"
            "  --link-phone NUMBER   Link the session by a pairing code for the account's NUMBER instead of the QR "
            "code\n"
            "  --delivery-of KEY     Report the delivery level of KEY's message now (repeatable); send nothing\n"
            "  --group NAME          The group's chat by its exact name, in place of --phone\n"
            "  --version             show program's version number and exit\n"
            "\n"
            "Settings come from the environment or config.env in the storage directory;\n"
            "--show-settings lists them. Every option, setting, outcome and exit status:\n"
            "man quillomat, and the README (/usr/share/doc/quillomat/README.md; in the\n"
            "Windows zip, README.md beside quillomat.exe).\n");
}

// A usage error still reaches the stream the command line names.
TEST(Options, StatusFileOfAWrongCommandLine) {
  // An empty path means no status file can be taken from the arguments.
  struct SCase {
    std::vector<std::string> args;
    std::string path;
  };
  // status_file_of reads the arguments even when they are wrong. The last --status-file given
  // wins, and prefixes and "=" count. An option that follows it, or no argument at all, gives no
  // path, and nothing after "--" is read. "--st" is unique and gives s, while "--s" matches
  // several options and gives nothing.
  const SCase cases[] = {
      {{"--phone", "--status-file", "s"}, "s"},
      {{"--status-f=s", "--bogus"}, "s"},
      {{"--status-file", "a", "x", "--status-file", "b", "--close=x"}, "b"},
      {{"--status-file"}, ""},
      {{"--status-file", "--phone"}, ""},
      {{"--", "--status-file", "s"}, ""},
      {{"--st", "s", "--=x"}, "s"},
      // Ambiguous since --show-locators came: no value is taken from it.
      {{"--s", "s", "--=x"}, ""},
  };
  for (const auto& c : cases) {
    // Each row must also be a usage error, so these are paths found although parse_options refuses
    // the line.
    EXPECT_EQ(status_file_of(c.args), c.path) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parse_options(c.args).kind, Kind::UsageError) << ::testing::PrintToString(c.args);
  }
}

// unescape_message turns a backslash followed by n or r into a line feed or carriage return, and
// leaves other text as written.
TEST(Options, UnescapeMessage) {
  struct UCase {
    std::string in, out;
  };
  // A doubled backslash keeps its first backslash, and the second still escapes the letter after
  // it, so backslash, backslash, n gives a backslash and a line feed. A backslash before t or x,
  // and a final backslash, stay as they are.
  const UCase cases[] = {
      {"Hi\\nthere", "Hi\nthere"},
      {"a\\r\\nb", "a\r\nb"},
      {"\\\\n", "\\\n"},  // a doubled backslash is no escape
      {"\\t\\x\\", "\\t\\x\\"},
      {"\\\\r", "\\\r"},
      {"", ""},
      {"\\n\\n", "\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_message(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quillomat
