/*
 * Checks the tool configuration writers and clean-ups against real files in a private project
 * directory. A fixture fills a provider store with cases that differ in key, address and model
 * data, and a recording file system logs each operation before passing it to the disk. The tests
 * then compare file contents with golden files or literal text, parse the results back, and count
 * writes to show that unchanged files are left alone. The last tests run writeToolConfigs as a
 * whole and check the order of operations and what a failure stops.
 */
#include "pendrel/toolkind/toolconfig.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "tests/support/source_path.h"
#include "tests/support/test_support.h"

namespace pendrel::toolkind {
namespace {

namespace fs = std::filesystem;
using modelcfg::ModelInfo;
using modelcfg::Provider;
using modelcfg::UserProviderConfig;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Found from the source tree, so the golden files need not be copied next to the test binary.
const fs::path kGoldens = pendrel::test::SourcePath("pendrel/toolkind") / "testdata" / "toolconfig";

constexpr const char* kKilo = ".kilocode/kilo.jsonc";
constexpr const char* kOpenCode = "opencode.jsonc";
constexpr const char* kCodeBuddy = ".codebuddy/models.json";
constexpr const char* kOrvane = ".orvane/config.toml";
constexpr const char* kQoder = ".qoder/settings.local.json";
// Removed directly through std::filesystem, not through projFS, so it never shows up in the
// recorded operations.
constexpr const char* kClaude = ".pendrel/lproc/pendrel-settings.json";

// Records every operation ("Read x", "WriteSecret x"...) before doing it on the disk.
class RecordingFS final : public projFS {
 public:
  // The disk object does the real work, so permissions and missing files behave as they do in
  // production.
  explicit RecordingFS(std::string root) : disk_(std::move(root)) {}
  std::string Read(std::string_view rel) override {
    Note("Read", rel);
    return disk_.Read(rel);
  }
  void Write(std::string_view rel, std::string_view data) override {
    Note("Write", rel);
    disk_.Write(rel, data);
  }
  void WriteSecret(std::string_view rel, std::string_view data) override {
    Note("WriteSecret", rel);
    disk_.WriteSecret(rel, data);
  }
  void WriteExecutable(std::string_view rel, std::string_view data) override {
    Note("WriteExecutable", rel);
    disk_.WriteExecutable(rel, data);
  }
  // Not recorded: it only computes a path, and being const it could not append to ops.
  std::string FullPath(std::string_view rel) const override { return disk_.FullPath(rel); }
  bool Exists(std::string_view rel) override {
    Note("Exists", rel);
    return disk_.Exists(rel);
  }
  void Remove(std::string_view rel) override {
    Note("Remove", rel);
    disk_.Remove(rel);
  }

  // In call order, failed calls included, as the note is made before the disk is touched. Tests
  // may clear it between cases.
  std::vector<std::string> ops;

