#include "pendrel/skillstore/skillstore.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/support/test_support.h"

namespace pendrel::skillstore {
namespace {

namespace fs = std::filesystem;

class SkillStoreTest : public testing::Test {
 protected:
  fs::path Dir() const { return home_.DataDir(); }
  std::shared_ptr<Store> Open() { return NewStore(Dir()); }
  static const Skill* Find(const std::vector<Skill>& list, const std::string& id) {
    for (const auto& s : list) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  test::PrivateHome home_;
};

TEST_F(SkillStoreTest, FirstStartWritesNinePresetsTheirFilesAndTheMarker) {
  auto store = Open();
  const auto list = store->List();
  ASSERT_EQ(list.size(), 9u);
  const std::vector<std::string> names{"AI同事沟通", "代码审查", "解释代码", "写单元测试", "排查 Bug",
                                       "性能优化", "生成提交信息", "总结要点", "翻译"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].name, names[i]);
    EXPECT_EQ(list[i].order, static_cast<std::int64_t>(i));
    EXPECT_EQ(list[i].scope, "global");
    EXPECT_FALSE(list[i].content.empty());
    EXPECT_TRUE(fs::exists(store->GlobalFilePath(list[i]))) << list[i].name;
  }
  EXPECT_EQ(list[0].id, kBuiltinID);
  EXPECT_EQ(list[0].filePath, "ai-colleague.md");
  EXPECT_EQ(list[0].icon, "🤝");
  EXPECT_EQ(list[1].filePath, list[1].id + ".md");
  EXPECT_EQ(test::ReadText(Dir() / "skills" / "ai-colleague.md"), std::string(BuiltinContent()));
  EXPECT_EQ(test::ReadText(Dir() / std::string(kBuiltinMarker)), "1\n");
  EXPECT_EQ(Mode(Dir() / std::string(kBuiltinMarker)), 0600u);
  EXPECT_EQ(Mode(Dir() / "skills.json"), 0600u);
  EXPECT_EQ(Mode(Dir() / "skills"), 0755u);
  EXPECT_EQ(Mode(store->GlobalFilePath(list[3])), 0644u);
}

TEST_F(SkillStoreTest, BuiltinSkillIsOfferedOnceAndRestoredByReplaceAll) {
  // A list from before the built-in skill existed, without marker.
  test::WriteText(Dir() / "skills.json",
                  R"([{"id":"a","name":"一","content":"x","order":4},{"id":"b","name":"二","content":"y","order":2}])");
  {
    auto store = Open();
    const auto list = store->List();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.back().id, kBuiltinID);
    EXPECT_EQ(list.back().order, 5);
    EXPECT_TRUE(fs::exists(Dir() / std::string(kBuiltinMarker)));
    store->Delete(std::string(kBuiltinID));
  }
  // Deleted stays deleted across starts.
  auto store = Open();
  const auto without = store->List();
  EXPECT_EQ(Find(without, std::string(kBuiltinID)), nullptr);
  // A cloud list without it brings it back.
  store->ReplaceAll({Skill{.id = "c", .name = "三", .content = "z", .order = 7}});
  const auto list = store->List();
  ASSERT_EQ(list.size(), 2u);
  ASSERT_NE(Find(list, std::string(kBuiltinID)), nullptr);
  EXPECT_EQ(Find(list, std::string(kBuiltinID))->order, 8);
  EXPECT_EQ(test::ReadText(Dir() / "skills" / "c.md"), "z");
}

TEST_F(SkillStoreTest, ASkillNamedLikeTheBuiltinCountsAsOffered) {
  test::WriteText(Dir() / "skills.json", R"([{"id":"mine","name":"AI同事沟通","content":"自己的"}])");
  auto store = Open();
  EXPECT_EQ(store->List().size(), 1u);
  EXPECT_TRUE(fs::exists(Dir() / std::string(kBuiltinMarker)));
}

TEST_F(SkillStoreTest, FileNames) {
  struct Case {
    std::string id, filePath, want;
  };
  const std::string letters(100, 'a');
  const std::vector<Case> cases{
      {letters, "", std::string(80, 'a') + ".md"},
      {"!!!...", "", "skill.md"},
      {"--中文_ok--", "", "中文_ok.md"},
      {"a/b c", "", "a_b_c.md"},
      {"x", "../x/a.md", "a.md"},
      {"y", "..", "y.md"},
      {"z", "dir\\win.md", "win.md"},
      {"w", ".pendrel/skills/p.md", "w.md"},
      {"v", "  ", "v.md"},
  };
  auto store = Open();
  for (const auto& c : cases) {
    Skill s{.id = c.id, .filePath = c.filePath};
    EXPECT_EQ(store->GlobalFilePath(s), Dir() / "skills" / c.want) << c.id << " " << c.filePath;
  }
  // A path that leaves the folder is stored as given but the file stays inside.
  const Skill saved = store->Save({.name = "n", .content = "c", .filePath = "../../.bashrc"});
  EXPECT_EQ(saved.filePath, "../../.bashrc");
  EXPECT_EQ(test::ReadText(Dir() / "skills" / ".bashrc"), "c");
  EXPECT_FALSE(fs::exists(home_.Root() / "appdata" / ".bashrc"));
}

