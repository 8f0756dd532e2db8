#include "pendrel/session/claude_repair.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pendrel/platform/process.h"
#include "tests/support/test_support.h"

namespace pendrel::session {
namespace {

namespace fs = std::filesystem;

constexpr char kId[] = "5f0c8a2e-3b1d-4e6f-9a7b-2c4d6e8f0a1b";

struct CleanCase {
  const char* name;
  RepairKind kind;
  std::string in;
  std::string out;
  std::int64_t removed;
  std::uint64_t bytes;
};

TEST(CleanSessionContent, CasesTable) {
  const CleanCase cases[] = {
      {"thinking dropped at any depth, matching member left", RepairKind::kThinking,
       R"({"message":{"content":[{"type":"thinking","thinking":"x","signature":"s"},)"
       R"({"type":"text","text":"hi"}]},"t":{"type":"thinking"},"z":[[{"type":"thinking"}]]})",
       R"({"message":{"content":[{"text":"hi","type":"text"}]},"t":{"type":"thinking"},"z":[[]]})",
       2, 0},
      {"only a thinking block leaves an empty array", RepairKind::kThinking,
       R"({"content":[{"type":"thinking"}]})", R"({"content":[]})", 1, 0},
      {"other types and redacted thinking stay", RepairKind::kThinking,
       R"({"c":[{"type":"redacted_thinking"},{"type":"Thinking"}]})",
       R"({"c":[{"type":"redacted_thinking"},{"type":"Thinking"}]})", 0, 0},
      {"no change still compacts and sorts", RepairKind::kThinking,
       "  { \"b\" : 1 , \"a\" : [ true , null ] }\r", R"({"a":[true,null],"b":1})", 0, 0},
      {"numbers kept exactly", RepairKind::kThinking,
       R"({"big":123456789012345678901234567890,"f":0.1000000000000000055,"n":-7,"e":1E+2})",
       R"({"big":123456789012345678901234567890,"e":1E+2,"f":0.1000000000000000055,"n":-7})", 0,
       0},
      {"escapes re-encoded, unicode kept", RepairKind::kThinking,
       R"({"s":"a\"b\\c\n\u0001\u00e9<>&\/"})", "{\"s\":\"a\\\"b\\\\c\\n\\u0001\xC3\xA9<>&/\"}",
       0, 0},
      {"repeated key: the last one counts", RepairKind::kThinking, R"({"a":1,"a":2})",
       R"({"a":2})", 0, 0},
      {"images counted with their data size", RepairKind::kImages,
       R"({"c":[{"type":"image","source":{"type":"base64","data":"AAAA"}},)"
       R"({"type":"image","source":"x"},{"type":"image","source":{"data":5}},{"type":"text"}]})",
       R"({"c":[{"type":"text"}]})", 3, 4},
      {"images inside tool results", RepairKind::kImages,
       R"({"c":[{"type":"tool_result","content":[{"type":"image","source":{"data":"AB"}}]}]})",
       R"({"c":[{"content":[],"type":"tool_result"}]})", 1, 2},
      {"thinking repair keeps images", RepairKind::kThinking, R"([{"type":"image"}])",
       R"([{"type":"image"}])", 0, 0},
      {"lines that are not one value stay byte for byte", RepairKind::kThinking,
       "{\"a\":1}\n{\"type\":\"thinking\",\"x\":[{\"type\":\"thinking\"}\n{} {}\nnot json\n"
       "{\"bad\":\"\xFF\"}\n\r\n1e400\n",
       "{\"a\":1}\n{\"type\":\"thinking\",\"x\":[{\"type\":\"thinking\"}\n{} {}\nnot json\n"
       "{\"bad\":\"\xFF\"}\n\r\n1e400\n",
       0, 0},
      {"empty pieces and the final line end stay", RepairKind::kThinking, "\n\n[ 1 ]\n",
       "\n\n[1]\n", 0, 0},
      {"nesting beyond the depth limit stays as it is", RepairKind::kThinking,
       std::string(300, '[') + std::string(300, ']'), std::string(300, '[') + std::string(300, ']'),
       0, 0},
  };
  for (const CleanCase& c : cases) {
    RepairStats stats;
    EXPECT_EQ(CleanSessionContent(c.in, c.kind, stats), c.out) << c.name;
    EXPECT_EQ(stats.removed, c.removed) << c.name;
    EXPECT_EQ(stats.image_bytes, c.bytes) << c.name;
  }
}

class RepairTest : public ::testing::Test {
 protected:
  test::PrivateHome home_;
  fs::path Home() const { return home_.Root() / "home"; }
  fs::path Projects() const { return Home() / ".claude" / "projects"; }
  fs::path Put(const std::string& project, const std::string& text) {
    const fs::path p = Projects() / project / (std::string(kId) + ".jsonl");
    test::WriteText(p, text);
    return p;
  }
};

TEST_F(RepairTest, RepairsTheFirstFileInLexicalOrderAndKeepsBackups) {
  const std::string original = "{\"c\":[{\"type\":\"thinking\"},{\"type\":\"text\"}]}\n{\"x\":";
  const fs::path first = Put("-a-proj", original);
  const fs::path second = Put("-b-proj", original);
  ::chmod(first.c_str(), 0600);

  EXPECT_EQ(RepairClaudeSession(RepairKind::kThinking, std::string("  ") + kId + "\t\n", Home()),
            "已处理 1 条记录中的 thinking block，备份保存为 .bak");
  EXPECT_EQ(test::ReadText(first), "{\"c\":[{\"type\":\"text\"}]}\n{\"x\":");
  EXPECT_EQ(test::ReadText(second), original);
  EXPECT_EQ(test::ReadText(first.string() + ".bak"), original);
  struct stat st{};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((first.string() + ".bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second run backs up the already repaired content.
  EXPECT_EQ(RepairClaudeSession(RepairKind::kThinking, kId, Home()),
            "已处理 0 条记录中的 thinking block，备份保存为 .bak");
  EXPECT_EQ(test::ReadText(first.string() + ".bak"), "{\"c\":[{\"type\":\"text\"}]}\n{\"x\":");
}

TEST_F(RepairTest, ReportsImagesInMegabytes) {
  const std::string data(2621440 / 3, 'A');
  const std::string rest(2621440 - 2 * data.size(), 'B');
  std::string line = "{\"c\":[";
  for (const std::string* d : {&data, &data, &rest}) {
    line += "{\"type\":\"image\",\"source\":{\"type\":\"base64\",\"data\":\"" + *d + "\"}},";
  }
  line += "{\"type\":\"text\"}]}\n";
  const fs::path file = Put("-p", line);
  EXPECT_EQ(RepairClaudeSession(RepairKind::kImages, kId, Home()),
            "已清除 3 个内联图片，节省约 2.5 MB，备份保存为 .img-bak");
  EXPECT_EQ(test::ReadText(file), "{\"c\":[{\"type\":\"text\"}]}\n");
  EXPECT_EQ(test::ReadText(file.string() + ".img-bak"), line);
}

TEST_F(RepairTest, Refusals) {
  EXPECT_EQ(test::ErrorOf([&] { RepairClaudeSession(RepairKind::kThinking, " \t", Home()); }),
            "会话 ID 不能为空");
  EXPECT_EQ(test::ErrorOf([&] { RepairClaudeSession(RepairKind::kImages, kId, Home()); }),
            std::string("未找到会话文件 ") + kId + ".jsonl（已搜索 " + Projects().string() + "）");
  // A folder of that name is not the file.
  fs::create_directories(Projects() / "-a" / (std::string(kId) + ".jsonl"));
  EXPECT_NE(test::ErrorOf([&] { RepairClaudeSession(RepairKind::kImages, kId, Home()); }), "");
}

TEST_F(RepairTest, RefusedWhileALiveProcessHoldsTheSession) {
  const std::string original = "{\"c\":[{\"type\":\"thinking\"}]}\n";
  const fs::path file = Put("-p", original);
  platform::SpawnOptions o;
  o.argv = {"/bin/sleep", "60"};
  platform::Process live = platform::Spawn(o);
  const fs::path marker = Home() / ".claude" / "sessions" / (std::to_string(live.Pid()) + ".json");
  test::WriteText(marker, "{\"pid\":" + std::to_string(live.Pid()) + ",\"sessionId\":\"" + kId +
                              "\",\"cwd\":\"/x\"}");
  EXPECT_EQ(test::ErrorOf([&] { RepairClaudeSession(RepairKind::kThinking, kId, Home()); }),
            std::string("会话 ") + kId + " 仍在运行（进程 " + std::to_string(live.Pid()) +
                "），请先退出该会话再修复");
  EXPECT_EQ(test::ReadText(file), original);
  EXPECT_FALSE(fs::exists(file.string() + ".bak"));

  live.Stop(std::chrono::milliseconds(100));
  EXPECT_EQ(RepairClaudeSession(RepairKind::kThinking, kId, Home()),
            "已处理 1 条记录中的 thinking block，备份保存为 .bak");
}

}  // namespace
}  // namespace pendrel::session