 private:
  void Note(const char* op, std::string_view rel) {
    ops.push_back(std::string(op) + " " + std::string(rel));
  }
  localProjFS disk_;
};

ModelInfo Model(std::string id, std::string display, std::int64_t ctx, std::int64_t out,
                std::vector<std::string> tags = {}) {
  ModelInfo m;
  m.ID = std::move(id);
  m.DisplayName = std::move(display);
  m.ContextLen = ctx;
  m.OutputLen = out;
  m.Tags = std::move(tags);
  return m;
}

// An empty list leaves HasModels false, meaning "no list of the user's own", so the provider's
// models stay in force. A test that needs an own but empty list sets the flag afterwards.
UserProviderConfig User(std::string id, std::string key, std::vector<ModelInfo> models = {}) {
  UserProviderConfig c;
  c.ProviderID = std::move(id);
  c.APIKey = std::move(key);
  c.HasModels = !models.empty();
  c.Models = std::move(models);
  return c;
}

Provider Custom(std::string id, std::string name, std::string host, std::vector<ModelInfo> models) {
  Provider p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.DefaultHost = std::move(host);
  p.ApiType = "openai";
  p.Models = std::move(models);
  p.IsCustom = true;
  return p;
}

std::string Golden(const char* name) { return test::ReadText(kGoldens / name); }

// A store with keyed built-ins (openai at its public host, anthropic, google), a local
// keyless server (ollama on 127.0.0.1), a keyed custom provider "acme", and two providers
// that get no entries: "nokey" (no key) and "hostless" (no address).
class ToolConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    store_ = modelcfg::NewStore(home_.DataDir());
    // The empty display name makes the OpenCode writer fall back to the id, and the lengths 128
    // and 16 come out as 131072 and 16384 tokens.
    store_->SaveUserProviderConfig(
        User("openai", "sk-openai", {Model("gpt-4o", "", 128, 16, {"vision", "tools"})}));
    auto anthropic =
        User("anthropic", "sk-ant", {Model("claude-sonnet-4-6", "", 200, 64, {"vision", "tools"})});
    anthropic.AnthropicHost = "https://api.anthropic.com";
    store_->SaveUserProviderConfig(anthropic);
    auto google = User("google", "sk-google", {Model("gemini-2.0-flash", "Gemini Flash", 1000, 8)});
    google.Host = "https://gemini.test/v1beta";
    store_->SaveUserProviderConfig(google);
    // No key at all: this provider is eligible only because the host set on the next line is
    // local.
    auto ollama = User("ollama", "", {Model("qwen2.5-coder:7b", "Qwen Coder", 32, 4)});
    ollama.Host = "http://127.0.0.1:11434/v1";
    store_->SaveUserProviderConfig(ollama);
    // The trailing slash in the host shows whether the CodeBuddy writer trims it; "acme-lite" with
    // zero lengths shows that no limits are written for it.
    store_->AddCustomProvider(
        Custom("acme", "Acme AI", "https://api.acme.test/v1/",
               {Model("acme-pro", "Acme Pro", 64, 8, {"tools", "vision", "reasoning"}),
                Model("acme-lite", "", 0, 0)}));
    // Saved without models, so the two models of the custom provider remain visible.
    store_->SaveUserProviderConfig(User("acme", "sk-acme"));
    store_->AddCustomProvider(
        Custom("nokey", "No Key", "https://nokey.test/v1", {Model("nk-1", "", 8, 4)}));
    store_->AddCustomProvider(Custom("hostless", "Hostless", "", {Model("h-1", "", 8, 4)}));
    // Given a key on purpose, so that the missing address is the only reason for it to be skipped.
    store_->SaveUserProviderConfig(User("hostless", "sk-h"));
  }

  std::string Text(const char* rel) const { return test::ReadText(root_ / rel); }
  void Put(const char* rel, const std::string& text) const { test::WriteText(root_ / rel, text); }
  bool Has(const char* rel) const { return fs::exists(root_ / rel); }
  // Permission bits only; 0 when stat fails, so a missing file cannot pass a check for 0600.
  unsigned Mode(const char* rel) const {
    struct stat st {};
    return ::stat((root_ / rel).c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  // Counts plain and owner-only writes since the fixture began or ops was last cleared; reads and
  // removals do not count.
  int Writes(const char* rel) const {
    int n = 0;
    for (const auto& op : fs_.ops)
      n += op == std::string("WriteSecret ") + rel || op == std::string("Write ") + rel;
    return n;
  }

  test::PrivateHome home_;
  // The members depend on their order: root_ is built from home_, and fs_ from root_, so moving
  // one up would use a member that is not yet constructed.
  fs::path root_ = home_.Root() / "project";
  std::shared_ptr<modelcfg::Store> store_;
  RecordingFS fs_{root_.string()};
};

TEST_F(ToolConfigTest, KiloGoldenKeepsUserEntries) {
  // Covers each fate of an entry: "mine" is kept, "pn-gone" is dropped as owned but no longer in
  // the store, and the user's "openai" entry is replaced by the store's. The old model gives way
  // to the new reference.
  Put(kKilo, R"({"provider": {"mine": {"options": {"baseURL": "http://10.0.0.5/v1"}},
    "pn-gone": {"id": "x"}, "openai": {"options": {"apiKey": "user-key"}}},
    "instructions": [".kilo/rules/pendrel-global.md"], "model": "old-model"})");
  writeKilocodeConfig(fs_, "acme-pro", "acme", *store_);
  EXPECT_EQ(Text(kKilo), Golden("kilo.jsonc"));
  EXPECT_TRUE(nlohmann::json::accept(Text(kKilo)));
  EXPECT_EQ(Mode(kKilo), 0600u);
}

