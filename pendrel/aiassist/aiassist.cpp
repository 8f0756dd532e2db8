/*
 * Turns one request into one model answer. resolve checks the request, looks the provider up and
 * has AnalyzerFor build a client; Complete then runs a single chat call on it. GenerateJSON, the
 * template in the header, feeds that text to DecodeAnswer, which parses what StripJSONFence
 * leaves, and reports any failure there through DecodeError. Calls share only the store pointer
 * and the stop token, both const.
 */
#include "pendrel/aiassist/aiassist.h"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"
#include "common/utf8.h"
#include "pendrel/modelcfg/modelcfg.h"

namespace pendrel::aiassist {
namespace {

constexpr std::string_view kFence = "```";

}  // namespace

std::string StripJSONFence(std::string_view text) {
  std::string_view s = common::TrimSpace(text);
  if (s.starts_with(kFence)) {
    const auto line_end = s.find('\n');
    // The whole first line goes, language tag included; "```json" with no line break leaves an
    // empty text.
    s = line_end == std::string_view::npos ? std::string_view() : s.substr(line_end + 1);
    s = common::TrimSpace(s);
    if (s.ends_with(kFence)) s.remove_suffix(kFence.size());
  }
  // Removing the closing fence exposes the line break before it, which would stay in a text
  // without braces.
  s = common::TrimSpace(s);
  if (const auto open = s.find('{'); open != std::string_view::npos) s.remove_prefix(open);
  // Searched after the prefix is cut, so the end cannot precede the start: "} {" is already "{"
  // here and stays so.
  if (const auto close = s.rfind('}'); close != std::string_view::npos) s = s.substr(0, close + 1);
  return std::string(s);
}

// Checks neither p.found nor the key; resolve rules out a missing provider and a blank key first.
smartcreate::Analyzer AnalyzerFor(const modelcfg::ProviderLookup& p, std::string provider_id,
                                  std::string model, std::stop_token stop) {
  smartcreate::Analyzer a;
  a.providerID = std::move(provider_id);
  a.model = std::move(model);
  a.apiKey = p.api_key;
  a.host = p.host;
  a.apiType = p.provider.ApiType;
  a.stop = std::move(stop);
  return a;
}

Assistant::Assistant(std::shared_ptr<modelcfg::Store> cfg, std::stop_token stop)
    : cfg_(std::move(cfg)), stop_(std::move(stop)) {}

// The first failed check decides the message, and the null check must precede the lookup through
// cfg_. Trimming serves only the blank tests: the id is looked up as given, so " openai" is not
// found.
smartcreate::Analyzer Assistant::resolve(const Request& r) const {
  if (!cfg_) throw common::Error("模型配置未初始化");
  if (common::TrimSpace(r.ProviderID).empty()) throw common::Error("未指定供应商");
  if (common::TrimSpace(r.Model).empty()) throw common::Error("请选择用于生成的模型");
  const auto p = cfg_->GetProviderByID(r.ProviderID);
  if (!p.found) throw common::Error(fmt::format("供应商 {} 不存在", r.ProviderID));
  if (common::TrimSpace(p.api_key).empty()) {
    throw common::Error(fmt::format("供应商 {} 未配置 API Key", r.ProviderID));
  }
  return AnalyzerFor(p, r.ProviderID, r.Model, stop_);
}

std::string Assistant::Complete(const Request& r) const {
  // Outside the try, so provider errors reach the caller without the "模型生成失败" prefix.
  const smartcreate::Analyzer a = resolve(r);
  try {
    return a.chat(r.Prompt, r.MaxTokens > 0 ? r.MaxTokens : kDefaultMaxTokens);
  } catch (const std::exception& e) {
    // Must run inside the handler: it nests the exception being handled.
    std::throw_with_nested(common::Error::Wrap("模型生成失败", e));
  }
}

common::Json Assistant::DecodeAnswer(const std::string& raw) {
  return common::ParseJson(StripJSONFence(raw));
}

// Quotes the raw answer, not the stripped text, so the message shows what the model really sent.
common::Error Assistant::DecodeError(const std::string& raw, const std::exception& cause) {
  return common::Error(fmt::format("解析模型返回失败: {}（原始内容: {}）", cause.what(),
                                   common::TruncateRunes(raw, kRawAnswerShown)));
}

}  // namespace pendrel::aiassist
