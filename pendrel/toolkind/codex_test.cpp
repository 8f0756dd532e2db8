/*
 * Tests the steps that set Codex up with a custom provider: a model list becomes a JSON catalog,
 * the catalog's path goes into a generated launcher script, and both are stored under names hashed
 * from their own text. The local tests write these files to a private folder and run the launcher
 * against a fake command, while the remote tests write them through a project file system and
 * check the CODEX_PATH and CODEX_CONFIG values handed back. The address tests first normalise a
 * base URL, then probe it against a small HTTP server running on its own thread. Expected file
 * names and texts are mostly rebuilt with the same builders, so the golden text tests are what pin
 * the exact bytes.
 */
#include "pendrel/toolkind/codex.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/error.h"
#include "common/fileio.h"
#include "pendrel/platform/process.h"
#include "pendrel/sshfs/paths.h"
#include "tests/support/test_support.h"

namespace pendrel::toolkind {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using modelcfg::ModelInfo;

// The message of the common::Error that fn throws; fails the test when it throws nothing.
template <typename Fn>
std::string ErrorOf(Fn&& fn) {
  // Catches common::Error alone; another exception type leaves the helper and ends the calling
  // test.
  try {
    fn();
  } catch (const common::Error& e) {
    return e.what();
  }
  // ADD_FAILURE records the failure and carries on, which a function returning a string needs:
  // gtest's fatal FAIL() compiles only in functions returning void.
  ADD_FAILURE() << "no error";
  return {};
}

mode_t ModeOf(const fs::path& path) {
  // Zeroed first, so a failed stat yields mode 0 instead of reading uninitialised memory.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, so a regular file with mode 0100644 compares equal to 0644.
  return st.st_mode & 07777;
}

std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  // Directory iteration has no defined order, hence the sort that follows.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The defaults leave display name, context length and tags unset, so a bare Model("a") also
// exercises the catalog's fallbacks.
ModelInfo Model(std::string id, std::string display = "", std::int64_t context = 0,
                std::vector<std::string> tags = {}) {
  ModelInfo m;
  m.ID = std::move(id);
  m.DisplayName = std::move(display);
  m.ContextLen = context;
  m.Tags = std::move(tags);
  return m;
}

// ---- Catalog -------------------------------------------------------------------------

constexpr std::string_view kGoldenCatalog = R"({
  "models": [
    {
      "slug": "custom-x",
      "display_name": "custom-x",
      "description": "Pendrel 自定义供应商模型",
      "default_reasoning_level": "high",
      "supported_reasoning_levels": [
        {
          "effort": "low",
          "description": "轻量推理"
        },
        {
          "effort": "high",
          "description": "深度推理"
        }
      ],
      "shell_type": "shell_command",
      "visibility": "list",
      "supported_in_api": true,
      "priority": 0,
      "base_instructions": "",
      "supports_reasoning_summaries": false,
      "default_reasoning_summary": "none",
      "support_verbosity": false,
      "apply_patch_tool_type": "freeform",
      "truncation_policy": {
        "mode": "bytes",
        "limit": 10000
      },
      "context_window": 131072,
      "max_context_window": 131072,
      "effective_context_window_percent": 95,
      "supports_parallel_tool_calls": false,
      "experimental_supported_tools": [],
      "input_modalities": [
        "text"
      ]
    },
    {
      "slug": "m1",
      "display_name": "Model One",
      "description": "Pendrel 自定义供应商模型",
      "default_reasoning_level": "high",
      "supported_reasoning_levels": [
        {
          "effort": "low",
          "description": "轻量推理"
        },
        {
          "effort": "high",
          "description": "深度推理"
        }
      ],
      "shell_type": "shell_command",
      "visibility": "list",
      "supported_in_api": true,
      "priority": 1,
      "base_instructions": "",
      "supports_reasoning_summaries": true,
      "default_reasoning_summary": "none",
      "support_verbosity": false,
      "apply_patch_tool_type": "freeform",
      "truncation_policy": {
        "mode": "bytes",
        "limit": 10000
      },
      "context_window": 204800,
      "max_context_window": 204800,
      "effective_context_window_percent": 95,
      "supports_parallel_tool_calls": true,
      "experimental_supported_tools": [],
      "input_modalities": [
        "text",
        "image"
      ]
    },
    {
      "slug": "m2",
      "display_name": "m2",
      "description": "Pendrel 自定义供应商模型",
      "default_reasoning_level": "high",
      "supported_reasoning_levels": [
        {
          "effort": "low",
          "description": "轻量推理"
        },
        {
          "effort": "high",
          "description": "深度推理"
        }
      ],
      "shell_type": "shell_command",
      "visibility": "list",
      "supported_in_api": true,
      "priority": 2,
      "base_instructions": "",
      "supports_reasoning_summaries": false,
      "default_reasoning_summary": "none",
      "support_verbosity": false,
      "apply_patch_tool_type": "freeform",
      "truncation_policy": {
        "mode": "bytes",
        "limit": 10000
      },
      "context_window": 131072,
      "max_context_window": 131072,
      "effective_context_window_percent": 95,
      "supports_parallel_tool_calls": false,
      "experimental_supported_tools": [],
      "input_modalities": [
        "text"
      ]
    }
  ]
})";