TEST_F(ToolConfigTest, KiloKeepsPermissionAndSkipsUnchanged) {
  Put(kKilo, R"({"permission": {"bash": "ask"}})");
  writeKilocodeConfig(fs_, "acme-pro", "acme", *store_);
  writeKilocodeConfig(fs_, "acme-pro", "acme", *store_);
  // The first call writes because the providers are new; the second builds the same entries and
  // reference and returns early.
  EXPECT_EQ(Writes(kKilo), 1);
  const auto doc = nlohmann::json::parse(Text(kKilo));
  EXPECT_EQ(doc["permission"], nlohmann::json::parse(R"({"bash": "ask"})"));
}

TEST_F(ToolConfigTest, KiloModelReference) {
  struct Case {
    const char* model;
    const char* provider;
    const char* reference;  // nullptr: no "model" key
  };
  const Case cases[] = {
      {"gpt-4o", "openai", "openai/gpt-4o"},
      {"qwen2.5-coder:7b", "ollama", "pn-ollama/qwen2.5-coder:7b"},
      {"nk-1", "nokey", "nk-1"},  // no entry for the provider: the bare id
      {"", "acme", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // Each case must start without a file. An empty reference leaves "model" untouched, so the
    // last case would otherwise still find "nk-1" from the case before it.
    fs_.Remove(kKilo);
    writeKilocodeConfig(fs_, c.model, c.provider, *store_);
    const auto doc = nlohmann::json::parse(Text(kKilo));
    if (c.reference) {
      EXPECT_EQ(doc.value("model", ""), c.reference);
    } else {
      EXPECT_FALSE(doc.contains("model"));
    }
  }
}

// The counterpart of the fixture's public addresses: any other host must appear as "baseURL",
// taken from Host for openai and from AnthropicHost for anthropic.
TEST_F(ToolConfigTest, KiloOwnHostsGetBaseURL) {
  auto openai = User("openai", "sk-openai");
  openai.Host = "https://proxy.test/v1";
  store_->SaveUserProviderConfig(openai);
  auto anthropic = User("anthropic", "sk-ant");
  anthropic.AnthropicHost = "https://claude-proxy.test";
  store_->SaveUserProviderConfig(anthropic);
  writeKilocodeConfig(fs_, "", "", *store_);
  const auto doc = nlohmann::json::parse(Text(kKilo));
  EXPECT_EQ(doc["provider"]["openai"]["options"]["baseURL"], "https://proxy.test/v1");
  EXPECT_EQ(doc["provider"]["anthropic"]["options"]["baseURL"], "https://claude-proxy.test");
}

TEST_F(ToolConfigTest, OpenCodeGoldenKeepsUserEntriesAndSkipsUnchanged) {
  // "theme" and "mine" must survive, while "pn-gone" must go although its value is an empty
  // object.
  Put(kOpenCode, R"({"provider": {"mine": {"npm": "x"}, "pn-gone": {}}, "theme": "dark"})");
  writeOpenCodeConfig(fs_, "acme-pro", "acme", *store_);
  writeOpenCodeConfig(fs_, "acme-pro", "acme", *store_);
  EXPECT_EQ(Text(kOpenCode), Golden("opencode.jsonc"));
  EXPECT_TRUE(nlohmann::json::accept(Text(kOpenCode)));
  EXPECT_EQ(Writes(kOpenCode), 1);
  EXPECT_EQ(Mode(kOpenCode), 0600u);
}

TEST_F(ToolConfigTest, OpenCodeNoReferenceWithoutEntry) {
  // The file is still written, because other providers in the store are eligible; only the
  // reference to the keyless one is missing.
  writeOpenCodeConfig(fs_, "nk-1", "nokey", *store_);
  EXPECT_FALSE(nlohmann::json::parse(Text(kOpenCode)).contains("model"));
}

TEST_F(ToolConfigTest, UnparsableJsonIsNeverRewritten) {
  // Has a comment and trailing commas, which editors accept in such files but the strict parser
  // rejects.
  const std::string jsonc = "{\n  // mine\n  \"provider\": {},\n}\n";
  using Step = void (*)(projFS&, const modelcfg::Store&);
  struct Case {
    const char* rel;
    Step step;
    bool throws;  // a writer reports it; the clean-up only logs it
  };
  // The empty work directory skips the step on the local disk, and "claude-code" without a model
  // makes all three JSON files subject to cleaning.
  const Step cleanup = [](projFS& f, const modelcfg::Store&) {
    cleanupStaleToolConfigs(f, "", "claude-code", "");
  };
  const Case cases[] = {
      {kKilo,
       [](projFS& f, const modelcfg::Store& s) { writeKilocodeConfig(f, "gpt-4o", "openai", s); },
       true},
      {kOpenCode,
       [](projFS& f, const modelcfg::Store& s) { writeOpenCodeConfig(f, "gpt-4o", "openai", s); },
       true},
      {kQoder, [](projFS& f, const modelcfg::Store&) { clearQoderConfig(f); }, true},
      {kKilo, cleanup, false},
      {kOpenCode, cleanup, false},
      {kQoder, cleanup, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    Put(c.rel, jsonc);
    test::CapturedLog log(home_.Root() / "log.txt");
    try {
      c.step(fs_, *store_);
      // Reached only if the step returned, which is right for the clean-up cases alone; those must
      // have logged the parse error instead.
      EXPECT_FALSE(c.throws);
      EXPECT_THAT(log.Text(), HasSubstr(std::string("解析 ") + c.rel + " 失败: "));
    } catch (const common::Error& e) {
      EXPECT_TRUE(c.throws);
      EXPECT_THAT(e.what(), StartsWith(std::string("解析 ") + c.rel + " 失败: "));
    }
    // Byte for byte, so the user's comment and commas are still there.
    EXPECT_EQ(Text(c.rel), jsonc);
  }
  // Looks at all cases together: not even a write of identical text is allowed.
  EXPECT_EQ(Writes(kKilo) + Writes(kOpenCode) + Writes(kQoder), 0);
}

TEST_F(ToolConfigTest, CodeBuddyGoldenAndOrder) {
  test::CapturedLog log(home_.Root() / "log.txt");
  // Chooses the second model of the list, so the golden file shows that it is moved to the front.
  writeCodbuddyModelsJSON(fs_, "acme-lite", "acme", *store_);
  EXPECT_EQ(Text(kCodeBuddy), Golden("models.json"));
  EXPECT_TRUE(nlohmann::json::accept(Text(kCodeBuddy)));
  EXPECT_EQ(Mode(kCodeBuddy), 0600u);
  EXPECT_THAT(log.Text(),
              HasSubstr("[codebuddy] writing models.json: provider=acme model=acme-lite "
                        "host=https://api.acme.test/v1/ apiKey=7 chars, 2 models"));
  // The log gives the key's length, 7 characters, and must not contain the key itself.
  EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("sk-acme")));

  // A chosen model the provider does not list: plain list order; a keyless provider has
  // no "apiKey".
  writeCodbuddyModelsJSON(fs_, "other", "ollama", *store_);
  // Compared as text, which also fixes the two-space indent, the member order and the absence of a
  // final line feed.
  EXPECT_EQ(Text(kCodeBuddy), R"({
  "models": [
    {
      "id": "qwen2.5-coder:7b",
      "url": "http://127.0.0.1:11434/v1/chat/completions"
    }
  ],
  "availableModels": [
    "qwen2.5-coder:7b"
  ]
})");
}

