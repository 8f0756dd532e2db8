#pragma once
// The one-shot completion service, for callers that hold a provider id and a model id:
// a completion (Complete) and a JSON answer decoded into a record (GenerateJSON), as the
// scheduler's timer proposal and the skill proposal use it.
//
//   Assistant ai(model_cfg_store);
//   Timer t;
//   ai.GenerateJSON({.ProviderID = "deepseek", .Model = "deepseek-chat", .Prompt = p}, t);
//
// The hub makes one at start-up over its provider store. Thread-safe: every call looks the
// provider up (the store's lock only for the lookup) and makes its own HTTP client on the
// caller's thread, bounded by smartcreate::kCallTimeout and the stop token given here.

#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "pendrel/smartcreate/smartcreate.h"

namespace pendrel::modelcfg {
class Store;
struct ProviderLookup;
}

namespace pendrel::aiassist {

inline constexpr int kDefaultMaxTokens = 800;
// How much of an undecodable answer its error shows, in characters.
inline constexpr std::size_t kRawAnswerShown = 200;

struct Request {
  std::string ProviderID;
  std::string Model;
  std::string Prompt;
  int MaxTokens = 0;  // 0 or less: kDefaultMaxTokens
};

// The text between the first "{" and the last "}" of an answer, after dropping a leading
// code-fence line and a trailing fence; a text without braces is only trimmed.
std::string StripJSONFence(std::string_view text);

// The client for a provider looked up in the store: its key and main host with the row's
// own API style (every style goes to the main host; a user's style override does not
// apply to one-shot calls).
smartcreate::Analyzer AnalyzerFor(const modelcfg::ProviderLookup& p, std::string provider_id,
                                  std::string model, std::stop_token stop);

class Assistant {
 public:
  // cfg may be null: every call then fails with "模型配置未初始化". A stop of `stop` (the
  // hub's shut-down) ends pending calls.
  explicit Assistant(std::shared_ptr<modelcfg::Store> cfg, std::stop_token stop = {});
  Assistant(const Assistant&) = delete;
  Assistant& operator=(const Assistant&) = delete;

  // The answer text. Throws common::Error: the provider errors ("模型配置未初始化",
  // "未指定供应商", "请选择用于生成的模型", "供应商 <id> 不存在", "供应商 <id> 未配置 API Key"),
  // or "模型生成失败: <cause>" with the call's error nested (std::rethrow_if_nested).
  std::string Complete(const Request& r) const;

  // Complete, then the answer (StripJSONFence) decoded into dest through its from_json.
  // Throws Complete's errors unchanged, or "解析模型返回失败: <cause>（原始内容: <the first
  // 200 characters of the answer>）"; dest is then unchanged.
  template <typename T>
  void GenerateJSON(const Request& r, T& dest) const {
    const std::string raw = Complete(r);
    try {
      T decoded = DecodeAnswer(raw).template get<T>();
      dest = std::move(decoded);
    } catch (const std::exception& e) {
      throw DecodeError(raw, e);
    }
  }

 private:
  // The analyzer for a request: the provider's key and host, the row's own API style.
  // Throws the provider errors.
  smartcreate::Analyzer resolve(const Request& r) const;
  static common::Json DecodeAnswer(const std::string& raw);
  static common::Error DecodeError(const std::string& raw, const std::exception& cause);

  const std::shared_ptr<modelcfg::Store> cfg_;
  const std::stop_token stop_;
};

}  // namespace pendrel::aiassist
