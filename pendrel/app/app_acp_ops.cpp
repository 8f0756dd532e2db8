// Prompts and the other operations on a topic's agent conversation: sending, reading the
// live and stored turns, system notes, permission and sign-in answers, cancel, and the
// model, mode and option choices; also the topic-activity stamp.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "common/gofmt.h"
#include "common/json.h"
#include "common/log.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "pendrel/acp/stored_items.h"
#include "pendrel/app/acp_road.h"
#include "pendrel/app/topic_files.h"
#include "pendrel/chatlog/logger.h"
#include "pendrel/settings/store.h"
#include "pendrel/toolkind/table.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

// How much of a prompt the send log line shows, in characters.
constexpr std::size_t kSendLogChars = 60;

// The trimmed entry that the trimmed prompt equals, or starts with followed by a blank;
// empty when none matches. Letter case counts.
std::string MatchBlockedCommand(std::string_view text, const settings::StringList& blocked) {
  const std::string_view prompt = common::TrimSpace(text);
  for (const auto& raw : blocked) {
    const std::string entry(common::TrimSpace(raw));
    if (entry.empty()) continue;
    if (prompt == entry || prompt.starts_with(entry + " ")) return entry;
  }
  return "";
}

std::vector<acp::ConversationItem> ItemsOfHistory(const std::optional<acp::ChatHistory>& h) {
  return h ? acp::TurnsToItems(h->Turns) : std::vector<acp::ConversationItem>{};
}

std::optional<acp::ConversationItem> FindItem(const std::vector<acp::ConversationItem>& items,
                                              const std::string& item_id) {
  for (const auto& item : items) {
    if (item.ID == item_id) return item;
  }
  return std::nullopt;
}

}  // namespace

void AcpRoad::ACPSendPrompt(const std::string& topic_id, const std::string& text,
                            const std::string& model_id, const std::string& turn_id,
                            const std::string& source) {
  const topic::TopicPtr t = FindTopic(*topic_store_, topic_id);
  std::optional<settings::CLITool> tool;
  if (t && !t->toolId.empty()) tool = settings_store_->FindTool(t->toolId);
  if (tool && tool->BlockedACPCommands) {
    const std::string blocked = MatchBlockedCommand(text, *tool->BlockedACPCommands);
    if (!blocked.empty()) throw common::Error("BLOCKED_COMMAND:" + blocked);
  }

  const auto conv = getOrCreateConversation(topic_id);
  const std::string effective_source = source.empty() ? "local" : source;
  conv->StartTurn(turn_id, text, model_id, effective_source);
  common::Log("acp-send", "→agent topic={} source={} turnId={} len={} text={}",
              ACPShortID(topic_id), effective_source, turn_id, text.size(),
              common::Quote(common::TruncateRunes(text, kSendLogChars)));

  // The input history keeps the caller's own source: an empty one stays out of the record.
  if (auto logger = deps_.input_logger(topic_id, t.get(), tool ? tool->Kind : "")) {
    logger->AddHistoryWithSource(text, source);
  }

  if (!source.empty()) {
    acpEmit("acp:remote_user:" + topic_id,
            common::Json::array(
                {common::Json{{"text", text}, {"source", source}, {"turnId", turn_id}}}));
  }
  bridgeBroadcast("acp:event", UserMessageEvent(topic_id, text, turn_id));

  try {
    mgr_->SendPromptAsync(topic_id, text, model_id);
  } catch (const std::exception&) {
    // The turn never reached an agent: drop its live items and give it an outcome, so
    // whoever waits for this turn's end hears of it.
    conv->AbortTurn(turn_id);
    dispatchTurnOutcome(topic_id, turn_id, "protocol_error");
    throw;
  }
  touchTopicActivity(topic_id);
}

void AcpRoad::touchTopicActivity(const std::string& topic_id) {
  common::ZonedTime at;
  try {
    at = topic_store_->UpdateLastActivity(topic_id);
  } catch (const std::exception& e) {
    common::Log("topic:" + topic_id, "更新最后活动时间失败: {}", e.what());
    return;
  }
  emitTopicActivity(topic_id, at);
}

void AcpRoad::emitTopicActivity(const std::string& topic_id, const common::ZonedTime& at) const {
  if (topic_id.empty() || at == common::ZonedTime{}) return;
  acpEmit("topic:activity",
          common::Json::array({common::Json{{"topicId", topic_id},
                                            {"lastActivityAt", common::FormatRfc3339Nano(at)}}}));
}

std::vector<acp::ConversationItem> AcpRoad::ACPGetConversation(const std::string& topic_id) {
  return getOrCreateConversation(topic_id)->GetItems();
}

std::optional<std::vector<acp::ConversationItem>> AcpRoad::ACPGetCurrentTurn(
    const std::string& topic_id) {
  return getOrCreateConversation(topic_id)->GetCurrentTurnItems();
}

std::optional<acp::ConversationItem> AcpRoad::ACPGetItemByID(const std::string& topic_id,
                                                             const std::string& item_id) {
  if (auto live = FindItem(getOrCreateConversation(topic_id)->GetItems(), item_id)) return live;
  const topic::TopicPtr t = FindTopic(*topic_store_, topic_id);
  if (!t || t->workDir.empty()) return std::nullopt;
  const auto cached = chat_store_->Load(topic_id, t->workDir);
  if (auto item = FindItem(acp::TurnsToItems(cached.Turns), item_id)) return item;
  return FindItem(ItemsOfHistory(chat_store_->LoadFullHistory(topic_id, t->workDir, 0)), item_id);
}