TEST_F(ToolConfigTest, CodeBuddySkips) {
  store_->SaveUserProviderConfig([] {
    auto c = User("deepseek", "sk-d");
    // Set by hand because User leaves it false for an empty list. An own empty list means no
    // models for this writer, so the case ends at the same check as an unknown provider.
    c.HasModels = true;  // the user's own list, empty
    return c;
  }());
  struct Case {
    const char* provider;
    const char* line;
  };
  const Case cases[] = {
      {"", "[codebuddy] skip models.json: no providerID for model=m1"},
      {"unknown", "[codebuddy] provider unknown not found or has no models"},
      {"deepseek", "[codebuddy] provider deepseek not found or has no models"},
      {"hostless", "[codebuddy] skip provider hostless: no OpenAI host (DefaultHost empty)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // A separate log file per case, so that a line from an earlier case cannot satisfy the check.
    test::CapturedLog log(home_.Root() / (std::string("log-") + c.provider));
    writeCodbuddyModelsJSON(fs_, "m1", c.provider, *store_);
    EXPECT_THAT(log.Text(), HasSubstr(c.line));
    EXPECT_FALSE(Has(kCodeBuddy));
  }
}

TEST_F(ToolConfigTest, OrvaneGoldenAndUnchanged) {
  writeOrvaneConfig(fs_, "acme-pro", "acme", *store_);
  writeOrvaneConfig(fs_, "acme-pro", "acme", *store_);
  EXPECT_EQ(Text(kOrvane), Golden("config.toml"));
  // The second call reads the file, finds the same text and does not write it again.
  EXPECT_EQ(Writes(kOrvane), 1);
  EXPECT_EQ(Mode(kOrvane), 0600u);
}

TEST_F(ToolConfigTest, OrvaneParsesWithAwkwardValues) {
  // Puts a quote, a backslash, a line feed and a control character into one key. Parsing the
  // result back proves that the escaping is valid TOML and loses nothing.
  auto acme = User("acme", "k\"ey\\with\nnewline\x01");
  // The spaces around the host must be gone from base_url, just as those around the provider name
  // must be gone from the label.
  acme.Host = "  https://acme.test/v1  ";
  store_->SaveUserProviderConfig(acme);
  store_->UpsertCustomProvider(Custom("acme", " Acme \"AI\" \\ ", "https://api.acme.test/v1/",
                                      {Model("a\"b", "", 2, 1), Model("plain", "", 0, 0)}));
  writeOrvaneConfig(fs_, "chosen", "acme", *store_);
  const toml::table t = toml::parse(Text(kOrvane));
  EXPECT_EQ(t["providers"][0]["api_key"].value_or(""), std::string("k\"ey\\with\nnewline\x01"));
  EXPECT_EQ(t["providers"][0]["label"].value_or(""), std::string("Acme \"AI\" \\"));
  EXPECT_EQ(t["providers"][0]["base_url"].value_or(""), std::string("https://acme.test/v1"));
  EXPECT_EQ(t["providers"][0]["type"].value_or(""), std::string("openai_chat"));
  EXPECT_EQ(t["agent"]["default_model"].value_or(""), std::string("chosen"));
  const auto* available = t["agent"]["available_models"].as_array();
  ASSERT_NE(available, nullptr);
  // Three entries: "chosen", which the provider does not list, followed by its two listed models.
  ASSERT_EQ(available->size(), 3u);
  EXPECT_EQ((*available)[1].value_or(""), std::string("a\"b"));
  // Only the listed model with a context length gets a [[models]] table.
  const auto* models = t["models"].as_array();
  ASSERT_NE(models, nullptr);
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ(t["models"][0]["name"].value_or(""), std::string("a\"b"));
  // The model's 2 units times 1,024.
  EXPECT_EQ(t["models"][0]["context_window"].value_or(0), 2048);
}

TEST_F(ToolConfigTest, OrvaneAnthropicAndSkips) {
  writeOrvaneConfig(fs_, "claude-sonnet-4-6", "anthropic", *store_);
  const toml::table t = toml::parse(Text(kOrvane));
  // The same writer gives "openai_chat" for "acme"; here the resolved protocol switches both the
  // type and the address.
  EXPECT_EQ(t["providers"][0]["type"].value_or(""), std::string("anthropic"));
  EXPECT_EQ(t["providers"][0]["base_url"].value_or(""), std::string("https://api.anthropic.com"));

  const std::string before = Text(kOrvane);
  test::CapturedLog log(home_.Root() / "log.txt");
  writeOrvaneConfig(fs_, "h-1", "hostless", *store_);
  // Two kinds of skip are told apart: a provider without an address leaves the earlier file alone,
  // while a missing model, tested further down, removes it.
  EXPECT_EQ(Text(kOrvane), before);
  EXPECT_THAT(
      log.Text(),
      HasSubstr("[orvane] skip config.toml: 供应商 hostless 在 openai_chat 协议下无接入地址"));

  writeOrvaneConfig(fs_, "", "acme", *store_);
  EXPECT_FALSE(Has(kOrvane));
  EXPECT_THAT(
      log.Text(),
      HasSubstr(R"([orvane] skip config.toml: 未选模型/供应商 (model="" provider="acme"))"));
}

TEST(ToolConfigToml, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"l1\nl2\r\t\b\f", R"("l1\nl2\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001F\u007F")"},
      {"中文", "\"中文\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(tomlString(c.in), c.out) << c.in;
  EXPECT_EQ(tomlStringArray({}), "[]");
  EXPECT_EQ(tomlStringArray({"a", "b\""}), R"(["a", "b\""])");
}

