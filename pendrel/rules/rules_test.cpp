#include "pendrel/rules/rules.h"

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "tests/support/test_support.h"

namespace pendrel::rules {
namespace {

namespace stdfs = std::filesystem;
using test::ReadText;
using test::WriteText;

const std::string kM = std::string(kMarker) + "\n\n";

// Plain files below a root, without any path checks of its own: whatever Generate asks
// for lands on disk, so a path leaving the root would show up outside it.
class DirFS : public FS {
 public:
  explicit DirFS(stdfs::path root) : root_(std::move(root)) {}
  std::string Read(std::string_view rel) override {
    const stdfs::path p = root_ / rel;
    if (!stdfs::is_regular_file(p)) throw common::Error("no such file: " + p.string());
    return ReadText(p);
  }
  void Write(std::string_view rel, std::string_view data) override {
    WriteText(root_ / rel, std::string(data));
  }

 private:
  stdfs::path root_;
};

class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "rules-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    proj_ = base_ / "proj";
    stdfs::create_directories(proj_);
    fs_ = std::make_unique<DirFS>(proj_);
  }
  void TearDown() override { stdfs::remove_all(base_); }

  void SaveRules(std::string global, std::vector<DirectoryRule> dirs) {
    Save(proj_.string(), ProjectRules{std::move(global), std::move(dirs)});
  }
  void Run(std::string_view format, std::string_view file, std::string_view folder,
           const UserRules* user = nullptr) {
    Generate(*fs_, proj_.string(), format, file, user, folder);
  }
  // Every file below base except the private folder, by path relative to the project.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(base_)) {
      const std::string rel = stdfs::relative(e.path(), proj_).generic_string();
      if (e.is_regular_file() && !rel.starts_with(".pendrel/")) out[rel] = ReadText(e.path());
    }
    return out;
  }

  stdfs::path base_;
  stdfs::path proj_;
  std::unique_ptr<DirFS> fs_;
};

struct StyleCase {
  const char* format;
  const char* file;
  const char* folder;
  std::map<std::string, std::string> files;
};

TEST_F(RulesTest, RulesGenerateWritesEachStyle) {
  const std::string kilo_dir =
      kM + "# src/api 目录规范\n\n> 以下规范适用于 `src/api/` 目录下的文件。\n\n- 用 REST\n";
  const std::vector<StyleCase> cases = {
      {"claude",
       "CLAUDE.md",
       ".claude",
       {{".claude/CLAUDE.md", kM + "全局\n"},
        {".claude/rules/src-api.md", kM + "---\npaths:\n  - \"src/api/**\"\n---\n\n- 用 REST\n"}}},
      {"codebuddy",
       "CODEBUDDY.md",
       ".codebuddy",
       {{".codebuddy/CODEBUDDY.md", kM + "全局\n"},
        {".codebuddy/rules/src-api.md",
         kM + "---\ndescription: src/api 目录规范\nalwaysApply: false\npaths: src/api/**\n"
              "---\n\n- 用 REST\n"}}},
      {"kilo",
       "",
       ".kilo",
       {{".kilo/rules/pendrel-global.md", kM + "全局\n"},
        {".kilo/rules/pendrel-src-api.md", kilo_dir},
        {"kilo.jsonc",
         "{\n  \"instructions\": [\n    \".kilo/rules/pendrel-global.md\",\n"
         "    \".kilo/rules/pendrel-src-api.md\"\n  ]\n}\n"}}},
      {"agents",
       "AGENTS.md",
       "",
       {{"AGENTS.md", kM + "全局\n"}, {"src/api/AGENTS.md", kM + "- 用 REST\n"}}},
      {"",
       "AGENTS.md",
       "",
       {{"AGENTS.md", kM + "全局\n"}, {"src/api/AGENTS.md", kM + "- 用 REST\n"}}},
  };
  for (const StyleCase& c : cases) {
    SCOPED_TRACE(c.format);
    stdfs::remove_all(proj_);
    SaveRules("  全局\n", {{"src/api", "- 用 REST"}, {"docs", " \n"}, {"", "orphan"}});
    Run(c.format, c.file, c.folder);
    EXPECT_EQ(Files(), c.files);
  }
}

struct MergeCase {
  const char* machine;
  const char* user;
  const char* project;
  const char* want;
};

TEST(RulesMergeGlobal, SectionsOnlyWhenMoreThanOne) {
  const std::vector<MergeCase> cases = {
      {"", "", "", ""},
      {" \n", "\t", "\u3000", ""},
      {"", "", "\n项目\n\n", "项目"},
      {"  本机 ", "", "", "本机"},
      {"本机", "", "项目", "# 本机规范\n\n本机\n\n# 项目规范\n\n项目"},
      {"本机", "用户", "项目", "# 本机规范\n\n本机\n\n# 用户规范\n\n用户\n\n# 项目规范\n\n项目"},
  };
  for (const MergeCase& c : cases) {
    UserRules user{c.user, c.machine};
    EXPECT_EQ(mergeGlobal(&user, c.project), c.want) << c.machine << "|" << c.user;
  }
  EXPECT_EQ(mergeGlobal(nullptr, " 项目 "), "项目");
}