// Input for the golden text. " m1 " is trimmed and its context of 200 becomes 200 * 1024 = 204800;
// m2's -1 falls back to 131072 and its blank display name to the id. The second m1 and the blank
// id are dropped. m2's tags "reasoning-lite" and "tool" resemble known tags but switch nothing on.
std::vector<ModelInfo> GoldenModels() {
  return {Model(" m1 ", " Model One ", 200, {" Tools ", "VISION", "Reasoning"}),
          Model("m2", "  ", -1, {"reasoning-lite", "tool"}), Model("m1", "duplicate", 9),
          Model("   ", "blank id")};
}

TEST(CodexCatalog, GoldenText) {
  // The chosen id is not in the list, so it is trimmed and put first with priority 0, which moves
  // m1 to 1 and m2 to 2. The comparison is on raw text, so key order, indentation and the lack of
  // a final newline count too.
  EXPECT_EQ(buildCodexModelCatalog(GoldenModels(), "  custom-x "), kGoldenCatalog);
}

// The chosen model is added at the front only when the list lacks it; otherwise the list order
// stands and the choice leaves no trace in the order.
TEST(CodexCatalog, SlugOrder) {
  const std::vector<ModelInfo> three = {Model("a"), Model("b"), Model("c")};
  const struct {
    const char* chosen;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"a", "b", "c"}},
      {"b", {"a", "b", "c"}},    // a listed choice keeps its place
      {" c ", {"a", "b", "c"}},  // compared trimmed
      {"z", {"z", "a", "b", "c"}},
  };
  for (const auto& c : cases) {
    const common::Json catalog = common::Json::parse(buildCodexModelCatalog(three, c.chosen));
    std::vector<std::string> slugs;
    // For an array, items() yields the index as a string, so stoi turns it back into the position
    // that priority must equal.
    for (const auto& [i, m] : catalog["models"].items()) {
      slugs.push_back(m["slug"]);
      EXPECT_EQ(m["priority"], std::stoi(i)) << c.chosen;
    }
    EXPECT_EQ(slugs, c.want) << c.chosen;
  }
}

TEST(CodexCatalog, NoModelIsAnError) {
  // Both an empty list and a list whose single id is blank leave nothing to write once the choice
  // is blank as well.
  for (const auto& models : {std::vector<ModelInfo>{}, std::vector<ModelInfo>{Model(" ")}}) {
    EXPECT_EQ(ErrorOf([&] { (void)buildCodexModelCatalog(models, "  "); }),
              "供应商没有可写入 Codex 的模型");
  }
  // A chosen id is enough by itself, even with no listed models.
  EXPECT_NO_THROW((void)buildCodexModelCatalog({}, "only-chosen"));
}

// Tags match trimmed and without regard to case, but as whole words: "tool" does not match the tag
// "tools".
TEST(CodexCatalog, ModelHasTag) {
  const ModelInfo m = Model("x", "", 0, {" Vision ", "tools"});
  EXPECT_TRUE(modelHasTag("vision", m));
  EXPECT_TRUE(modelHasTag("TOOLS", m));
  EXPECT_FALSE(modelHasTag("reasoning", m));
  EXPECT_FALSE(modelHasTag("tool", m));
}