std::vector<acp::ConversationItem> AcpRoad::ACPLoadPreviousTurns(const std::string& topic_id,
                                                                 int n) {
  const topic::TopicPtr t = FindTopic(*topic_store_, topic_id);
  if (!t || t->workDir.empty()) return {};
  const auto history = chat_store_->LoadFullHistory(topic_id, t->workDir, n);
  std::vector<acp::SystemNote> notes;
  if (history && !history->Turns.empty()) {
    const auto& first = history->Turns.front().Timestamp;
    // A turn without a time lies before every note.
    const std::int64_t since = first ? common::UnixMillis(first->time) : 0;
    notes = chat_store_->LoadSystemNotes(topic_id, t->workDir, since, n > 0 ? 4 * n : 0);
    return acp::TurnsAndNotesToItems(history->Turns, notes);
  }
  notes = chat_store_->LoadSystemNotes(topic_id, t->workDir, 0, n);
  return acp::TurnsAndNotesToItems({}, notes);
}

void AcpRoad::ACPRecordSystemNote(const std::string& topic_id, const std::string& kind,
                                  const std::string& content) {
  const topic::TopicPtr t = FindTopic(*topic_store_, topic_id);
  if (!t || t->workDir.empty()) throw common::Error("topic not found: " + topic_id);
  const acp::SystemNote note = chat_store_->RecordSystemNote(topic_id, t->workDir, kind, content);
  bridgeBroadcast("system_note", common::Json{{"topic_id", topic_id},
                                              {"data", common::DumpCompact(common::Json(note))}});
}

bool AcpRoad::ACPIsBusy(const std::string& topic_id) const {
  const auto conv = findConversation(topic_id);
  return conv && conv->IsBusy();
}

void AcpRoad::ACPRespondPermission(const std::string& topic_id, const std::string& request_id,
                                   const std::string& option_id) {
  mgr_->RespondPermission(topic_id, request_id, option_id);
}

void AcpRoad::ACPCancel(const std::string& topic_id) {
  mgr_->Cancel(topic_id);
  // Closing the turn here, not at the agent's late answer, keeps that answer from ending
  // the turn of a prompt sent after the cancel.
  if (const auto conv = findConversation(topic_id)) conv->CancelPromptTurn();
}

void AcpRoad::ACPAuthSelect(const std::string& topic_id, const std::string& method_id) {
  mgr_->AuthSelect(topic_id, method_id);
}

std::string AcpRoad::ACPSetModel(const std::string& topic_id, const std::string& model_id,
                                 const std::string& provider_id) {
  std::string model_ref = model_id;
  std::string provider_ref = provider_id;
  if (const topic::TopicPtr t = FindTopic(*topic_store_, topic_id)) {
    const auto tool = settings_store_->FindTool(t->toolId);
    const auto ref =
        toolkind::AgentModelRef(tool ? tool->Kind : t->toolId, *t, model_id, *model_cfg_store_);
    model_ref = ref.model;
    provider_ref = ref.provider;
  }
  std::string reply;
  std::exception_ptr failure;
  try {
    reply = mgr_->SetModel(topic_id, model_ref, provider_ref);
  } catch (...) {
    failure = std::current_exception();
  }
  // The choice is kept whatever the agent said; the topic only stores models it lists.
  persistACPModelIfKnown(topic_id, model_id, provider_id);
  if (failure) std::rethrow_exception(failure);
  return reply;
}

std::string AcpRoad::ACPSetMode(const std::string& topic_id, const std::string& mode_id) {
  if (!mode_id.empty()) {
    if (const topic::TopicPtr t = FindTopic(*topic_store_, topic_id)) {
      try {
        updateProjectCfg(*t, [&](project::Config& c) { c.acpModes[t->toolId] = mode_id; });
      } catch (const std::exception&) {
        // Only the replay at the next start is lost; the agent still gets the mode.
      }
    }
  }
  return mgr_->SetMode(topic_id, mode_id);
}

std::string AcpRoad::ACPSetConfigOption(const std::string& topic_id, const std::string& config_id,
                                        const std::string& value) {
  std::string reply = mgr_->SetConfigOption(topic_id, config_id, value);
  try {
    topic_store_->UpdateACPConfigOption(topic_id, config_id, value);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("ACP 配置已生效，但保存偏好失败", e);
  }
  return reply;
}

acp::ChatHistory AcpRoad::ACPLoadHistory(const std::string& topic_id) {
  const topic::TopicPtr t = topic_store_->Get(topic_id);
  return chat_store_->Load(topic_id, t->workDir);
}

void AcpRoad::ACPSaveTurn(const std::string& topic_id, const acp::ChatTurn& turn) {
  const topic::TopicPtr t = topic_store_->Get(topic_id);
  chat_store_->AppendTurn(topic_id, t->workDir, turn);
}

void AcpRoad::ACPUpdateLastTurn(const std::string& topic_id, const acp::ChatTurn& turn) {
  const topic::TopicPtr t = topic_store_->Get(topic_id);
  chat_store_->UpdateLastTurn(topic_id, t->workDir, turn);
}

}  // namespace pendrel::app