TEST_F(RulesTest, RulesGenerateUsesUserAndMachineRules) {
  SaveRules("项目", {});
  UserRules user{"用户", ""};
  Run("agents", "AGENTS.md", "", &user);
  EXPECT_EQ(ReadText(proj_ / "AGENTS.md"), kM + "# 用户规范\n\n用户\n\n# 项目规范\n\n项目\n");
}

TEST_F(RulesTest, RulesGenerateWritesNothingWhenAllBlank) {
  UserRules user{" ", "\n"};
  for (const char* format : {"claude", "kilo", "agents"}) {
    SaveRules(" \n", {{"src", "  "}, {" ", "x"}});
    Run(format, "AGENTS.md", ".x", &user);
    stdfs::remove(proj_ / ".pendrel" / "rules.json");
    Run(format, "AGENTS.md", ".x", &user);  // no rules.json at all
  }
  EXPECT_TRUE(Files().empty());
}

struct ForeignCase {
  const char* format;
  const char* file;
  const char* folder;
  const char* foreign;  // the user's own file at a target path
  const char* name;     // how the error names it
  std::map<std::string, std::string> files;
};

TEST_F(RulesTest, RulesGenerateStopsAtHandWrittenFile) {
  const std::vector<ForeignCase> cases = {
      {"agents", "AGENTS.md", "", "AGENTS.md", "AGENTS.md", {{"AGENTS.md", "mine"}}},
      {"claude",
       "CLAUDE.md",
       ".claude",
       ".claude/rules/src.md",
       "src.md",
       {{".claude/CLAUDE.md", kM + "全局\n"}, {".claude/rules/src.md", "mine"}}},
  };
  for (const ForeignCase& c : cases) {
    SCOPED_TRACE(c.format);
    stdfs::remove_all(proj_);
    WriteText(proj_ / c.foreign, "mine");
    SaveRules("全局", {{"src", "r"}, {"lib", "r"}});
    try {
      Run(c.format, c.file, c.folder);
      ADD_FAILURE() << "no error";
    } catch (const common::Error& e) {
      EXPECT_EQ(e.what(), std::string("文件 ") + c.name +
                              " 已存在且非 Pendrel 生成，跳过（如需覆盖请先手动删除）");
    }
    EXPECT_EQ(Files(), c.files);
  }
}

TEST_F(RulesTest, RulesGenerateReplacesOwnFile) {
  WriteText(proj_ / "AGENTS.md", "<!-- 由 Pendrel old -->\nold\n");
  SaveRules("新", {});
  Run("agents", "AGENTS.md", "");
  EXPECT_EQ(ReadText(proj_ / "AGENTS.md"), kM + "新\n");
}

struct EscapeCase {
  const char* format;
  const char* path;
  const char* written;  // nullptr: refused
  const char* error;
};

TEST_F(RulesTest, RulesGenerateKeepsDirectoryRulesInsideRoot) {
  const std::vector<EscapeCase> cases = {
      {"agents", "../x", nullptr, "路径 \"../x\" 超出项目目录"},
      {"agents", "a/../../x", nullptr, "路径 \"a/../../x\" 超出项目目录"},
      {"agents", "..\\x", nullptr, "路径 \"..\\\\x\" 超出项目目录"},
      {"agents", "/abs/dir", "abs/dir/AGENTS.md", ""},
      {"agents", "a/../b", "a/../b/AGENTS.md", ""},
      {"claude", "../x", ".claude/rules/..-x.md", ""},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.path);
    stdfs::remove_all(proj_);
    SaveRules("", {{c.path, "r"}});
    if (c.written == nullptr) {
      try {
        Run(c.format, "AGENTS.md", ".claude");
        ADD_FAILURE() << "no error";
      } catch (const common::Error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      EXPECT_TRUE(Files().empty());
    } else {
      Run(c.format, "AGENTS.md", ".claude");
      EXPECT_TRUE(stdfs::exists(proj_ / c.written));
      EXPECT_EQ(Files().size(), 1u);
    }
  }
}

TEST_F(RulesTest, RulesKiloJsoncAddsOnlyNewPaths) {
  SaveRules("全局", {{"src/api", "a"}});
  Run("kilo", "", ".kilo");
  const std::string first = ReadText(proj_ / "kilo.jsonc");
  Run("kilo", "", ".kilo");
  EXPECT_EQ(ReadText(proj_ / "kilo.jsonc"), first);

  SaveRules("全局", {{"src/api", "a"}, {"docs", "b"}});
  Run("kilo", "", ".kilo");
  const std::string second = ReadText(proj_ / "kilo.jsonc");
  EXPECT_EQ(second,
            "{\n  \"instructions\": [\n    \".kilo/rules/pendrel-global.md\",\n"
            "    \".kilo/rules/pendrel-src-api.md\",\n    \".kilo/rules/pendrel-docs.md\"\n"
            "  ]\n}\n");
  EXPECT_TRUE(nlohmann::json::accept(second));
}

struct KiloCase {
  const char* name;
  std::string before;
  std::vector<std::string> paths;
  std::string after;  // exact text written back
};