// The short hash is the first 16 hex digits of the SHA-256, that is 8 of its 32 bytes. File names
// depend on it, so changing it gives the same text a new name and leaves earlier files behind.
TEST(CodexCatalog, FileNamesFromSha256) {
  EXPECT_EQ(codexShortHash(""), "e3b0c44298fc1c14");
  EXPECT_EQ(codexShortHash("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(codexModelCatalogFilename("abc"), "codex-model-catalog-ba7816bf8f01cfea.json");
}

// ---- Wrapper texts -------------------------------------------------------------------

TEST(CodexWrapperText, BothForms) {
  // The command is trimmed and its inner quotes are doubled for the batch file. The catalog path
  // has its backslashes turned into forward slashes and sits in single quotes inside the -c
  // argument. Lines end in CRLF.
  const CodexWrapper win = buildCodexAppServerWrapperContent(
      R"( C:\Tools\my "acp".exe )", R"(C:\Users\me\.pendrel\cat.json)", true);
  EXPECT_EQ(win.ext, ".cmd");
  EXPECT_EQ(
      win.text,
      "@echo off\r\n"
      "set \"CODEX_PATH=\"\r\n"
      R"("C:\Tools\my ""acp"".exe" cli %* -c "model_catalog_json='C:/Users/me/.pendrel/cat.json'")"
      "\r\n");

  // The POSIX form wraps a word in single quotes and writes an inner one as '"'"'. The catalog
  // path is quoted twice, first as the setting's value and then as part of the shell word, so the
  // quote in it's.json grows to 17 characters. The shell removes one layer and the inner quoting
  // reaches the command.
  const CodexWrapper posix =
      buildCodexAppServerWrapperContent("/opt/it's/codex-acp", "/home/me/a b/it's.json", false);
  EXPECT_EQ(posix.ext, ".sh");
  EXPECT_EQ(posix.text,
            "#!/bin/sh\n"
            "unset CODEX_PATH\n"
            R"(exec '/opt/it'"'"'s/codex-acp' cli "$@" -c )"
            R"('model_catalog_json='"'"'/home/me/a b/it'"'"'"'"'"'"'"'"'s.json'"'"'')"
            "\n");
}

// The rows also fix the order of the checks: blank command before blank catalog, and line breaks
// before characters that batch cannot escape. "/a\nb'.json" breaks both of the last two rules and
// is reported for its line break. On Windows a single quote in the catalog path or a percent sign
// in the command is refused.
TEST(CodexWrapperText, Refusals) {
  const struct {
    const char* command;
    const char* catalog;
    bool windows;
    const char* want;
  } cases[] = {
      {"  ", "/c.json", false, "Codex ACP 启动命令为空"},
      {"", "", true, "Codex ACP 启动命令为空"},
      {"acp", " \t", false, "Codex 模型目录路径为空"},
      {"acp", "/a\nb.json", false, "Codex 启动路径包含换行符"},
      {"ac\rp", "/c.json", true, "Codex 启动路径包含换行符"},
      {"acp", "/a\nb'.json", true, "Codex 启动路径包含换行符"},
      {"acp", "C:\\it's\\c.json", true, "Codex 启动路径包含批处理无法安全转义的字符"},
      {"%TEMP%\\acp", "C:\\c.json", true, "Codex 启动路径包含批处理无法安全转义的字符"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        ErrorOf([&] { (void)buildCodexAppServerWrapperContent(c.command, c.catalog, c.windows); }),
        c.want)
        << c.command << " " << c.catalog;
  }
  // The POSIX form quotes what the batch form cannot.
  EXPECT_NO_THROW((void)buildCodexAppServerWrapperContent("%acp", "/it's.json", false));
}

// ---- Local files ---------------------------------------------------------------------

class CodexLocalFiles : public ::testing::Test {
 protected:
  // Installs a fake codex-acp that prints its arguments one per line and then CODEX_PATH. The
  // folder name has a space, so a launcher that failed to quote the command would not run. The
  // expansion uses "-" rather than ":-", so it tells an unset variable from an empty one.
  void SetUp() override {
    bin_ = home_.Root() / "bin dir";
    test::WriteText(bin_ / "codex-acp",
                    "#!/bin/sh\n"
                    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
                    "printf 'CODEX_PATH=%s\\n' \"${CODEX_PATH-<unset>}\"\n");
    // The launcher execs this file directly, which fails without the execute bit.
    fs::permissions(bin_ / "codex-acp", fs::perms(0755));
    // The test folder comes first, so the bare name codex-acp resolves to the fake even on a
    // machine with a real one.
    env_.Set("PATH", bin_.string() + ":/usr/bin:/bin");
  }

  test::PrivateHome home_;
  // Names the variables changed here: PATH in SetUp and CODEX_PATH in the test that runs the
  // launcher.
  test::ScopedEnv env_{"PATH", "CODEX_PATH"};
  fs::path bin_;
};

// Two starts with the same input must end with the same two files, since the names are derived
// from the contents.
TEST_F(CodexLocalFiles, WrittenOnceThenReused) {
  const fs::path folder = home_.Root() / "topics" / "t1";
  const std::vector<ModelInfo> models = {Model("m1"), Model("m2")};
  std::string catalog;
  std::string wrapper;
  for (int start = 0; start < 2; ++start) {
    catalog = ensureCodexModelCatalog(folder, models, "m2");
    // An empty command falls back to codex-acp, looked up in PATH; the expected text below shows
    // that the full path is what gets written.
    wrapper = ensureCodexAppServerWrapper(folder, catalog, "");
  }
  const std::string catalog_text = buildCodexModelCatalog(models, "m2");
  EXPECT_EQ(catalog, (folder / codexModelCatalogFilename(catalog_text)).string());
  EXPECT_EQ(test::ReadText(catalog), catalog_text);
  // The catalog is plain data and stays at 0644, while the launcher needs 0755 to be started as a
  // program.
  EXPECT_EQ(ModeOf(catalog), 0644u);
  const CodexWrapper want =
      buildCodexAppServerWrapperContent((bin_ / "codex-acp").string(), catalog, false);
  // The hash covers the whole launcher text, including the command and catalog path, so a change
  // in either leads to a new file name.
  EXPECT_EQ(wrapper, (folder / ("codex-app-server-" + codexShortHash(want.text) + ".sh")).string());
  EXPECT_EQ(test::ReadText(wrapper), want.text);
  EXPECT_EQ(ModeOf(wrapper), 0755u);
  EXPECT_EQ(FilesIn(folder).size(), 2u);

  // An existing file of the name is taken as it is.
  test::WriteText(catalog, "kept");
  // Presence of the name is enough: the contents are not compared with the hash, so altered text
  // survives.
  EXPECT_EQ(ensureCodexModelCatalog(folder, models, "m2"), catalog);
  EXPECT_EQ(test::ReadText(catalog), "kept");
  // A different model list gets a file of its own; the old one stays.
  EXPECT_NE(ensureCodexModelCatalog(folder, models, "m3"), catalog);
  // "m3" is not listed, so it is added to the catalog; the text and therefore the hash change, and
  // a third file appears beside the catalog and launcher.
  EXPECT_EQ(FilesIn(folder).size(), 3u);
}

// Runs the generated script for real, which checks the quoting by its effect and not just by its
// text. The catalog file does not exist; building the launcher needs only its path.
TEST_F(CodexLocalFiles, WrapperRunsCommandWithCatalog) {
  const fs::path catalog = home_.Root() / "it's a dir" / "cat.json";
  const std::string wrapper = ensureCodexAppServerWrapper(home_.Root() / "t", catalog.string(), "");
  // CODEX_PATH points at the launcher itself, as it does in a configured session. The script must
  // clear it before starting the command, and the last output line proves that it does.
  env_.Set("CODEX_PATH", wrapper);
  platform::SpawnOptions options;
  // A spaced argument, an empty one and one with an equals sign show that "$@" keeps argument
  // boundaries; an unquoted $* would split the first and lose the second.
  options.argv = {"/bin/sh", wrapper, "a b", "", "--flag=x y"};
  options.capture_stdout = true;
  options.stdin_null = true;
  platform::Process process = platform::Spawn(options);
  // Output is read to its end before Wait, so the child cannot block on a full pipe while the
  // parent waits for it to exit.
  const std::string out = process.ReadAllStdout();
  EXPECT_TRUE(process.Wait().Success());
  const std::string root = home_.Root().string();
  // The fixed "cli" comes before the caller's arguments and the -c setting after them. The shell
  // has removed its own quoting layer, so the value still shows the inner '"'"' form.
  EXPECT_EQ(out, "cli\na b\n\n--flag=x y\n-c\nmodel_catalog_json='" + root +
                     "/it'\"'\"'s a dir/cat.json'\nCODEX_PATH=<unset>\n");
}

TEST_F(CodexLocalFiles, Errors) {
  EXPECT_EQ(ErrorOf([] { (void)resolveCodexACPCommand("no-such-codex-acp"); }),
            "找不到 Codex ACP 命令 \"no-such-codex-acp\": executable file not found in $PATH");
  // A blank name means codex-acp from PATH, and a full path to an existing command comes back
  // unchanged.
  EXPECT_EQ(resolveCodexACPCommand("  "), (bin_ / "codex-acp").string());
  EXPECT_EQ(resolveCodexACPCommand((bin_ / "codex-acp").string()), (bin_ / "codex-acp").string());
  EXPECT_EQ(ErrorOf([&] { (void)ensureCodexAppServerWrapper(home_.Root(), "/c.json", "nope"); }),
            "找不到 Codex ACP 命令 \"nope\": executable file not found in $PATH");
  // The command resolves here, so the blank catalog path is what gets reported.
  EXPECT_EQ(ErrorOf([&] { (void)ensureCodexAppServerWrapper(home_.Root(), " ", ""); }),
            "Codex 模型目录路径为空");

  // A file where the folder should be: the check fails for a reason other than absence.
  const fs::path file = home_.Root() / "plain";
  test::WriteText(file, "x");
  // The wanted path lies beneath a plain file, which gives ENOTDIR. It must surface as an error
  // and not be taken as "file missing, write it".
  EXPECT_EQ(ErrorOf([&] { (void)ensureCodexModelCatalog(file, {Model("m")}, ""); }),
            "检查 Codex 模型目录失败: Not a directory");
  EXPECT_EQ(ErrorOf([&] { (void)ensureCodexAppServerWrapper(file, "/c.json", ""); }),
            "检查 Codex app-server 启动器失败: Not a directory");
  EXPECT_EQ(ErrorOf([&] { (void)ensureCodexModelCatalog(home_.Root(), {}, ""); }),
            "供应商没有可写入 Codex 的模型");
}

// ---- Base address --------------------------------------------------------------------

TEST(CodexBaseURL, Normalise) {
  // Blanks and trailing slashes go first, then one final /responses in any letter case:
  // ".../v1/responses//" becomes ".../v1/responses" and then ".../v1". The rest keeps its case and
  // port, and "responses-beta" stays because the whole segment must match.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://api.example.com/v1/Responses/", "https://api.example.com/v1"},
      {"  https://api.example.com/v1/RESPONSES  ", "https://api.example.com/v1"},
      {"https://api.example.com/v1/responses//", "https://api.example.com/v1"},
      {"https://api.example.com/responses", "https://api.example.com"},
      {"https://api.example.com/v1///", "https://api.example.com/v1"},
      {"HTTP://Api.Example.com:8443/V1", "HTTP://Api.Example.com:8443/V1"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://api.example.com/v1/responses-beta", "https://api.example.com/v1/responses-beta"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeCodexResponsesBaseURL(c.in), c.want) << c.in;
}

// Messages quote the address as it was given, which is why the last row keeps its leading space. "
// / " counts as empty after trimming, but "/responses" is a malformed address and not an empty
// one. The scheme is judged once there is an address with a scheme and host.
TEST(CodexBaseURL, Refusals) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "地址为空"},
      {"  / ", "地址为空"},
      {"api.example.com/v1", "地址格式无效: \"api.example.com/v1\""},
      {"/responses", "地址格式无效: \"/responses\""},
      {"http://", "地址格式无效: \"http://\""},
      {"ftp://files.example.com", "地址必须使用 http 或 https: \"ftp://files.example.com\""},
      {"https://x.example.com/v1?key=1",
       "地址不能包含查询参数或片段: \"https://x.example.com/v1?key=1\""},
      {"https://x.example.com/v1#top",
       "地址不能包含查询参数或片段: \"https://x.example.com/v1#top\""},
      {" https://x.example.com/v1?a=1/responses",
       "地址不能包含查询参数或片段: \" https://x.example.com/v1?a=1/responses\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { (void)normalizeCodexResponsesBaseURL(c.in); }), c.want) << c.in;
  }
}

// ---- Probe ---------------------------------------------------------------------------

struct SeenRequest {
  std::string method;
  std::string target;
  std::string body;
  std::string content_type;
  // Empty optional when the header was absent, which differs from a header sent with an empty
  // value.
  std::optional<std::string> authorization;
};

// An HTTP server on 127.0.0.1 that answers every request with one status and body, or
// accepts and never answers (stall).
class ResponsesServer {
 public:
  // The first accept is queued before the thread starts; otherwise io_.run() could find no work
  // and return at once. The acceptor is already bound by its member initialiser, so Base() works
  // as soon as the constructor returns.
  ResponsesServer() {
    Accept();
    thread_ = std::jthread([this] { io_.run(); });
  }
  // jthread's own stop request means nothing to io_, so io_.stop() has to make run() return before
  // the join. Joining here ends the handlers before the members they use are destroyed.
  ~ResponsesServer() {
    io_.stop();
    thread_.join();
  }

  // Holds for later requests until the next call. Status and body change under one lock, so a
  // request cannot get the new status with the old body.
  void Answer(unsigned status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // There is no way back from stalling. The flag is atomic because the test thread sets it while
  // the io thread reads it.
  void Stall() { stall_ = true; }
  std::string Base() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Returns a copy, so a test can inspect the requests without holding the lock.
  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Takes one connection and then queues itself again; without that second call the server would
  // answer a single request. An accept error ends the loop.
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      if (stall_) {
        // The socket is kept so that the connection stays open. Letting it go would close it, and
        // the client would see a disconnect instead of running into its time limit.
        stalled_.push_back(std::move(socket));
      } else {
        Serve(socket);
      }
      Accept();
    });
  }

  // Reads and writes synchronously on the io thread, so connections are handled one after another.
  // A request that cannot be read is neither recorded nor answered.
  void Serve(asio::ip::tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    http::response<http::string_body> res;
    {
      // Recording and choosing the answer share one lock, which is released before the network
      // write.
      std::lock_guard lock(mu_);
      SeenRequest seen{std::string(req.method_string()), std::string(req.target()), req.body(),
                       std::string(req[http::field::content_type]), std::nullopt};
      // Looked up with find because operator[] gives an empty string for a missing field, hiding
      // the difference the tests check.
      if (req.find(http::field::authorization) != req.end()) {
        seen.authorization = std::string(req[http::field::authorization]);
      }
      // Stored before the response is written, so a client that has its answer will find its
      // request in Seen().
      seen_.push_back(std::move(seen));
      res.result(status_);
      res.body() = body_;
    }
    // Serve reads one request per connection, so the client must be told not to reuse it.
    res.keep_alive(false);
    // Sets the content length from the body, so it has to come after the body is assigned.
    res.prepare_payload();
    http::write(socket, res, ec);  // the client may stop reading early
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }

  asio::io_context io_;
  // Port 0 lets the system choose a free port, which Base() reads back; parallel test runs do not
  // compete for a fixed one.
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<bool> stall_{false};
  // Declared after io_, so these sockets are destroyed before the io_context they belong to.
  std::vector<asio::ip::tcp::socket> stalled_;  // io thread only
  std::mutex mu_;
  unsigned status_ = 200;          // guarded by mu_
  std::string body_;               // guarded by mu_
  std::vector<SeenRequest> seen_;  // guarded by mu_
  std::jthread thread_;
};