TEST_F(ToolConfigTest, QoderClearedOnlyOfOwnEntries) {
  // The list mixes one owned item with three that must stay: a foreign key, a plain string and an
  // object whose "key" is a number. In "model" only the name is owned, so "effort" remains.
  Put(kQoder, R"({"model": {"name": "pn-acme/acme-pro", "effort": "high"}, "theme": "dark",
    "modelConfigs": {"other": true, "customModels": [{"key": "pn-acme/acme-pro", "x": 1},
    {"key": "mine"}, "text", {"key": 5}]}})");
  clearQoderConfig(fs_);
  EXPECT_EQ(Text(kQoder), R"({
  "model": {
    "effort": "high"
  },
  "modelConfigs": {
    "customModels": [
      {
        "key": "mine"
      },
      "text",
      {
        "key": 5
      }
    ],
    "other": true
  },
  "theme": "dark"
})");
  const std::string own = R"({"theme": "dark", "model": {"name": "mine"}})";
  Put(kQoder, own);
  clearQoderConfig(fs_);
  // With nothing to remove, the text keeps its original one-line layout; a rewrite would have
  // sorted and indented it.
  EXPECT_EQ(Text(kQoder), own);
  // Still 1 from the first clean-up, as the count runs over the whole test.
  EXPECT_EQ(Writes(kQoder), 1);
}

