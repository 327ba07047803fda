/*
 * Groups a delivery query's keys by chat and hands each chat to a caller-supplied runner,
 * collecting one level per key. Keys are bucketed by phone and group in the order they are first
 * seen, with repeats within a chat dropped, and keys missing from the journal are answered at once
 * as unknown_key. After each chat the run status is checked. An exception or a decided outcome
 * marks every key of the current and later chats unknown, stores the levels gathered so far as the
 * result's "levels" field, and stops.
 */
#include "app/delivery_of.h"

#include <algorithm>
#include <string>

#include "core/status.h"

namespace quillomat {

using webclient::KeyLevel;

std::vector<KeyLevel> run_delivery_of(
    status::Run& st, const Job& job, const SendJournal& journal,
    const std::function<void(const Job& chat_job, std::vector<KeyLevel>& levels)>& run_chat) {
  std::vector<KeyLevel> levels;
  std::vector<Job> chats;
  for (const std::string& key : job.keys) {
    const JournalEntry* entry = journal.find(key);
    if (!entry) {
      webclient::report_level(st, {key, "unknown_key", ""}, &levels);
      continue;
    }
    // A chat is the pair of phone and group, so two entries with the same phone but different
    // groups become separate chats.
    auto chat = std::find_if(chats.begin(), chats.end(), [&](const Job& c) {
      return c.phone == entry->message.phone && c.group == entry->message.group;
    });
    if (chat == chats.end()) {
      Job c;
      c.kind = Job::Kind::DeliveryOf;
      c.phone = entry->message.phone;
      c.group = entry->message.group;
      chats.push_back(std::move(c));
      chat = chats.end() - 1;
    }
    // A key given twice in the job is asked only once of its chat.
    if (std::find(chat->keys.begin(), chat->keys.end(), key) == chat->keys.end()) chat->keys.push_back(key);
  }
  // Starts at `from` itself, so the chat whose run failed or decided is counted as unanswered
  // along with every chat after it.
  const auto left_unanswered = [&](std::size_t from, const std::string& why) {
    for (std::size_t i = from; i < chats.size(); ++i) {
      for (const std::string& key : chats[i].keys) webclient::report_level(st, {key, "unknown", why}, &levels);
    }
  };
  // The result holds every key's answer too, in the order they came.
  const auto keep = [&] {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const KeyLevel& l : levels) {
      nlohmann::ordered_json one = {{"key", l.key}, {"level", l.level}};
      if (!l.reason.empty()) one["reason"] = l.reason;
      all.push_back(std::move(one));
    }
    st.set_result_field("levels", std::move(all));
  };
  for (std::size_t i = 0; i < chats.size(); ++i) {
    try {
      run_chat(chats[i], levels);
    } catch (const std::exception& e) {
      left_unanswered(i, std::string("the run failed before the key's chat was read: ") + e.what());
      // The partial levels are stored before rethrowing, so the failed run still carries every
      // key's answer.
      keep();
      throw;
    }
    if (st.decided()) {
      // The chat did not open (or the session cannot go on); what its steps
      // decided stands.
      left_unanswered(i, "the key's chat could not be read: the run ended with its outcome");
      keep();
      return levels;
    }
  }
  keep();
  st.decide(status::Outcome::Checked);
  return levels;
}

}  // namespace quillomat
