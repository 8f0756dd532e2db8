#include "common/fileio.h"

#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "common/error.h"

namespace common {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fileio_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  static mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(FileIoTest, ReadFileIfExistsTellsMissingFromOtherErrors) {
  std::string content = "unchanged";
  EXPECT_FALSE(ReadFileIfExists(dir_ / "missing", content));
  EXPECT_EQ(content, "unchanged");
  EXPECT_THROW(ReadFileIfExists(dir_, content), Error);  // a folder is not readable as a file
  try {
    ReadFile(dir_ / "missing");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "读取文件 " + (dir_ / "missing").string() + " 失败: No such file or directory");
  }
}

TEST_F(FileIoTest, ReadFileIfExistsIntoServesManyFilesFromOneBuffer) {
  const std::string large(300 * 1024, 'L');  // more than one read's worth
  const std::pair<const char*, std::string> files[] = {
      {"large", large}, {"small", "tiny"}, {"empty", ""}, {"again", large + "!"}};
  std::string buffer;
  for (const auto& [name, text] : files) {
    WriteFileAtomic(dir_ / name, text);
    const std::optional<std::string_view> got = ReadFileIfExistsInto(dir_ / name, buffer);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_TRUE(*got == text) << name;
  }
  EXPECT_FALSE(ReadFileIfExistsInto(dir_ / "missing", buffer).has_value());
  EXPECT_THROW(ReadFileIfExistsInto(dir_, buffer), Error);
}

TEST_F(FileIoTest, WriteFileAtomicReplacesWithModeAndLeavesNoTemporaryFile) {
  const fs::path path = dir_ / "store.json";
  WriteFileAtomic(path, "old", 0644);
  const std::string big(1 << 20, 'x');
  const mode_t old_umask = ::umask(022);
  WriteFileAtomic(path, big, 0600);
  EXPECT_EQ(ModeOf(path), 0600u);
  WriteFileAtomic(path, "new", 0666);  // the mode is set exactly, whatever the umask
  ::umask(old_umask);
  EXPECT_EQ(ModeOf(path), 0666u);
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(Names(), std::set<std::string>{"store.json"});
}

// Makes writes past a few bytes fail with EFBIG, as a full disk would; root is not exempt.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int);
};

TEST_F(FileIoTest, FailedWriteKeepsTheOldFileAndRemovesTheTemporary) {
  const fs::path path = dir_ / "store.json";
  WriteFileAtomic(path, "old");
  {
    FileSizeLimit limit(16);
    EXPECT_THROW(WriteFileAtomic(path, std::string(4096, 'n')), Error);
  }
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(Names(), std::set<std::string>{"store.json"});

  // A failed rename (the target is a folder) also removes the temporary file.
  fs::create_directory(dir_ / "folder");
  EXPECT_THROW(WriteFileAtomic(dir_ / "folder", "x"), Error);
  EXPECT_EQ(Names(), (std::set<std::string>{"folder", "store.json"}));
}

TEST_F(FileIoTest, WriteFileAtomicErrorNamesThePath) {
  WriteFileAtomic(dir_ / "plain", "x");
  const fs::path path = dir_ / "plain" / "child.json";  // parent is a regular file
  try {
    WriteFileAtomic(path, "data");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
  }
}

TEST_F(FileIoTest, SetAsideCorruptNeverOverwrites) {
  const fs::path path = dir_ / "settings.json";
  const std::regex name_form(R"(settings\.json\.corrupt-\d{8}-\d{6}(-\d+)?)");
  std::set<std::string> contents;
  for (int i = 0; i < 3; ++i) {  // within one second the names collide and need a counter
    WriteFileAtomic(path, "broken " + std::to_string(i));
    const fs::path moved = SetAsideCorrupt(path);
    EXPECT_TRUE(std::regex_match(moved.filename().string(), name_form)) << moved;
    EXPECT_FALSE(fs::exists(path));
    contents.insert(ReadFile(moved));
  }
  EXPECT_EQ(contents, (std::set<std::string>{"broken 0", "broken 1", "broken 2"}));
  EXPECT_EQ(Names().size(), 3u);
  EXPECT_THROW(SetAsideCorrupt(path), Error);  // nothing to move: an error, nothing created
  EXPECT_EQ(Names().size(), 3u);
}

TEST_F(FileIoTest, SetAsideAsBackupMovesOrCopiesWithoutOverwriting) {
  const fs::path path = dir_ / "2026-01-02.json";
  const std::regex name_form(R"(2026-01-02\.json\.corrupt-\d{8}-\d{6}(-\d+)?\.bak)");
  std::set<std::string> contents;
  for (int i = 0; i < 3; ++i) {  // within one second: "-2.bak", "-3.bak"
    WriteFileAtomic(path, "broken " + std::to_string(i));
    const fs::path moved = SetAsideAsBackup(path, "ignored");
    EXPECT_TRUE(std::regex_match(moved.filename().string(), name_form)) << moved;
    EXPECT_FALSE(fs::exists(path));
    contents.insert(ReadFile(moved));
  }
  EXPECT_EQ(contents, (std::set<std::string>{"broken 0", "broken 1", "broken 2"}));
  // A file that cannot be moved (gone already): the bytes read before are kept instead.
  const fs::path copy = SetAsideAsBackup(dir_ / "gone.json", "what was read");
  EXPECT_EQ(ReadFile(copy), "what was read");
  EXPECT_EQ(Names().size(), 4u);
}

TEST_F(FileIoTest, WriteInPlaceCutsToLengthAndRefusesALink) {
  const fs::path path = dir_ / "topics.json.bak";
  WriteInPlace(path, "a longer first copy", 0600);
  WriteInPlace(path, "short", 0644);
  EXPECT_EQ(ReadFile(path), "short");
  EXPECT_EQ(ModeOf(path), 0600u);  // the mode is given only when the file is made
  WriteFileAtomic(dir_ / "target", "untouched");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  EXPECT_THROW(WriteInPlace(dir_ / "link", "x", 0600), Error);
  EXPECT_EQ(ReadFile(dir_ / "target"), "untouched");
}

TEST_F(FileIoTest, AppendWithBomWritesTheMarkOnlyAtTheStart) {
  const fs::path log = dir_ / "a.log";
  AppendWithBom(log, "one\n", 0600);
  AppendWithBom(log, "two\n");
  EXPECT_EQ(ReadFile(log), std::string(kUtf8Bom) + "one\ntwo\n");
  EXPECT_EQ(ModeOf(log), 0600u);

  WriteFileAtomic(dir_ / "empty.log", "");
  AppendWithBom(dir_ / "empty.log", "x");
  EXPECT_EQ(ReadFile(dir_ / "empty.log"), std::string(kUtf8Bom) + "x");

  WriteFileAtomic(dir_ / "old.log", "before\n");
  AppendWithBom(dir_ / "old.log", "after\n");
  EXPECT_EQ(ReadFile(dir_ / "old.log"), "before\nafter\n");
}

TEST_F(FileIoTest, MakeDirsCreatesParentsAndRefusesFiles) {
  MakeDirs(dir_ / "a" / "b" / "c", 0700);
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
  EXPECT_EQ(ModeOf(dir_ / "a" / "b"), 0700u);
  MakeDirs(dir_ / "a" / "b");  // existing: fine
  WriteFileAtomic(dir_ / "file", "x");
  EXPECT_THROW(MakeDirs(dir_ / "file" / "sub"), Error);
}

}  // namespace
}  // namespace common