// Every tool's file present; the clean-up for one kind and model must touch only the
// others. Deleted files are gone, the JSON files are cleaned of "pn-" entries only.
TEST_F(ToolConfigTest, CleanupAcrossKinds) {
  const std::string kilo = R"({"model": "pn-acme/acme-pro", "permission": {"bash": "allow"},
    "provider": {"mine": {"options": {}}, "pn-acme": {"id": "openai-compatible"}}, "instructions": []})";
  const std::string kilo_clean = R"({
  "instructions": [],
  "permission": {
    "bash": "allow"
  },
  "provider": {
    "mine": {
      "options": {}
    }
  }
})";
  // The model belongs to the user's own provider, so it must stay although a "pn-" provider is
  // removed beside it.
  const std::string opencode =
      R"({"$schema": "s", "model": "mine/x", "provider": {"pn-openai": {}, "mine": {}}})";
  const std::string opencode_clean =
      "{\n  \"$schema\": \"s\",\n  \"model\": \"mine/x\",\n  \"provider\": {\n    \"mine\": {}\n  "
      "}\n}";
  const std::string qoder = R"({"model": {"name": "pn-acme/x"}})";
  // The emptied "model" object is kept.
  const std::string qoder_clean = "{\n  \"model\": {}\n}";
  struct Case {
    const char* kind;
    const char* model;
    std::set<std::string> intact;
  };
  // "codebuddy" without a model still keeps its file, since the clean-up leaves that removal to
  // writeToolConfigs. The other kinds tried without a model lose their own content as well.
  const Case cases[] = {
      {"claude-code", "m", {kClaude}},
      {"claude-code", "", {}},
      {"kilocode", "m", {kKilo}},
      {"kilocode", "", {}},
      {"opencode", "m", {kOpenCode}},
      {"codebuddy", "", {kCodeBuddy}},
      {"orvane", "m", {kOrvane}},
      {"qoder", "m", {kQoder}},
      {"qoder", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + "/" + c.model);
    // All six files are laid out afresh for each case, because the clean-up before it has changed
    // or deleted some of them.
    Put(kClaude, "{}");
    Put(kCodeBuddy, "{}");
    Put(kOrvane, "x");
    Put(kKilo, kilo);
    Put(kOpenCode, opencode);
    Put(kQoder, qoder);
    cleanupStaleToolConfigs(fs_, root_.string(), c.kind, c.model);
    for (const char* rel : {kClaude, kCodeBuddy, kOrvane}) {
      EXPECT_EQ(Has(rel), c.intact.count(rel) == 1) << rel;
    }
    EXPECT_EQ(Text(kKilo), c.intact.count(kKilo) ? kilo : kilo_clean);
    EXPECT_EQ(Text(kOpenCode), c.intact.count(kOpenCode) ? opencode : opencode_clean);
    EXPECT_EQ(Text(kQoder), c.intact.count(kQoder) ? qoder : qoder_clean);
  }
  // The last case cleaned this file, so the mode is that of the clean-up's own write, not of the
  // text put there by the test.
  EXPECT_EQ(Mode(kKilo), 0600u);
}