// The probe asks whether the endpoint exists, not whether its empty request succeeds: 400, 422 and
// 429 pass along with 200. 401 and 403 blame the key, 404, 405 and 501 mean the API is
// unsupported, and the other rows, 204 included, are general failures that quote the body if there
// is one.
TEST(CodexProbe, StatusTable) {
  ResponsesServer server;
  const std::string base = server.Base() + "/v1";
  const std::string url = base + "/responses";
  // After trimming, the excerpt in the message is cut at 240 characters and marked with "...". Of
  // the 300 a's 240 remain, and the b's do not show.
  const std::string long_body = "  " + std::string(300, 'a') + std::string(100000, 'b');
  const struct {
    unsigned status;
    std::string body;
    std::string want;  // empty: success
  } cases[] = {
      {200, "{}", ""},
      {400, "{\"error\":\"empty\"}", ""},
      {429, "", ""},
      {422, std::string(5000, 'x'), ""},
      {401, "", "Responses 端点 " + url + " 存在，但鉴权失败（HTTP 401），请检查 API Key"},
      {403, "no", "Responses 端点 " + url + " 存在，但鉴权失败（HTTP 403），请检查 API Key"},
      {404, "",
       "Codex 仅支持 OpenAI Responses API；" + base +
           " 不支持 /responses（HTTP 404），必须配置支持 Responses 的地址"},
      {405, "",
       "Codex 仅支持 OpenAI Responses API；" + base +
           " 不支持 /responses（HTTP 405），必须配置支持 Responses 的地址"},
      {501, "",
       "Codex 仅支持 OpenAI Responses API；" + base +
           " 不支持 /responses（HTTP 501），必须配置支持 Responses 的地址"},
      {500, " \n internal oops \n",
       "测试 Responses 端点 " + url + " 失败（HTTP 500）: internal oops"},
      {500, "", "测试 Responses 端点 " + url + " 失败（HTTP 500）"},
      {502, long_body,
       "测试 Responses 端点 " + url + " 失败（HTTP 502）: " + std::string(240, 'a') + "..."},
      {204, "", "测试 Responses 端点 " + url + " 失败（HTTP 204）"},
  };
  for (const auto& c : cases) {
    server.Answer(c.status, c.body);
    if (c.want.empty()) {
      // Passing rows use a trailing slash and failing rows none; the target check below expects
      // the same path for both.
      EXPECT_NO_THROW(probeCodexResponsesEndpoint(base + "/", "k-1")) << c.status;
    } else {
      EXPECT_EQ(ErrorOf([&] { probeCodexResponsesEndpoint(base, "k-1"); }), c.want) << c.status;
    }
  }
  const auto seen = server.Seen();
  // One request per row, so the probe does not retry, not even after 429 or 500.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.target, "/v1/responses");
    EXPECT_EQ(s.body, "{}");
    EXPECT_EQ(s.content_type, "application/json");
    EXPECT_EQ(s.authorization, "Bearer k-1");
  }
}

