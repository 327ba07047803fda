/*
 * Tests how invocation_of turns command-line Options into an Invocation, and how job_steps orders
 * a job's steps. Most option sets give a Jobs invocation holding one Job, whose kind, normalised
 * phone and unescaped text are checked case by case. Close, the two show options and a jobs source
 * give invocations of other kinds. The last test checks that a group's search and chat check come
 * before the dispatch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/job_steps.h"
#include "app/options.h"
#include "core/job.h"

namespace quillomat {
namespace {

using Kind = Job::Kind;

// Only phone, message and file are set; every other field keeps its default, so each case changes
// just what it tests.
Options opts(std::string phone, std::string message = {}, std::string file = {}) {
  Options o;
  o.phone = std::move(phone);
  o.message = std::move(message);
  o.file = std::move(file);
  return o;
}

// The kind of job is decided here once; everything after reads it.
TEST(Job, KindFromOptions) {
  struct Case {
    const char* name;
    Options options;
    Kind kind;
    std::string phone;
    std::string text;
  };
  Options check = opts("9876543210");
  check.check_page = true;
  Options check_alone;
  check_alone.check_page = true;
  Options link;
  link.link_phone = "98765 43210";
  Options group_text = opts("", "hi");
  group_text.group = "Family";
  Options group_alone;
  group_alone.group = "Family";
  // Traced numbers: "98765 43210" loses its space and gains 91, giving "919876543210", while "+44
  // 7700 900123" keeps its own 44. The literal backslash-n in "Hello\\nWorld" becomes a real
  // newline. A phone without digits, or a file with no number, falls back to Initialise.
  const std::vector<Case> cases = {
      {"nothing: initialise", {}, Kind::Initialise, "", ""},
      {"number alone: check it", opts("98765 43210"), Kind::CheckNumber, "919876543210", ""},
      {"text", opts("9876543210", "Hello\\nWorld"), Kind::SendText, "919876543210", "Hello\nWorld"},
      {"file with caption", opts("+44 7700 900123", "cap", "a.pdf"), Kind::SendFile, "447700900123", "cap"},
      {"file without caption", opts("447700900123", "", "a.pdf"), Kind::SendFile, "447700900123", ""},
      {"message without digits: initialise", opts("abc", "hi"), Kind::Initialise, "", "hi"},
      {"file without a number: initialise", opts("", "", "a.pdf"), Kind::Initialise, "", ""},
      {"page check with a number", check, Kind::CheckPage, "919876543210", ""},
      {"page check alone", check_alone, Kind::CheckPage, "", ""},
      {"group text", group_text, Kind::SendText, "", "hi"},
      {"group alone: open it", group_alone, Kind::CheckNumber, "", ""},
      // The account's number is the link's, not a chat's.
      {"link by phone: a kind of its own", link, Kind::LinkByCode, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Invocation invocation = invocation_of(c.options);
    ASSERT_EQ(invocation.kind, Invocation::Kind::Jobs);
    const Job& job = invocation.job;
    EXPECT_EQ(job.kind, c.kind);
    EXPECT_EQ(job.phone, c.phone);
    EXPECT_EQ(job.text, c.text);
    EXPECT_EQ(job.sends(), c.kind == Kind::SendText || c.kind == Kind::SendFile);
    // link_phone is normalised like phone, so the one case that sets it expects "919876543210".
    EXPECT_EQ(job.link_phone, c.options.link_phone.empty() ? "" : "919876543210");
    // A job never both opens a chat and carries a link phone.
    EXPECT_FALSE(job.opens_chat() && !job.link_phone.empty());
    // Set only for Initialise cases where a message or a file was given without a usable number.
    EXPECT_EQ(invocation.message_without_number,
              c.kind == Kind::Initialise && !(c.options.message.empty() && c.options.file.empty()));
  }
}

// Close and the two --show options are no job; --jobs is a source of many.
TEST(Job, InvocationsThatAreNoSingleJob) {
  Options close = opts("9876543210", "hi");
  close.close = true;
  // Close is chosen even though a phone and a message are also set.
  EXPECT_EQ(invocation_of(close).kind, Invocation::Kind::Close);
  Options settings;
  settings.show_settings = true;
  EXPECT_EQ(invocation_of(settings).kind, Invocation::Kind::ShowSettings);
  Options locators;
  locators.show_locators = true;
  EXPECT_EQ(invocation_of(locators).kind, Invocation::Kind::ShowLocators);
  Options jobs;
  jobs.jobs = "-";
  const Invocation many = invocation_of(jobs);
  // The "-" source counts as many jobs; an ordinary phone-and-message invocation does not.
  EXPECT_TRUE(many.many_jobs());
  EXPECT_FALSE(invocation_of(opts("9876543210", "hi")).many_jobs());
}

// A group is found by the search once the login is known, and its chat
// checked before anything reaches the dispatch.
TEST(Job, GroupChatStepsComeBeforeTheDispatch) {
  const auto group_steps = [](Options o) {
    o.group = "Family";
    std::vector<std::string> out;
    for (const JobStep& step : job_steps(invocation_of(o).job)) out.emplace_back(step.name);
    return out;
  };
  // Text, file or neither, a group chat takes the same five steps.
  const std::vector<std::string> group_chat = {"navigation", "login", "group", "dispatch", "delivery"};
  EXPECT_EQ(group_steps(opts("", "hi")), group_chat);
  EXPECT_EQ(group_steps(opts("", "cap", "a.pdf")), group_chat);
  EXPECT_EQ(group_steps(opts("")), group_chat);
  Options group_check;
  group_check.check_page = true;
  // A page check on a group has no login, dispatch or delivery step and ends at page_check.
  EXPECT_EQ(group_steps(group_check), (std::vector<std::string>{"navigation", "group", "page_check"}));
}

}  // namespace
}  // namespace quillomat