TEST_F(SkillStoreTest, TwoSkillsNeverShareAFile) {
  auto store = Open();
  const Skill a = store->Save({.name = "a", .content = "first", .filePath = "skill.md"});
  const Skill b = store->Save({.name = "b", .content = "second", .filePath = "skill.md"});
  const Skill c = store->Save({.name = "c", .content = "third"});
  EXPECT_EQ(a.filePath, "skill.md");
  EXPECT_EQ(b.filePath, b.id + ".md");
  EXPECT_NE(store->GlobalFilePath(c), store->GlobalFilePath(a));
  EXPECT_EQ(test::ReadText(store->GlobalFilePath(a)), "first");
  EXPECT_EQ(test::ReadText(store->GlobalFilePath(b)), "second");
  // A cloud list that names one file twice, and one id twice.
  store->ReplaceAll({Skill{.id = "p", .name = "p", .content = "1", .filePath = "same.md"},
                     Skill{.id = "q", .name = "q", .content = "2", .filePath = "same.md"},
                     Skill{.id = "q", .name = "q2", .content = "3", .filePath = "same.md"},
                     Skill{.id = "r", .name = "r", .content = "4", .filePath = "ai-colleague.md"}});
  std::set<fs::path> files;
  for (const auto& s : store->List()) {
    EXPECT_TRUE(files.insert(store->GlobalFilePath(s)).second) << s.id;
  }
  EXPECT_EQ(test::ReadText(Dir() / "skills" / "same.md"), "1");
  EXPECT_EQ(test::ReadText(Dir() / "skills" / "q.md"), "2");
  EXPECT_EQ(test::ReadText(Dir() / "skills" / "ai-colleague.md"), std::string(BuiltinContent()));
}

TEST_F(SkillStoreTest, FilesAreTheAuthority) {
  auto store = Open();
  const Skill s = store->Save({.name = "编辑", .content = "旧", .scope = " "});
  EXPECT_EQ(s.scope, "global");
  const fs::path file = store->GlobalFilePath(s);
  test::WriteText(file, "外部编辑 \xff\xfe 结束");
  const auto list = store->List();
  const Skill* listed = Find(list, s.id);
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->content, "外部编辑 \xEF\xBF\xBD\xEF\xBF\xBD 结束");
  fs::remove(file);
  (void)store->List();
  EXPECT_EQ(test::ReadText(file), listed->content);
}

TEST_F(SkillStoreTest, SaveDeleteReorderErrors) {
  auto store = Open();
  EXPECT_EQ(test::ErrorOf([&] { store->Save({.id = "nope", .name = "n", .content = "c"}); }),
            "技能不存在: nope");
  EXPECT_EQ(test::ErrorOf([&] { store->Save({.name = "n", .content = "c", .scope = "project"}); }),
            "项目技能不能通过全局技能存储保存");
  EXPECT_EQ(test::ErrorOf([&] { store->Delete("nope"); }), "技能不存在: nope");

  const auto before = store->List();
  Skill edited = before[2];
  edited.name = "改名";
  edited.order = 99;
  const Skill saved = store->Save(edited);
  EXPECT_EQ(saved.order, before[2].order);
  EXPECT_EQ(saved.createdAt, before[2].createdAt);
  EXPECT_GE(saved.updatedAt, before[2].updatedAt);

  // Listed ids first (a repeated id takes its last place), the rest in stored order.
  store->Reorder({before[4].id, "unknown", before[1].id, before[4].id});
  const auto after = store->List();
  EXPECT_EQ(after[0].id, before[1].id);
  EXPECT_EQ(after[1].id, before[4].id);
  EXPECT_EQ(after[2].id, before[0].id);
  store->Reorder({});
  const auto reset = store->List();
  for (std::size_t i = 0; i < reset.size(); ++i) EXPECT_EQ(reset[i].order, static_cast<std::int64_t>(i));

  const fs::path file = store->GlobalFilePath(before[3]);
  store->Delete(before[3].id);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Open()->List().size(), before.size() - 1);
}

TEST_F(SkillStoreTest, AnUnparsableListIsSetAsideNeverOverwritten) {
  test::WriteText(Dir() / "skills.json", "[{\"id\": broken");
  auto store = Open();
  EXPECT_TRUE(store->List().empty());
  bool found = false;
  for (const auto& e : fs::directory_iterator(Dir())) {
    if (e.path().filename().string().starts_with("skills.json.corrupt-")) {
      found = true;
      EXPECT_EQ(test::ReadText(e.path()), "[{\"id\": broken");
    }
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(fs::exists(Dir() / std::string(kBuiltinMarker)));
}

TEST_F(SkillStoreTest, TwoThousandSkillsRoundTrip) {
  auto store = Open();
  std::vector<Skill> many;
  for (int i = 0; i < 2000; ++i) {
    many.push_back({.id = "s" + std::to_string(i), .name = "n", .content = "c" + std::to_string(i), .order = i});
  }
  store->ReplaceAll(many);
  const auto list = Open()->List();
  ASSERT_EQ(list.size(), 2001u);
  EXPECT_EQ(list[1999].content, "c1999");
}

}  // namespace
}  // namespace pendrel::skillstore