// The Responses address wins when set, and the compatible address is used when it is blank. The
// result is the normalised address, returned once the probe accepts it; 400 counts as acceptance.
TEST(CodexProbe, ResolveUsesNormalisedAddress) {
  ResponsesServer server;
  server.Answer(400, "");
  EXPECT_EQ(resolveCodexResponsesBaseURL(server.Base() + "/v1/Responses/", "http://unused", ""),
            server.Base() + "/v1");
  EXPECT_EQ(resolveCodexResponsesBaseURL("  ", server.Base() + "/compat/", "key"),
            server.Base() + "/compat");
  const auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v1/responses");
  EXPECT_EQ(seen[0].authorization, std::nullopt);  // no key, no header
  EXPECT_EQ(seen[1].target, "/compat/responses");
  EXPECT_EQ(seen[1].authorization, "Bearer key");

  server.Answer(404, "");
  // The probe's message passes through as it is, without the prefix that a malformed address gets.
  EXPECT_EQ(ErrorOf([&] { (void)resolveCodexResponsesBaseURL(server.Base(), "", ""); }),
            "Codex 仅支持 OpenAI Responses API；" + server.Base() +
                " 不支持 /responses（HTTP 404），必须配置支持 Responses 的地址");
}

TEST(CodexProbe, BadAddressesAreRefusedBeforeAnyRequest) {
  ResponsesServer server;
  // The prefix tells which setting was at fault: the Responses address itself, or the compatible
  // one used as fallback.
  EXPECT_EQ(ErrorOf([&] { (void)resolveCodexResponsesBaseURL(server.Base() + "/v1?x=1", "", ""); }),
            "Responses 地址不可用: 地址不能包含查询参数或片段: \"" + server.Base() + "/v1?x=1\"");
  EXPECT_EQ(ErrorOf([&] { (void)resolveCodexResponsesBaseURL("", " ", ""); }),
            "未配置 Responses 地址，OpenAI 兼容地址也不可用: 地址为空");
  // Normalising comes before probing, so the rejected address, though it points at this running
  // server, causes no request.
  EXPECT_TRUE(server.Seen().empty());
}

