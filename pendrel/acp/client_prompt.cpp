// One prompt turn: session/prompt from a task of its own, one re-creation of a lost
// session, and the closing events the conversation model relies on.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>

#include <re2/re2.h>

#include "common/encoding.h"
#include "common/fileio.h"
#include "common/log.h"
#include "common/utf8.h"
#include "pendrel/acp/client.h"
#include "pendrel/acp/wire.h"

namespace pendrel::acp {

namespace {

using common::Json;

constexpr std::size_t kResultLogBytes = 800;
constexpr std::string_view kNoActiveSession = R"({"error":"no active session"})";
constexpr std::string_view kSessionLostNotice = "会话已失效，正在重新建立...";
constexpr std::string_view kNoTextNotice = "（已完成，无文字回复）";

// -1: follow the environment; 0 / 1: forced by a test.
std::atomic<int> g_image_injection_override{-1};


std::string Cut(const std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::string_view head(text.data(), max_bytes);
  return std::string(head.substr(0, common::CompletePrefixLength(head))) + "...";
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string MimeTypeOf(const std::string& path) {
  const std::string lower = Lower(path);
  if (lower.ends_with(".jpg") || lower.ends_with(".jpeg")) return "image/jpeg";
  if (lower.ends_with(".gif")) return "image/gif";
  if (lower.ends_with(".webp")) return "image/webp";
  return "image/png";
}

Json TextBlock(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

void AddTrimmedText(Json& blocks, std::string_view text) {
  std::string_view trimmed = common::TrimSpace(text);
  if (!trimmed.empty()) blocks.push_back(TextBlock(std::string(trimmed)));
}

Json ImageBlock(const std::string& path) {
  try {
    std::string data = common::ReadFile(path);
    return {
        {"type", "image"}, {"data", common::Base64Encode(data)}, {"mimeType", MimeTypeOf(path)}};
  } catch (const std::exception& e) {
    common::Log("acp", "failed to read image {}: {}", path, e.what());
    return TextBlock("请看图:[" + path + "] (读取失败)");
  }
}

// A prompt result that reports a failure: the transport's {"error": ...} object or an
// agent error object. Only these may start a session re-creation.
bool IsErrorResult(const std::string& result) {
  Json j;
  try {
    j = common::ParseJson(result);
  } catch (const std::exception&) {
    return false;
  }
  if (!j.is_object()) return false;
  auto code = j.find("code");
  if (code != j.end() && code->is_number_integer() && code->get<std::int64_t>() != 0) return true;
  return j.size() == 1 && j.contains("error");
}

}  // namespace

// Test hook of this package: forces the image switch (-1 returns to the environment).
void SetImageInjectionForTest(int value) { g_image_injection_override = value; }

bool ImageInjectionEnabled() {
  static const bool from_env = [] {
    const char* v = std::getenv("PENDREL_ACP_IMG_INJECT");
    return v != nullptr && std::string_view(v) == "1";
  }();
  int forced = g_image_injection_override.load();
  return forced < 0 ? from_env : forced == 1;
}

bool isSessionInvalidError(const std::string& text) {
  if (text.find(kNoActiveSession.substr(1, kNoActiveSession.size() - 2)) != std::string::npos) {
    return true;
  }
  const std::string lower = Lower(text);
  if (lower.find("session") == std::string::npos) return false;
  for (std::string_view hint :
       {"not found", "not exist", "不存在", "no active", "unknown session", "invalid session"}) {
    if (lower.find(hint) != std::string::npos) return true;
  }
  return false;
}

Json buildPromptContent(const std::string& text) {
  static const re2::RE2 kMarker(R"((?m)^\s*请看图:\[([^\]]+)\]\s*$)");
  Json blocks = Json::array();
  re2::StringPiece input(text);
  re2::StringPiece match[2];
  std::size_t last = 0;
  bool any_marker = false;
  bool any_text = false;
  while (last <= text.size() &&
         kMarker.Match(input, last, text.size(), re2::RE2::UNANCHORED, match, 2)) {
    any_marker = true;
    const std::size_t begin = match[0].data() - text.data();
    AddTrimmedText(blocks, std::string_view(text).substr(last, begin - last));
    blocks.push_back(ImageBlock(std::string(match[1].data(), match[1].size())));
    last = begin + match[0].size();
  }
  if (!any_marker) return Json::array({TextBlock(text)});
  AddTrimmedText(blocks, std::string_view(text).substr(last));
  for (const Json& b : blocks) any_text = any_text || b["type"] == "text";
  if (!any_text) blocks.push_back(TextBlock("请看图片"));
  return blocks;
}

void Client::SendPromptAsync(const std::string& text, const std::string& model_id) {
  const bool started = exec_->Spawn("acp prompt", [self = shared_from_this(), text, model_id] {
    try {
      self->runPrompt(text, model_id);
    } catch (const std::exception& e) {
      common::Log("acp", "prompt task of {} ended: {}", self->ShortID(), e.what());
    }
  });
  if (!started) common::Log("acp", "prompt of {} not sent: shutting down", ShortID());
}

void Client::runPrompt(const std::string& text, const std::string& model_id) {
  std::lock_guard turn(send_mu_);
  // Cleared however the task ends, after the closing events.
  struct BusyReset {
    std::atomic<bool>& busy;
    ~BusyReset() { busy = false; }
  } busy_reset{prompt_busy_};

  if (is_restoring_.exchange(false)) logf("[acp:{}] restore phase ended (new prompt)", ShortID());
  current_turn_has_text_ = false;
  logf("[acp:{}] prompt sending...", ShortID());

  std::string result = sendPrompt(text, model_id);
  if (IsErrorResult(result) && isSessionInvalidError(result)) {
    logf("[acp:{}] session invalid ({}), recreating and retrying", ShortID(), result);
    emit(EventKind::kSystemNotice, std::string(kSessionLostNotice));
    try {
      setupSession("");
      logf("[acp:{}] session recreated: {}, retrying prompt", ShortID(), GetSessionID());
      result = sendPrompt(text, model_id);
    } catch (const std::exception& e) {
      logf("[acp:{}] session recreate failed: {}", ShortID(), e.what());
    }
  }
  finishTurn(result);
}

void Client::finishTurn(const std::string& result) {
  logf("[acp:{}] prompt result: {}", ShortID(), Cut(result, kResultLogBytes));
  if (!current_turn_has_text_) emit(EventKind::kSystemNotice, std::string(kNoTextNotice));
  emit(EventKind::kMsgUsage, result);
  emit(EventKind::kPromptDone, result);
  emit(EventKind::kMessageEnd, "");
}

std::string Client::sendPrompt(const std::string& text, const std::string& model_id) {
  const std::string sid = GetSessionID();
  if (sid.empty()) return std::string(kNoActiveSession);
  Json params = {{"sessionId", sid},
                 {"prompt", ImageInjectionEnabled() ? buildPromptContent(text)
                                                    : Json::array({TextBlock(text)})}};
  if (!model_id.empty()) params["modelId"] = model_id;

  prompt_busy_ = true;
  std::string raw;
  try {
    raw = call("session/prompt", params, std::chrono::milliseconds(0));
  } catch (const std::exception& e) {
    prompt_busy_ = false;
    return EncodeWire(Json{{"error", e.what()}});
  }
  auto err = agentErrorOf(raw);
  if (!err) return raw;
  logf("[acp:{}] session/prompt RPC error code={} msg={}", ShortID(), err->code, err->message);
  return EncodeWire(Json{{"code", err->code},
                     {"error", fmt::format("RPC {}: {}", err->code, err->message)},
                     {"message", err->message}});
}

}  // namespace pendrel::acp