TEST_F(ToolConfigTest, StartSequencePerKind) {
  struct Case {
    const char* kind;
    const char* model;
    std::vector<std::string> ops;
  };
  // The kind's own step comes first, then the clean-up in fixed order: CodeBuddy, Orvane, Qoder,
  // Kilo Code, OpenCode, without the current kind. For "codebuddy" the single removal comes from
  // the writing step, and for "qoder" the file is read once, not again by the clean-up.
  const Case cases[] = {
      {"kilocode",
       "acme-pro",
       {"Read .kilocode/kilo.jsonc", "WriteSecret .kilocode/kilo.jsonc",
        "Remove .codebuddy/models.json", "Remove .orvane/config.toml",
        "Read .qoder/settings.local.json", "Read opencode.jsonc"}},
      {"opencode",
       "acme-pro",
       {"Read opencode.jsonc", "WriteSecret opencode.jsonc", "Remove .codebuddy/models.json",
        "Remove .orvane/config.toml", "Read .qoder/settings.local.json",
        "Read .kilocode/kilo.jsonc"}},
      {"codebuddy",
       "",
       {"Remove .codebuddy/models.json", "Remove .orvane/config.toml",
        "Read .qoder/settings.local.json", "Read .kilocode/kilo.jsonc", "Read opencode.jsonc"}},
      {"orvane",
       "acme-pro",
       {"Read .orvane/config.toml", "WriteSecret .orvane/config.toml",
        "Remove .codebuddy/models.json", "Read .qoder/settings.local.json",
        "Read .kilocode/kilo.jsonc", "Read opencode.jsonc"}},
      {"qoder",
       "acme-pro",
       {"Read .qoder/settings.local.json", "Remove .codebuddy/models.json",
        "Remove .orvane/config.toml", "Read .kilocode/kilo.jsonc", "Read opencode.jsonc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // With no files present, the clean-up only tries to read the JSON files, so no further writes
    // appear in the lists.
    fs::remove_all(root_);
    fs_.ops.clear();
    writeToolConfigs(fs_, root_.string(), c.kind, c.model, "acme", *store_);
    EXPECT_EQ(fs_.ops, c.ops);
  }
}

TEST_F(ToolConfigTest, StartSequenceFailures) {
  // Cannot be parsed, so the writer throws before it writes, and writeToolConfigs turns that into
  // a log line.
  Put(kKilo, "{,");
  Put(kOrvane, "old");
  test::CapturedLog log(home_.Root() / "log.txt");
  // Sixteen characters, of which the log tag shows the first eight.
  writeToolConfigs(fs_, root_.string(), "kilocode", "acme-pro", "acme", *store_,
                   "0123456789abcdef");
  EXPECT_THAT(
      log.Text(),
      HasSubstr("[kilocode:01234567] write config error: 解析 .kilocode/kilo.jsonc 失败: "));
  EXPECT_FALSE(Has(kOrvane));  // the clean-up still ran

  Put(kQoder, "not json");
  // Put back because the first half of the test removed it; whether it is still there tells if the
  // clean-up ran.
  Put(kOrvane, "old");
  try {
    writeToolConfigs(fs_, root_.string(), "qoder", "m", "acme", *store_);
    // Fails the test if the call returns normally, since the Qoder step has to report its error to
    // the caller.
    ADD_FAILURE() << "no error";
  } catch (const common::Error& e) {
    // The message has two layers: the context added by writeToolConfigs, then the one from
    // ReadJsonObject that names the file.
    EXPECT_THAT(e.what(),
                StartsWith("清理 Qoder 旧模型配置失败: 解析 .qoder/settings.local.json 失败: "));
  }
  EXPECT_TRUE(Has(kOrvane));  // the start ended before the clean-up
}

}  // namespace
}  // namespace pendrel::toolkind