TEST(CodexProbe, StalledServerIsATransportError) {
  ResponsesServer server;
  server.Stall();
  const auto start = std::chrono::steady_clock::now();
  const std::string error = ErrorOf(
      [&] { probeCodexResponsesEndpoint(server.Base(), "k", std::chrono::milliseconds(300)); });
  // Below the 10 s default limit: the call's own 300 ms ended it (the server never answers).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  const std::string prefix =
      "Codex 仅支持 OpenAI Responses API；测试 " + server.Base() + "/responses 失败: ";
  // Only the fixed part is compared, as the rest is the transport's own wording; the next check
  // makes sure that some reason follows.
  EXPECT_EQ(error.substr(0, prefix.size()), prefix);
  EXPECT_GT(error.size(), prefix.size());
}

// ---- Remote configuration ------------------------------------------------------------

class CodexRemote : public ::testing::Test {
 protected:
  // The topic's ids and the tool's command carry blanks, so the tests built on them also check
  // trimming. The second provider has no models and serves the refusal cases.
  void SetUp() override {
    store_ = modelcfg::NewStore(home_.DataDir());
    modelcfg::Provider p;
    p.ID = "my-prov";
    p.Name = "Mine";
    p.Models = {Model("m1", "One", 64, {"tools"}), Model("m2")};
    store_->AddCustomProvider(p);
    modelcfg::Provider empty;
    empty.ID = "empty-prov";
    empty.Name = "Empty";
    store_->AddCustomProvider(empty);
    topic_.providerId = " my-prov ";
    topic_.modelId = " m2 ";
    tool_.ACPCommand = " /opt/tool acp ";
  }

