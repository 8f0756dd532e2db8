/*
 * Runs listing, reading and uploading against a real directory tree built anew for each test. The
 * tree holds a data directory inside the work directory, a secret outside it, links that lead to
 * both, and a FIFO. Tables of paths then check that content comes back only for what really lies
 * inside, and that refusals carry an error. Uploads go to a separate base folder, where the stored
 * names, the mode, the size limit and a planted link are checked.
 */
#include "pendrel-agent/bridge/remote_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "pendrel-agent/bridge/gzip.h"
#include "tests/support/test_support.h"

namespace pagent::bridge {
namespace {

namespace fs = std::filesystem;
using common::Json;

class RemoteFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = home_.Root() / "work";
    data_ = work_ / "Pendrel";  // the data directory may even lie inside a work directory
    outside_ = home_.Root() / "outside";
    fs::create_directories(work_ / "sub");
    fs::create_directories(data_);
    fs::create_directories(outside_);
    pendrel::test::WriteText(work_ / "a.txt", "alpha");
    pendrel::test::WriteText(work_ / "sub" / "b.txt", "beta");
    pendrel::test::WriteText(work_ / "empty.txt", "");
    pendrel::test::WriteText(data_ / "settings.json", "{}");
    pendrel::test::WriteText(outside_ / "secret.txt", "secret");
    // Both links have harmless names inside the work directory, so only a check of the real path
    // can refuse them.
    fs::create_symlink(outside_ / "secret.txt", work_ / "link_out");
    fs::create_symlink(data_, work_ / "to_data");
    // Nothing ever opens this FIFO for writing, so a blocking open for reading would hang the
    // test.
    ASSERT_EQ(::mkfifo((work_ / "fifo").c_str(), 0600), 0);
    topic_ = TopicFolder::Of(work_.string(), data_);
    ASSERT_TRUE(topic_);
  }

  // Undoes the encoding in reverse order, base64 first and then gzip. It needs a successful reply,
  // since a failed one has no data.
  std::string Content(const Json& reply) { return Gunzip(common::Base64Decode(reply["data"].get<std::string>())); }

  pendrel::test::PrivateHome home_;
  fs::path work_, data_, outside_;
  std::optional<TopicFolder> topic_;
};

TEST_F(RemoteFilesTest, ReadsAreConfinedToTheTopic) {
  const std::string refused = kOutsideTopic;
  // An empty error marks a case that must succeed; otherwise content is not looked at.
  struct Case {
    std::string path;
    std::string content;  // expected content, or
    std::string error;    // a part of the expected error
  } cases[] = {
      {"a.txt", "alpha", ""},
      {"sub/../a.txt", "alpha", ""},
      {(work_ / "sub" / "b.txt").string(), "beta", ""},
      {"../outside/secret.txt", "", refused},
      {"sub/../../outside/secret.txt", "", refused},
      {(outside_ / "secret.txt").string(), "", refused},
      {"/etc/passwd", "", refused},
      {"link_out", "", refused},
      {"Pendrel/settings.json", "", refused},
      {"to_data/settings.json", "", refused},
      {"fifo", "", "not a regular file"},  // answered at once, no writer needed
      {"sub", "", "Is a directory"},
      {"missing.txt", "", "No such file or directory"},
  };
  for (const auto& c : cases) {
    Json r = ReadRemoteFile(topic_, "req-1", c.path);
    EXPECT_EQ(r["type"], "fs_read_response");
    EXPECT_EQ(r["request_id"], "req-1");
    EXPECT_EQ(r["path"], c.path);
    if (c.error.empty()) {
      ASSERT_FALSE(r.contains("error")) << c.path << ": " << r.dump();
      EXPECT_EQ(r["encoding"], "gzip+base64");
      EXPECT_EQ(Content(r), c.content) << c.path;
      EXPECT_EQ(r["size"], c.content.size());
    } else {
      ASSERT_TRUE(r.contains("error")) << c.path << ": " << r.dump();
      // Searches for a part only, because the full text also names the operation and the path, as
      // in "read sub: Is a directory".
      EXPECT_NE(r["error"].get<std::string>().find(c.error), std::string::npos) << c.path << ": " << r["error"];
      EXPECT_FALSE(r.contains("data")) << c.path;
    }
  }
  // A topic the agent cannot reach locally, or none at all, has no files to give.
  for (const std::string& work :
       std::vector<std::string>{"ssh://me@host:22/home/me", "relative/dir", "", (home_.Root() / "gone").string()}) {
    // The first two are not absolute, the third is empty and the last does not exist.
    EXPECT_FALSE(TopicFolder::Of(work, data_)) << work;
  }
  // The file exists in the fixture, so the refusal comes from the absent topic alone.
  EXPECT_EQ(ReadRemoteFile(std::nullopt, "r", "a.txt")["error"], refused);
}

TEST_F(RemoteFilesTest, ReadKeepsTheFirstHalfMebibyte) {
  // 1 MiB is twice the read limit, so half of the file must be cut off.
  std::string big(1 << 20, '\0');
  // The pattern repeats every 251 bytes, which divides no power of two, so a chunk that was
  // skipped or read twice would show up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  pendrel::test::WriteText(work_ / "big.bin", big);
  Json r = ReadRemoteFile(topic_, "r", "big.bin");
  EXPECT_EQ(r["size"], kMaxReadBytes);
  EXPECT_EQ(Content(r), big.substr(0, kMaxReadBytes));
  r = ReadRemoteFile(topic_, "r", "empty.txt");
  EXPECT_EQ(r["size"], 0);
  // An empty file still has data: the gzip form of no bytes, not an empty string.
  EXPECT_EQ(r["data"], common::Base64Encode(Gzip("")));
}

