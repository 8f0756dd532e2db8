// Typing into a topic's tool: raw keystrokes, composer messages (cleaned, collapsed or
// bracketed, then the tool's enter sequence) and the terminal's size.

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "pendrel/app/acp_road.h"
#include "pendrel/app/terminal_input.h"
#include "pendrel/app/terminal_road.h"
#include "pendrel/chatlog/logger.h"
#include "pendrel/session/manager.h"
#include "pendrel/settings/store.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

constexpr std::size_t kMaxCollapsedBytes = 256;
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
// The enter key's wait behind a bracketed paste when the tool names none.
constexpr std::chrono::milliseconds kPasteEnterDelay{200};

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

// The text with every marker cut, also one that only a cut brings together
// ("\x1b[20" + end marker + "1~"): a marker is dropped as soon as the kept text ends
// with it, so none is left for the text to close a bracketed paste with.
std::string EraseMarkers(std::string_view text, std::initializer_list<std::string_view> markers) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    for (std::string_view m : markers) {
      if (out.ends_with(m)) {
        out.resize(out.size() - m.size());
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::string CleanChatText(std::string text) {
  text = EraseMarkers(text, {std::string_view("===paste==="), std::string_view("===end==="),
                             kPasteStart, kPasteEnd});
  ReplaceAll(text, "\r\n", "\n");
  ReplaceAll(text, "\r", "\n");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string StripPasteMarkers(std::string text) {
  return EraseMarkers(text, {kPasteStart, kPasteEnd});
}

std::string CollapseWhiteSpace(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i == start) break;
    if (!out.empty()) out += ' ';
    out.append(text.substr(start, i - start));
  }
  return out;
}

TerminalPayload BuildTerminalPayload(const std::string& text, bool no_bracketed_paste) {
  const bool bracketed = !no_bracketed_paste &&
                         (text.find('\n') != std::string::npos || text.size() > kMaxCollapsedBytes);
  if (!bracketed) return {CollapseWhiteSpace(text), false};
  return {std::string(kPasteStart) + text + std::string(kPasteEnd), true};
}

void TerminalRoad::SendInput(const std::string& topic_id, const std::string& data) {
  {
    std::shared_lock lock(loggers_mu_);
    auto it = loggers_.find(topic_id);
    if (it != loggers_.end()) it->second->OnTerminalInput(data);
  }
  mgr_->WriteInput(topic_id, data);
}

void TerminalRoad::ResizeTerminal(const std::string& topic_id, std::uint16_t cols,
                                  std::uint16_t rows) {
  common::Json event{{"topic_id", topic_id}};
  if (cols != 0) event["cols"] = cols;
  if (rows != 0) event["rows"] = rows;
  deps_.broadcast("terminal:resized", event);
  mgr_->Resize(topic_id, cols, rows);
}

void TerminalRoad::SendChatMessage(const std::string& topic_id, const std::string& text,
                                   const std::string& source) {
  if (auto logger = topicLogger(topic_id)) {
    logger->FlushAI();
    logger->LogUserChat(text, source);
    logger->AddHistory(text);
  }
  sendToTerminal(topic_id, text);
  deps_.agents().touchTopicActivity(topic_id);
}

std::string TerminalRoad::getEnterSeq(const std::string& topic_id) const {
  // An unknown topic types the plain enter key.
  if (const topic::TopicPtr t = topic_store_->Find(topic_id)) {
    const auto tool = settings_store_->FindTool(t->toolId);
    if (tool && !tool->EnterSeq.empty()) return tool->EnterSeq;
  }
  return "\r";
}

std::pair<std::chrono::milliseconds, bool> TerminalRoad::getEnterDelay(
    const std::string& topic_id) const {
  // An unknown topic has no delay.
  if (const topic::TopicPtr t = topic_store_->Find(topic_id)) {
    const auto tool = settings_store_->FindTool(t->toolId);
    if (tool) return {std::chrono::milliseconds(tool->EnterDelayMs), tool->NoBracketedPaste};
  }
  return {std::chrono::milliseconds(0), false};
}

void TerminalRoad::sendToTerminal(const std::string& topic_id, const std::string& text) {
  if (mgr_->IsJSONMode(topic_id)) {
    mgr_->SendJSONMessage(topic_id, text);
    return;
  }
  const std::string enter = getEnterSeq(topic_id);
  auto [delay, no_bracketed_paste] = getEnterDelay(topic_id);
  const TerminalPayload payload = BuildTerminalPayload(CleanChatText(text), no_bracketed_paste);
  if (payload.bracketed && delay.count() == 0) delay = kPasteEnterDelay;
  if (delay.count() <= 0) {
    mgr_->WriteInput(topic_id, payload.text + enter);
    return;
  }
  mgr_->WriteInputThenEnter(topic_id, payload.text, enter, delay);
}

}  // namespace pendrel::app