TEST_F(RulesTest, RulesKiloJsoncEditsUserFile) {
  const std::vector<KiloCase> cases = {
      {"no instructions key",
       "{\"model\": \"m\", \"list\": [1]}\n",
       {"a.md"},
       "{\"model\": \"m\", \"list\": [1]}\n"},
      {"other keys and arrays after the list",
       "{\n  // mine\n  \"instructions\": [\"x.md\"],\n  \"mcp\": {\"k\": [\"]\", 2]}\n}",
       {"a.md", "b\"c.md"},
       "{\n  // mine\n  \"instructions\": [\"x.md\",\n    \"a.md\",\n    \"b\\\"c.md\"],\n"
       "  \"mcp\": {\"k\": [\"]\", 2]}\n}"},
      {"empty list", "{\"instructions\": [ ]}", {"a.md"}, "{\"instructions\": [\n    \"a.md\" ]}"},
      {"trailing comma kept valid",
       "{\"instructions\": [\"x.md\",\n]}",
       {"a.md"},
       "{\"instructions\": [\"x.md\",\n    \"a.md\"\n]}"},
      {"present anywhere",
       "{\"instructions\": [], \"note\": \"see a.md\"}",
       {"a.md"},
       "{\"instructions\": [], \"note\": \"see a.md\"}"},
  };
  for (const KiloCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(proj_ / "kilo.jsonc", c.before);
    updateKiloJsonc(*fs_, c.paths);
    EXPECT_EQ(ReadText(proj_ / "kilo.jsonc"), c.after);
  }
  // The edited list is strict JSON once the user's comment is gone.
  std::string edited = cases[1].after;
  edited.erase(edited.find("// mine\n"), 8);
  const auto j = nlohmann::json::parse(edited);
  EXPECT_EQ(j["instructions"], (nlohmann::json{"x.md", "a.md", "b\"c.md"}));
  EXPECT_EQ(j["mcp"], nlohmann::json::parse(R"({"k": ["]", 2]})"));
}

TEST_F(RulesTest, RulesStoreRoundTripsWithPinnedBytes) {
  const std::string work = proj_.string();
  EXPECT_EQ(Load(work).globalRules, "");
  EXPECT_FALSE(Load(work).directoryRules.has_value());

  Save(work, ProjectRules{"g <&>", std::nullopt});
  EXPECT_EQ(ReadText(proj_ / ".pendrel/rules.json"),
            "{\n  \"globalRules\": \"g \\u003c\\u0026\\u003e\",\n  \"directoryRules\": null\n}");
  Save(work, ProjectRules{"", std::vector<DirectoryRule>{}});
  EXPECT_EQ(ReadText(proj_ / ".pendrel/rules.json"),
            "{\n  \"globalRules\": \"\",\n  \"directoryRules\": []\n}");
  Save(work, ProjectRules{"g", std::vector<DirectoryRule>{{"src", "r\n"}}});
  const ProjectRules back = Load(work);
  EXPECT_EQ(back.globalRules, "g");
  ASSERT_TRUE(back.directoryRules && back.directoryRules->size() == 1);
  EXPECT_EQ((*back.directoryRules)[0].path, "src");
  EXPECT_EQ((*back.directoryRules)[0].rules, "r\n");

  const std::string data = (base_ / "data").string();
  EXPECT_EQ(LoadUserRules(data).userRules, "");
  SaveUserRules(data, UserRules{"u", "m"});
  EXPECT_EQ(ReadText(base_ / "data/user_rules.json"),
            "{\n  \"userRules\": \"u\",\n  \"machineRules\": \"m\"\n}");
  EXPECT_EQ(LoadUserRules(data).machineRules, "m");
}

TEST_F(RulesTest, RulesStoreDamagedFileFails) {
  const std::string work = proj_.string();
  for (const char* text : {"{\"globalRules\": ", "", "{\"directoryRules\": 3}", "[1]"}) {
    SCOPED_TRACE(text);
    WriteText(proj_ / ".pendrel/rules.json", text);
    EXPECT_THROW((void)Load(work), common::Error);
    try {
      Run("agents", "AGENTS.md", "");
      ADD_FAILURE() << "no error";
    } catch (const common::Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("加载项目规范失败: ")) << e.what();
    }
    EXPECT_EQ(ReadText(proj_ / ".pendrel/rules.json"), text);  // never overwritten
  }
  WriteText(base_ / "data/user_rules.json", "{\"userRules\": 1}");
  EXPECT_THROW((void)LoadUserRules((base_ / "data").string()), common::Error);
}

TEST(RulesPaths, JoinAndFlatten) {
  EXPECT_EQ(joinRel({".claude", "", "rules", "a.md"}), ".claude/rules/a.md");
  EXPECT_EQ(joinRel({"/src\\api/", "AGENTS.md"}), "src/api/AGENTS.md");
  EXPECT_EQ(joinRel({"", "AGENTS.md"}), "AGENTS.md");
  EXPECT_EQ(safeDirName("src/api\\v1"), "src-api-v1");
}

}  // namespace
}  // namespace pendrel::rules