TEST_F(RemoteFilesTest, ListingsAreConfinedToo) {
  Json r = ListRemoteFolder(topic_, "t1", "");
  EXPECT_EQ(r["path"], ".");
  EXPECT_EQ(r["topic_id"], "t1");
  EXPECT_FALSE(r.contains("error"));
  std::vector<std::string> names, paths;
  for (const auto& e : r["entries"]) {
    names.push_back(e["name"]);
    paths.push_back(e["path"]);
  }
  // The order is by byte value, so "Pendrel" comes before "a.txt". The data directory shows up by
  // name, though listing it is refused further down.
  EXPECT_EQ(names, (std::vector<std::string>{"Pendrel", "a.txt", "empty.txt", "fifo", "link_out", "sub", "to_data"}));
  EXPECT_EQ(paths, names);  // joining with "." adds nothing
  // Index 1 is a.txt, whose text "alpha" has 5 bytes; index 5 below is the folder sub.
  EXPECT_EQ(r["entries"][1], (Json{{"name", "a.txt"}, {"path", "a.txt"}, {"is_dir", false}, {"size", 5}}));
  EXPECT_EQ(r["entries"][5]["is_dir"], true);
  EXPECT_EQ(ListRemoteFolder(topic_, "t1", "sub")["entries"][0]["path"], "sub/b.txt");

  // All of these list nothing. Only the error field separates a refused path from one inside that
  // is no readable folder.
  struct Case {
    std::string path;
    bool refused;
  } empty_cases[] = {{"a.txt", false}, {"missing", false}, {"..", true}, {"../outside", true},
                     {outside_.string(), true}, {"Pendrel", true}, {"to_data", true}};
  for (const auto& c : empty_cases) {
    r = ListRemoteFolder(topic_, "t1", c.path);
    EXPECT_EQ(r["entries"], Json::array()) << c.path;
    EXPECT_EQ(r.contains("error"), c.refused) << c.path;
    if (c.refused) {
      EXPECT_EQ(r["error"], kOutsideTopic);
    }
  }
}

TEST_F(RemoteFilesTest, UploadsLandDirectlyInTheFolder) {
  const fs::path base = home_.Root() / "private";
  fs::create_directories(base);
  // Not created here: the first upload has to make it.
  const fs::path folder = base / kUploadFolder;
  // The explicit lengths keep the NUL inside the strings. "r\0" and "6" are separate literals
  // because "\06" would be read as one octal escape.
  struct Case {
    std::string request_id, filename, stored;
  } cases[] = {
      {"r1", "../../x.png", "r1_x.png"},
      {"r2", "", "r2_upload.png"},
      {"r3", ".", "r3_upload.png"},
      {"..\\a/b:c", "x.png", ".._a_b_c_x.png"},
      {"r4", "C:\\Users\\me\\y.png", "r4_y.png"},
      {"r5", std::string("a\0b.png", 7), "r5_ab.png"},
      {std::string("r\0" "6", 3), "z", "r6_z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UploadFileName(c.request_id, c.filename), c.stored);
    Json r = StoreUpload(base, c.request_id, "t1", c.filename, common::Base64Encode("png"));
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["path"], (folder / c.stored).string());
    EXPECT_EQ(pendrel::test::ReadText(folder / c.stored), "png");
  }
  // The mask leaves the nine permission bits, which must be exactly 0644.
  EXPECT_EQ(fs::status(folder / "r1_x.png").permissions() & fs::perms::all, fs::perms(0644));

  // Tests both sides of the limit: this size passes, and one byte more is turned down.
  const std::string exact(kMaxUploadBytes, 'u');
  Json r = StoreUpload(base, "big", "t1", "big.bin", common::Base64Encode(exact));
  ASSERT_FALSE(r.contains("error")) << r["error"];
  EXPECT_EQ(fs::file_size(folder / "big_big.bin"), kMaxUploadBytes);
  r = StoreUpload(base, "big2", "t1", "big.bin", common::Base64Encode(exact + "u"));
  // Comparing the whole object also proves that a failed upload answers no topic_id and no path.
  EXPECT_EQ(r, (Json{{"type", "file_upload_ack"}, {"request_id", "big2"}, {"error", "file too large (max 10MB)"}}));
  EXPECT_FALSE(fs::exists(folder / "big2_big.bin"));

  r = StoreUpload(base, "bad", "t1", "x", "!!not base64!!");
  // rfind with position 0 tests for a prefix; the decoder's own text after it stays open.
  EXPECT_EQ(r["error"].get<std::string>().rfind("base64 decode failed: ", 0), 0u) << r["error"];

  // A link planted at the file's name is not written through.
  fs::create_symlink(outside_ / "secret.txt", folder / "evil_x.png");
  // The id "evil" and the name "x.png" give evil_x.png, exactly the link's name.
  r = StoreUpload(base, "evil", "t1", "x.png", common::Base64Encode("owned"));
  EXPECT_EQ(r["error"].get<std::string>().rfind("write failed: ", 0), 0u) << r.dump();
  EXPECT_EQ(pendrel::test::ReadText(outside_ / "secret.txt"), "secret");
}

}  // namespace
}  // namespace pagent::bridge