  // Folder under the remote root where the catalog and launcher end up.
  fs::path Dot() const { return remote_root_ / ".pendrel"; }

  std::map<std::string, std::string> Configure(
      std::string_view os, std::optional<std::map<std::string, std::string>> env,
      std::string_view override_command = "") {
    return configureRemoteCodexACP(&topic_, &tool_, override_command, &remote_, os, std::move(env),
                                   *store_);
  }

  test::PrivateHome home_;
  std::shared_ptr<modelcfg::Store> store_;
  // Member order matters: this path is built from home_, and remote_ in the next line is built
  // from this path.
  fs::path remote_root_ = home_.Root() / "remote work";
  localProjFS remote_{remote_root_.string()};
  topic::Topic topic_;
  settings::CLITool tool_;
};

// The old model_catalog_json is replaced, while other settings and unrelated variables are kept.
// CODEX_PATH is added, which makes three entries out of two.
TEST_F(CodexRemote, LinuxHost) {
  const auto env = Configure(
      "linux",
      std::map<std::string, std::string>{
          {"CODEX_CONFIG", R"({"z":1,"model_catalog_json":"old","a":{"y":[2],"b":"<&>"}})"},
          {"OTHER", "kept"}});
  const std::string catalog_text =
      buildCodexModelCatalog({Model("m1", "One", 64, {"tools"}), Model("m2")}, "m2");
  const fs::path catalog = Dot() / codexModelCatalogFilename(catalog_text);
  EXPECT_EQ(test::ReadText(catalog), catalog_text);
  EXPECT_EQ(ModeOf(catalog), 0644u);
  const CodexWrapper wrapper =
      buildCodexAppServerWrapperContent("/opt/tool acp", catalog.string(), false);
  const fs::path wrapper_path =
      Dot() / ("codex-app-server-" + codexShortHash(wrapper.text) + ".sh");
  EXPECT_EQ(test::ReadText(wrapper_path), wrapper.text);
  EXPECT_EQ(ModeOf(wrapper_path), 0755u);
  EXPECT_EQ(FilesIn(Dot()).size(), 2u);

  EXPECT_EQ(env.size(), 3u);
  EXPECT_EQ(env.at("OTHER"), "kept");
  EXPECT_EQ(env.at("CODEX_PATH"), wrapper_path.string());
  EXPECT_EQ(env.at("CODEX_CONFIG"),
            R"({"a":{"b":"\u003c\u0026\u003e","y":[2]},"model_catalog_json":")" + catalog.string() +
                R"(","z":1})");

  // Rewritten on every start.
  test::WriteText(catalog, "stale");
  (void)Configure("darwin", std::map<std::string, std::string>{{"CODEX_CONFIG", "{}"}});
  // Unlike the local catalog, an existing remote file is overwritten. The catalog text does not
  // depend on the host system, so the darwin run hits the same file name and replaces "stale".
  EXPECT_EQ(test::ReadText(catalog), catalog_text);
}

// The override comes first, then the tool's own command, then the name codex-acp, with blank
// values skipped. The chosen command is written as it is and not looked up in the local PATH,
// since it has to exist on the remote host.
TEST_F(CodexRemote, CommandChoice) {
  const struct {
    const char* override_command;
    const char* tool_command;
    const char* want;
  } cases[] = {
      {" remote-acp ", "/opt/tool acp", "remote-acp"},
      {"", " /opt/tool acp ", "/opt/tool acp"},
      {"  ", "  ", "codex-acp"},
  };
  for (const auto& c : cases) {
    tool_.ACPCommand = c.tool_command;
    const auto env = Configure("linux", std::map<std::string, std::string>{{"CODEX_CONFIG", "{}"}},
                               c.override_command);
    // The catalog path is read back from the returned configuration, so this also ties the
    // launcher to the same catalog that CODEX_CONFIG names.
    const std::string catalog = common::Json::parse(env.at("CODEX_CONFIG"))["model_catalog_json"];
    EXPECT_EQ(test::ReadText(env.at("CODEX_PATH")),
              buildCodexAppServerWrapperContent(c.want, catalog, false).text)
        << c.want;
  }
}

