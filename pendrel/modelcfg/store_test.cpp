/*
 * Drives the store through real files in a private data folder: a test prepares the JSON, starts a
 * store with NewStore, calls it, and compares the answers with the text left on disk. A second
 * NewStore on the same folder plays a restart and shows what was really saved. Where keys matter,
 * ForgetSecretKeys comes before that restart, so the key has to be recovered from the folder and
 * not from the process. Since a store reads its files when it is created, they must be written
 * before NewStore.
 */
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/json.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/platform/secret.h"
#include "tests/support/source_path.h"
#include "tests/support/test_support.h"

namespace pendrel::modelcfg {
namespace {

namespace fs = std::filesystem;
using common::Json;

const fs::path kTestData = pendrel::test::SourcePath("pendrel/modelcfg") / "testdata";

// Keeps the order of the rows, so comparing the result checks their places as well as their
// presence.
std::vector<std::string> Ids(const std::vector<Provider>& rows) {
  std::vector<std::string> ids;
  for (const Provider& p : rows) ids.push_back(p.ID);
  return ids;
}

// Tells whether a file was written again, even with the same text: a file replaced by a new one
// changes its inode, one written in place changes its time.
struct FileStamp {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The time is one number of nanoseconds: 2 seconds and 5 nanoseconds give 2000000005. The LL
// suffix makes the product 64 bits wide. A file that cannot be read gives the zero stamp.
FileStamp Stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

UserProviderConfig Entry(std::string id, std::string key = "", std::string host = "") {
  UserProviderConfig c;
  c.ProviderID = std::move(id);
  c.APIKey = std::move(key);
  c.Host = std::move(host);
  return c;
}

// The flag is passed apart from the list so that both odd forms can be made: a filled list that is
// not in effect, and an empty one that is.
UserProviderConfig WithModels(std::string id, std::vector<ModelInfo> models, bool has_models) {
  UserProviderConfig c = Entry(std::move(id));
  c.Models = std::move(models);
  c.HasModels = has_models;
  return c;
}

// Leaves IsCustom alone, because the store has to set it.
Provider Custom(std::string id, std::string name = "", std::string api_type = "") {
  Provider p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.ApiType = std::move(api_type);
  return p;
}

ModelInfo Model(std::string id) {
  ModelInfo m;
  m.ID = std::move(id);
  return m;
}

// The mask drops the file type and keeps the permission bits, so 0100600 becomes 0600. Zero means
// the file could not be examined.
mode_t Mode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ModelcfgStoreTest : public ::testing::Test {
 protected:
  // Key state belongs to the process while each test has a folder of its own, so it is dropped
  // before and after each test.
  void SetUp() override { platform::ForgetSecretKeys(); }
  void TearDown() override { platform::ForgetSecretKeys(); }

  fs::path Dir() const { return home_.DataDir(); }
  fs::path BuiltinFile() const { return Dir() / "providers_builtin.json"; }
  fs::path UserFile() const { return Dir() / "providers_user.json"; }
  void WriteUser(const Json& doc) const { test::WriteText(UserFile(), common::DumpPretty(doc)); }
  Json ReadUser() const { return common::ParseJson(test::ReadText(UserFile())); }

  test::PrivateHome home_;
};

// The user file appears with the first change, not at the start.
TEST_F(ModelcfgStoreTest, FirstStartWritesTheTableOnly) {
  auto store = NewStore(Dir());
  EXPECT_EQ(test::ReadText(BuiltinFile()), common::DumpPretty(Json(defaultProviders())));
  EXPECT_EQ(Mode(BuiltinFile()), 0644u);
  EXPECT_FALSE(fs::exists(UserFile()));
  EXPECT_EQ(store->GetAllProviders(), defaultProviders());
}

TEST_F(ModelcfgStoreTest, MergesAFileOfAnOlderVersion) {
  fs::create_directories(Dir());
  fs::copy_file(kTestData / "providers_builtin_old.json", BuiltinFile());
  const std::vector<Provider> table = defaultProviders();

  auto store = NewStore(Dir());
  const std::vector<Provider> rows = store->GetAllProviders();
  // Derives the expected order from the table, whose last row is "mistral". With 23 rows, one is
  // taken away, "legacy" goes in at index 4 and "mistral" returns at the end, which makes 24.
  std::vector<std::string> want_ids = Ids(table);
  want_ids.pop_back();                              // "mistral", missing from the file
  want_ids.insert(want_ids.begin() + 4, "legacy");  // stays where it was
  want_ids.push_back("mistral");                    // appended at the end
  EXPECT_EQ(Ids(rows), want_ids);

  EXPECT_EQ(rows[0].DefaultHost, table[0].DefaultHost);  // refreshed from the table
  EXPECT_EQ(rows[0].Color, table[0].Color);
  EXPECT_EQ(rows[0].Name, "OpenAI (mine)");  // kept
  ASSERT_EQ(rows[0].Models.size(), 1u);
  EXPECT_EQ(rows[0].Models[0].ID, "gpt-old");
  EXPECT_EQ(rows[4].DefaultHost, "https://legacy.example.com/v1");
  EXPECT_EQ(rows.back(), table.back());
  // The merge is written during the start, so the file already holds the merged rows.
  EXPECT_EQ(test::ReadText(BuiltinFile()), common::DumpPretty(Json(rows)));
}

TEST_F(ModelcfgStoreTest, EqualFileIsNotRewritten) {
  (void)NewStore(Dir());
  // Moved back a day so that a rewrite shows in the time as well, even when both starts fall
  // within the same clock tick. The stamp has to be taken after this.
  const fs::file_time_type old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(BuiltinFile(), old_time);
  const FileStamp before = Stamp(BuiltinFile());
  (void)NewStore(Dir());
  EXPECT_EQ(Stamp(BuiltinFile()), before);
}

TEST_F(ModelcfgStoreTest, InvalidBuiltinFileIsUsedAsTableAndKept) {
  // Three depths of failure: text that is not JSON, JSON that is not a list, and a list whose row
  // has a field of the wrong type. Each must fall back to the table and leave the file as it is.
  for (const char* text : {"{not json", R"({"id":"openai"})", R"([{"id":"openai","models":7}])"}) {
    test::WriteText(BuiltinFile(), text);
    auto store = NewStore(Dir());
    EXPECT_EQ(store->GetAllProviders(), defaultProviders()) << text;
    EXPECT_EQ(test::ReadText(BuiltinFile()), text);
  }
}

TEST_F(ModelcfgStoreTest, UserHostMigrations) {
  // A want_host of "" means that the host was moved to the Anthropic field, or dropped because
  // that field already had a value.
  struct Case {
    const char* provider;
    const char* host;
    const char* anthropic;
    const char* want_host;
    const char* want_anthropic;
  };
  const Case cases[] = {
      {"aliyun", "https://dashscope-intl.aliyuncs.com/apps/anthropic", "", "",
       "https://dashscope-intl.aliyuncs.com/apps/anthropic"},
      {"aliyun", "https://dashscope.aliyuncs.com/apps/anthropic", "https://kept", "",
       "https://kept"},
      {"aliyun", "https://dashscope.aliyuncs.com/api/v2/apps/claude-code-proxy", "",
       "https://dashscope.aliyuncs.com/compatible-mode/v1", ""},
      {"lingma", "https://dashscope.aliyuncs.com/api/v2/apps/claude-code-proxy", "",
       "https://dashscope.aliyuncs.com/compatible-mode/v1", ""},
      // Only aliyun entries move their Anthropic endpoint.
      {"lingma", "https://dashscope.aliyuncs.com/apps/anthropic", "",
       "https://dashscope.aliyuncs.com/apps/anthropic", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.host);
    UserProviderConfig cfg = Entry(c.provider, "", c.host);
    cfg.AnthropicHost = c.anthropic;
    WriteUser(Json{{"providerConfigs", {Json(cfg)}}});
    // The text as the test wrote it, so that any later difference comes from the store.
    const std::string before = test::ReadText(UserFile());
    auto store = NewStore(Dir());
    const auto got = store->GetUserConfig(c.provider);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Host, c.want_host);
    EXPECT_EQ(got->AnthropicHost, c.want_anthropic);
    // In these rows a migration always alters the host, so comparing hosts tells whether the file
    // should have been rewritten. The last row expects the same host and therefore the same text.
    const bool moved = std::string(c.host) != c.want_host;
    EXPECT_EQ(test::ReadText(UserFile()) != before, moved);
    if (moved) {
      EXPECT_EQ(ReadUser()["providerConfigs"][0]["host"], c.want_host);
    }
  }
}

TEST_F(ModelcfgStoreTest, ClearKeyOfAnOlderFileIsStoredProtectedAtTheNextChange) {
  WriteUser(Json{{"providerConfigs", {Json(Entry("deepseek", "sk-clear-123"))}}});
  auto store = NewStore(Dir());
  EXPECT_EQ(store->GetProviderByID("deepseek").api_key, "sk-clear-123");
  EXPECT_NE(test::ReadText(UserFile()).find("sk-clear-123"), std::string::npos);  // not yet

  // A change to another provider is enough, since each save writes the whole document and protects
  // the keys in it.
  store->SaveUserProviderConfig(Entry("openai", "sk-open"));
  const std::string text = test::ReadText(UserFile());
  EXPECT_EQ(text.find("sk-clear-123"), std::string::npos);
  EXPECT_EQ(text.find("sk-open"), std::string::npos);
  const Json doc = ReadUser();
  EXPECT_TRUE(doc["providerConfigs"][0]["apiKey"].get<std::string>().starts_with("pnsec1:"));
  EXPECT_EQ(Mode(UserFile()), 0600u);

  // The restart must recover both keys from the folder. They are read through two different
  // look-ups, which have to agree on giving the clear text.
  platform::ForgetSecretKeys();
  auto again = NewStore(Dir());
  EXPECT_EQ(again->GetProviderByID("deepseek").api_key, "sk-clear-123");
  EXPECT_EQ(again->GetProviderConfigByID("openai").api_key, "sk-open");
}

TEST_F(ModelcfgStoreTest, KeyFromAnotherAccountIsKeptAsStored) {
  // Protected under another data folder, so the store's own folder cannot unprotect it.
  const std::string foreign = platform::ProtectSecret(home_.Root() / "other", "sk-foreign");
  WriteUser(Json{
      {"providerConfigs", {Json(Entry("openai", foreign, "h")), Json(Entry("groq", foreign))}}});
  test::CapturedLog log(home_.Root() / "log.txt");
  auto store = NewStore(Dir());
  // The look-up gives no key instead of the protected text, which would be useless in a request.
  // The log names the provider but must not quote the stored value.
  EXPECT_EQ(store->GetProviderByID("openai").api_key, "");
  EXPECT_NE(log.Text().find("provider openai"), std::string::npos);
  EXPECT_EQ(log.Text().find(foreign), std::string::npos);

  store->SaveUserProviderConfig(Entry("openai", "", "h2"));  // no new key: the stored one stays
  // A change that has nothing to do with either key, to show that the held texts survive repeated
  // saves.
  store->AddCustomProvider(Custom("mine"));
  EXPECT_EQ(ReadUser()["providerConfigs"][0]["apiKey"], foreign);
  EXPECT_EQ(ReadUser()["providerConfigs"][1]["apiKey"], foreign);

  store->SaveUserProviderConfig(Entry("openai", "sk-new"));
  // Deleting the entry drops the held text too. The entry added next has no key and must be saved
  // without one; it lands at index 1 again, behind openai.
  store->DeleteUserProviderConfig("groq");
  store->SaveUserProviderConfig(Entry("groq"));
  EXPECT_EQ(test::ReadText(UserFile()).find(foreign), std::string::npos);
  EXPECT_EQ(ReadUser()["providerConfigs"][1]["apiKey"], "");
  platform::ForgetSecretKeys();
  EXPECT_EQ(NewStore(Dir())->GetProviderByID("openai").api_key, "sk-new");
}

// A save that fails as on a full disk: the change is answered with the error and taken
// back, so neither a look-up nor the next successful save sees it.
TEST_F(ModelcfgStoreTest, FailedSaveTakesTheChangeBack) {
  struct Case {
    const char* name;
    std::function<void(Store&)> change;
  };
  // One row for each of the store's five mutators, as each must undo its change.
  const std::vector<Case> cases = {
      {"SaveUserProviderConfig",
       [](Store& s) { s.SaveUserProviderConfig(Entry("openai", "sk-refused")); }},
      {"AddCustomProvider", [](Store& s) { s.AddCustomProvider(Custom("refused")); }},
      {"UpsertCustomProvider",
       [](Store& s) { s.UpsertCustomProvider(Custom("mine", "anthropic")); }},
      {"DeleteCustomProvider", [](Store& s) { s.DeleteCustomProvider("mine"); }},
      {"DeleteUserProviderConfig", [](Store& s) { s.DeleteUserProviderConfig("openai"); }},
  };
  constexpr std::uint64_t kLimitBytes = 16;  // far below the document
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder. AddCustomProvider appends without checking, so a
    // folder left by the case before would give two "mine" rows.
    fs::remove_all(Dir());
    platform::ForgetSecretKeys();
    auto store = NewStore(Dir());
    store->SaveUserProviderConfig(Entry("openai", "sk-kept", "h"));
    store->AddCustomProvider(Custom("mine"));
    // The state before the refused change, against which memory, the next save and a restart are
    // compared.
    const auto providers = store->GetAllProviders();
    const auto config = store->GetUserConfig("openai");
    {
      // Limited to this block, because the later saves have to succeed.
      test::FileSizeLimit full(kLimitBytes);
      EXPECT_THROW(c.change(*store), common::Error);
    }
    EXPECT_EQ(store->GetAllProviders(), providers);
    EXPECT_EQ(store->GetUserConfig("openai"), config);
    // There is no entry with this id, so nothing changes, but the document is still written. A
    // refused change left in memory would reach the disk here.
    store->DeleteUserProviderConfig("never");  // a later save that succeeds
    EXPECT_EQ(store->GetAllProviders(), providers);
    EXPECT_EQ(store->GetUserConfig("openai"), config);
    platform::ForgetSecretKeys();
    // The restart reads the file, so it shows what that save wrote and not what the first store
    // remembers.
    auto again = NewStore(Dir());
    EXPECT_EQ(again->GetAllProviders(), providers);
    EXPECT_EQ(again->GetProviderByID("openai").api_key, "sk-kept");
  }
}

TEST_F(ModelcfgStoreTest, CorruptUserFileIsSetAside) {
  // Cut off inside the key, so the parser fails right where its message could quote a part of it.
  const std::string broken = R"({"providerConfigs": [{"providerId": "openai", "apiKey": "sk-)";
  test::WriteText(UserFile(), broken);
  test::CapturedLog log(home_.Root() / "log.txt");
  auto store = NewStore(Dir());
  EXPECT_FALSE(store->GetUserConfig("openai").has_value());
  EXPECT_FALSE(fs::exists(UserFile()));
  std::vector<fs::path> aside;
  // Looked up by the start of the name, as the rest of it is chosen when the file is set aside.
  for (const auto& e : fs::directory_iterator(Dir())) {
    if (e.path().filename().string().starts_with("providers_user.json.corrupt-")) {
      aside.push_back(e.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::ReadText(aside[0]), broken);
  // Checks the log for the start of the key, since the parser's own message could have carried it
  // there.
  EXPECT_EQ(log.Text().find("sk-"), std::string::npos);

  // The new settings go to a fresh user file, and the copy set aside keeps its text.
  store->SaveUserProviderConfig(Entry("openai", "sk-1"));
  EXPECT_EQ(test::ReadText(aside[0]), broken);
}

TEST_F(ModelcfgStoreTest, SavedUserFileForm) {
  auto store = NewStore(Dir());
  store->AddCustomProvider(Custom("mine", "Mine", "openai"));
  // Fixes the text byte for byte. Empty lists are written as null, an empty description or default
  // host is kept as "", and the empty Anthropic and Responses hosts are left out. There is no
  // newline at the end.
  EXPECT_EQ(test::ReadText(UserFile()), R"({
  "providerConfigs": null,
  "customProviders": [
    {
      "id": "mine",
      "name": "Mine",
      "description": "",
      "icon": "",
      "color": "",
      "defaultHost": "",
      "docsUrl": "",
      "apiType": "openai",
      "models": null,
      "isCustom": true
    }
  ]
})");
  EXPECT_EQ(Mode(UserFile()), 0600u);
}

TEST_F(ModelcfgStoreTest, FailedWriteIsReportedAndTakenBack) {
  auto store = NewStore(Dir());
  // Made after NewStore, so that loading does not meet it. A file cannot take the place of a
  // folder, and the inner folder keeps it from being empty.
  fs::create_directories(UserFile() / "blocker");  // a folder where the file should go
  EXPECT_THROW(store->SaveUserProviderConfig(Entry("openai", "sk-1")), common::Error);
  // The built-in row is still found, but the key of the refused change is gone from memory.
  EXPECT_EQ(store->GetProviderByID("openai").api_key, "");
}

TEST_F(ModelcfgStoreTest, LookupsByModel) {
  auto store = NewStore(Dir());
  const ModelInfo own = Model("llama-own");
  store->SaveUserProviderConfig(WithModels("groq", {own}, true));
  // Lists the same model without the flag, so this entry must not count and the model belongs to
  // groq.
  store->SaveUserProviderConfig(WithModels("xai", {own}, false));
  struct Case {
    const char* model;
    const char* provider;  // "" for none
  };
  // The first row that lists a model wins, which is why "deepseek-v3" belongs to 4sapi. Matching
  // respects case, and an empty id matches no row.
  const Case cases[] = {
      {"gpt-4o", "openai"},
      {"kimi-latest", "moonshot"},
      {"claude-3-5-sonnet-20241022", "anthropic"},
      {"deepseek-v3", "4sapi"},
      {"llama-own", "groq"},
      {"GPT-4O", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const ProviderLookup got = store->ProviderForModel(c.model);
    EXPECT_EQ(got.found, *c.provider != '\0') << c.model;
    EXPECT_EQ(got.provider.ID, c.provider) << c.model;
  }
  // Found through its own list, but the user's list is the effective one.
  EXPECT_EQ(store->ProviderForModel("gemma2-9b-it").models, std::vector<ModelInfo>{own});
  EXPECT_EQ(store->GetProviderConfigForModel("gpt-4o").host, kOpenAIHost);
  // A model nobody lists gives default endpoints, not an error.
  EXPECT_EQ(store->GetProviderConfigForModel("nope"), ProviderEndpoints{});
}

TEST_F(ModelcfgStoreTest, LookupsById) {
  auto store = NewStore(Dir());
  // The list is filled but the flag is off, so the built-in models must come back while the key
  // and host of the same entry apply.
  UserProviderConfig deepseek = WithModels("deepseek", {Model("ignored")}, false);
  deepseek.APIKey = "sk-d";
  deepseek.Host = "https://proxy/v1";
  store->SaveUserProviderConfig(deepseek);
  UserProviderConfig aliyun = Entry("aliyun");
  aliyun.AnthropicHost = "https://a";
  aliyun.ResponsesHost = "https://r";
  store->SaveUserProviderConfig(aliyun);
  store->SaveUserProviderConfig(WithModels("ollama", {}, true));

  const ProviderLookup d = store->GetProviderByID("deepseek");
  EXPECT_TRUE(d.found);
  EXPECT_EQ(d.host, "https://proxy/v1");
  EXPECT_EQ(d.api_key, "sk-d");
  EXPECT_EQ(d.models, store->GetBuiltinModels("deepseek"));  // hasModels false
  // The row inside the answer keeps its own default; the user's host shows in the host field
  // alone.
  EXPECT_EQ(d.provider.DefaultHost, "https://api.deepseek.com/v1");
  EXPECT_TRUE(store->GetProviderByID("ollama").models.empty());  // the user's empty list
  EXPECT_FALSE(store->GetProviderByID("").found);
  EXPECT_FALSE(store->GetProviderByID("DeepSeek").found);

  // The three parts come from different places: the host from the row, because the entry has none,
  // the Anthropic host from the entry, and no key.
  EXPECT_EQ(
      store->GetProviderConfigByID("aliyun"),
      (ProviderEndpoints{"https://dashscope.aliyuncs.com/compatible-mode/v1", "https://a", ""}));
  // Without a user entry both hosts are the row's defaults, which are the same address for this
  // provider.
  EXPECT_EQ(
      store->GetProviderConfigByID("siliconflow"),
      (ProviderEndpoints{"https://api.siliconflow.cn/v1", "https://api.siliconflow.cn/v1", ""}));
  EXPECT_EQ(store->GetProviderConfigByID("nope"), ProviderEndpoints{});
  EXPECT_EQ(store->GetResponsesHostByID("openai"), kOpenAIHost);
  // The user's Responses host replaces the default, while deepseek has neither and gives an empty
  // text.
  EXPECT_EQ(store->GetResponsesHostByID("aliyun"), "https://r");
  EXPECT_EQ(store->GetResponsesHostByID("deepseek"), "");
  EXPECT_EQ(store->GetResponsesHostByID("nope"), "");
  EXPECT_EQ(resolveHost(*store, "deepseek"), "https://proxy/v1");
  EXPECT_EQ(resolveHost(*store, "groq"), "https://api.groq.com/openai/v1");
  EXPECT_EQ(resolveHost(*store, "nope"), "");
  EXPECT_TRUE(store->GetBuiltinModels("nope").empty());
}

TEST_F(ModelcfgStoreTest, CustomProviders) {
  auto store = NewStore(Dir());
  Provider first = Custom("mine", "First");
  first.DefaultHost = "https://1";
  store->AddCustomProvider(first);
  store->AddCustomProvider(Custom("mine", "Second"));
  // Reuses a built-in id and lists a model of its own, so it can be found by that model but not by
  // its id.
  Provider shadow = Custom("openai", "Shadow");
  shadow.Models = {Model("shadow-m")};
  store->AddCustomProvider(shadow);
  const std::vector<Provider> all = store->GetAllProviders();
  // 23 built-in rows and 3 custom ones. The custom rows follow in the order they were added, at
  // the indexes 23, 24 and 25.
  ASSERT_EQ(all.size(), 26u);
  EXPECT_EQ(all[23].Name, "First");
  // Set by the store, since Custom() does not set it.
  EXPECT_TRUE(all[24].IsCustom);
  EXPECT_EQ(store->GetProviderByID("mine").provider.Name, "First");
  EXPECT_EQ(store->GetProviderByID("openai").provider.Name, "OpenAI");
  EXPECT_EQ(resolveHost(*store, "mine"), "https://1");
  EXPECT_EQ(store->ProviderForModel("shadow-m").provider.Name, "Shadow");
  EXPECT_TRUE(store->GetBuiltinModels("mine").empty());

  // Takes the place of "First", the first row with this id; "Second" stays behind it.
  store->UpsertCustomProvider(Custom("mine", "Replaced"));
  store->UpsertCustomProvider(Custom("new", "New"));
  EXPECT_EQ(store->GetProviderByID("mine").provider.Name, "Replaced");
  EXPECT_EQ(store->GetAllProviders().back().ID, "new");

  store->SaveUserProviderConfig(Entry("openai", "k"));
  store->SaveUserProviderConfig(Entry("mine", "k"));
  store->DeleteCustomProvider("openai");  // the shadow row and the user entry go, the row stays
  EXPECT_TRUE(store->GetProviderByID("openai").found);
  EXPECT_FALSE(store->GetUserConfig("openai").has_value());
  // Removes "Replaced" and "Second" together. If just one went, the look-up below would find the
  // other.
  store->DeleteCustomProvider("mine");
  EXPECT_FALSE(store->GetProviderByID("mine").found);
  EXPECT_FALSE(store->GetUserConfig("mine").has_value());
  EXPECT_EQ(Ids(NewStore(Dir())->GetAllProviders()).back(), "new");  // what was saved
}

TEST_F(ModelcfgStoreTest, SaveUserProviderConfigReplacesTheFirstEntry) {
  // Two entries for one provider can come from a file, though SaveUserProviderConfig does not make
  // a second one.
  WriteUser(Json{{"providerConfigs",
                  {Json(Entry("groq", "", "https://1")), Json(Entry("groq", "", "https://2"))}}});
  auto store = NewStore(Dir());
  EXPECT_EQ(store->GetUserConfig("groq")->Host, "https://1");
  store->SaveUserProviderConfig(Entry("groq", "", "https://3"));
  const Json doc = ReadUser();
  // The save changes the entry that look-ups read, the first, and leaves the second in the file as
  // it was.
  ASSERT_EQ(doc["providerConfigs"].size(), 2u);
  EXPECT_EQ(doc["providerConfigs"][0]["host"], "https://3");
  EXPECT_EQ(doc["providerConfigs"][1]["host"], "https://2");
}

TEST_F(ModelcfgStoreTest, ApiStyle) {
  auto store = NewStore(Dir());
  // A row without a style, to tell it apart from an unknown provider: "bare" gives an empty text,
  // "nope" gives "openai".
  store->AddCustomProvider(Custom("bare"));
  store->AddCustomProvider(Custom("own", "", "anthropic"));
  UserProviderConfig deepseek = Entry("deepseek");
  // The built-in row has a style too, but the user's value goes first.
  deepseek.ApiType = "anthropic";
  store->SaveUserProviderConfig(deepseek);
  store->SaveUserProviderConfig(Entry("google"));  // empty apiType: the row's applies
  struct Case {
    const char* id;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"nope", "openai"},
      {"anthropic", "anthropic"},
      {"bare", ""},
      {"own", "anthropic"},
      {"deepseek", "anthropic"},
      {"google", "google"},
      {"ollama", "ollama"},
  };
  for (const Case& c : cases) EXPECT_EQ(store->ResolveApiType(c.id), c.want) << c.id;
  // The free function does not treat an empty id specially: it finds no row and gives the default,
  // where the method answers with an empty text.
  EXPECT_EQ(resolveApiType(*store, ""), "openai");
}

}  // namespace
}  // namespace pendrel::modelcfg