TEST_F(CodexRemote, WindowsHost) {
  const auto env = Configure("windows", std::map<std::string, std::string>{{"CODEX_CONFIG", "{}"}});
  const std::string catalog_text =
      buildCodexModelCatalog(store_->GetProviderByID("my-prov").models, "m2");
  const std::string catalog_rel = ".pendrel/" + codexModelCatalogFilename(catalog_text);
  // Files are written by their project-relative name, but the configuration and launcher need the
  // path as the Windows host sees it.
  const std::string catalog = sshfs::ToWindowsPath(remote_.FullPath(catalog_rel));
  // The path goes through the JSON writer so that characters such as backslashes are escaped as in
  // the real output.
  EXPECT_EQ(env.at("CODEX_CONFIG"),
            R"({"model_catalog_json":)" + common::DumpCompact(common::Json(catalog)) + "}");
  const CodexWrapper wrapper = buildCodexAppServerWrapperContent("/opt/tool acp", catalog, true);
  const std::string wrapper_rel =
      ".pendrel/codex-app-server-" + codexShortHash(wrapper.text) + ".cmd";
  EXPECT_EQ(env.at("CODEX_PATH"), sshfs::ToWindowsPath(remote_.FullPath(wrapper_rel)));
  EXPECT_EQ(test::ReadText(remote_.FullPath(wrapper_rel)), wrapper.text);
  // The .cmd file gets 0644, without the execute bits that the .sh launcher has.
  EXPECT_EQ(ModeOf(remote_.FullPath(wrapper_rel)), 0644u);
}

TEST_F(CodexRemote, Refusals) {
  using Env = std::optional<std::map<std::string, std::string>>;
  const Env config = std::map<std::string, std::string>{{"CODEX_CONFIG", "{}"}};
  // Calls the function directly, because Configure passes the fixture's own objects and could not
  // hand over null pointers.
  const auto call = [&](const topic::Topic* t, const settings::CLITool* tool, projFS* remote,
                        std::string_view os, Env env) {
    return ErrorOf([&] { (void)configureRemoteCodexACP(t, tool, "", remote, os, env, *store_); });
  };
  EXPECT_EQ(call(nullptr, &tool_, &remote_, "linux", config), "Codex SSH 配置参数为空");
  EXPECT_EQ(call(&topic_, nullptr, &remote_, "linux", config), "Codex SSH 配置参数为空");
  EXPECT_EQ(call(&topic_, &tool_, nullptr, "linux", config), "Codex SSH 配置参数为空");
  EXPECT_EQ(call(&topic_, &tool_, &remote_, "plan9", config), "Codex SSH 不支持的远端 OS: plan9");
  EXPECT_EQ(call(&topic_, &tool_, &remote_, "linux", std::nullopt), "Codex SSH 缺少 CODEX_CONFIG");
  EXPECT_EQ(call(&topic_, &tool_, &remote_, "linux",
                 std::map<std::string, std::string>{{"CODEX_CONFIG", " \n"}}),
            "Codex SSH 缺少 CODEX_CONFIG");
  // The last two are valid JSON but not objects, and are refused like broken text because a
  // setting cannot be added to them.
  for (const char* bad : {"{oops", "null", "[1]"}) {
    const std::string error = call(&topic_, &tool_, &remote_, "linux",
                                   std::map<std::string, std::string>{{"CODEX_CONFIG", bad}});
    EXPECT_EQ(error.rfind("解析 Codex SSH 配置失败: ", 0), 0u) << bad << " → " << error;
  }
  tool_.ACPCommand = "%ACP%";
  EXPECT_EQ(call(&topic_, &tool_, &remote_, "windows", config),
            "生成远端 Codex 启动器失败: Codex 启动路径包含批处理无法安全转义的字符");

  // An unknown provider and one without models give the same message. tool_ still holds "%ACP%"
  // here, which does not matter for linux because the POSIX launcher can quote it.
  const struct {
    const char* provider;
    const char* model;
    const char* want;
  } topics[] = {
      {"  ", "m1", "Codex SSH 自定义模型缺少供应商或模型"},
      {"my-prov", " ", "Codex SSH 自定义模型缺少供应商或模型"},
      {"unknown", "m1", "Codex SSH 找不到供应商 \"unknown\" 的模型列表"},
      {"empty-prov", "m1", "Codex SSH 找不到供应商 \"empty-prov\" 的模型列表"},
  };
  for (const auto& c : topics) {
    topic::Topic t;
    t.providerId = c.provider;
    t.modelId = c.model;
    EXPECT_EQ(call(&t, &tool_, &remote_, "linux", config), c.want) << c.provider;
  }
}

}  // namespace
}  // namespace pendrel::toolkind
