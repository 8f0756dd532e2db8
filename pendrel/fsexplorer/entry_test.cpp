/*
 * Pins down the row and preview rules with literal inputs, without reading files. Classification,
 * ignored names and ordering are checked from names alone, and the JSON test compares whole dumped
 * strings, so a changed key, key order or time format fails it. The preview test works at the
 * exact limits, one byte either side where that matters. Only the JSON test touches process state,
 * the time zone.
 */
#include "pendrel/fsexplorer/entry.h"

#include <time.h>

#include <gtest/gtest.h>

#include "common/error.h"
#include "tests/support/test_support.h"

namespace pendrel::fsexplorer {
namespace {

// Each row goes through both detectFileType and newFileEntry, so the two cannot drift apart.
// "x.d\\Makefile" is text because the backslash ends the search for an extension and the whole
// string is not "makefile".
TEST(FsexplorerDetectFileType, ByName) {
  const struct {
    const char* name;
    const char* type;
    const char* ext;
  } cases[] = {
      {"Makefile", "code", ""},
      {"DOCKERFILE", "code", ""},
      {"procfile", "code", ""},
      {"README", "text", ""},
      {"photo.JPG", "image", ".jpg"},
      {"icon.svg", "image", ".svg"},
      {"a.tar.gz", "binary", ".gz"},
      {"data.TSV", "text", ".tsv"},
      {"build.Dockerfile", "code", ".dockerfile"},
      {".gitignore", "binary", ".gitignore"},
      {"main.GO", "code", ".go"},
      {"paper.pdf", "pdf", ".pdf"},
      {"notes.md", "code", ".md"},
      {"trailing.", "binary", "."},
      {"x.d/file", "text", ""},
      {"x.d\\Makefile", "text", ""},
      {"dir/a.log", "text", ".log"},
      {"Ärger.PNG", "image", ".png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectFileType(c.name), c.type) << c.name;
    const FileEntry e = newFileEntry(c.name, "/p", 1, {});
    EXPECT_EQ(e.FileType, c.type) << c.name;
    EXPECT_EQ(e.Ext, c.ext) << c.name;
    EXPECT_FALSE(e.IsDir);
  }
  // By its name alone "conf.d" would be "binary", as ".d" is in no table; the folder flag decides
  // first, while Ext is still filled in.
  const FileEntry dir = EntryOf("conf.d", "/etc/conf.d", true, 4096, {});
  EXPECT_EQ(dir.FileType, "dir");
  EXPECT_EQ(dir.Ext, ".d");
  // filepathExt keeps the case; the lower case in Ext comes from EntryOf.
  EXPECT_EQ(filepathExt("Photo.JPG"), ".JPG");
}

TEST(FsexplorerIgnoredNames, ExactAndCaseSensitive) {
  for (const char* name : {"node_modules", "__pycache__", "vendor", ".git", ".idea", ".vscode"}) {
    EXPECT_TRUE(isIgnoredDir(name)) << name;
  }
  for (const char* name : {"Vendor", ".GIT", ".gitignore", "vendors", "", ".venv"}) {
    EXPECT_FALSE(isIgnoredDir(name)) << name;
  }
}

// Of the 11 rows, the file "vendor" and the folders ".git" and "node_modules" go, while "Vendor"
// stays because the match is case-sensitive. The other 8 sort as three folders, then five files,
// with ".env" first since "." is below the letters.
TEST(FsexplorerFinishListing, IgnoredOutFoldersFirstByLowerName) {
  std::vector<FileEntry> rows;
  for (const auto& [name, dir] : std::vector<std::pair<const char*, bool>>{{"b.txt", false},
                                                                           {"vendor", false},
                                                                           {"Zeta", true},
                                                                           {".git", true},
                                                                           {"A.md", false},
                                                                           {".env", false},
                                                                           {"alpha", true},
                                                                           {"Vendor", true},
                                                                           {"node_modules", true},
                                                                           {"É.txt", false},
                                                                           {"e.txt", false}}) {
    rows.push_back(EntryOf(name, std::string("/p/") + name, dir, 0, {}));
  }
  FinishListing(rows);
  std::vector<std::string> names;
  for (const FileEntry& e : rows) names.push_back(e.Name);
  // "é" sorts after ASCII letters by its bytes.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Vendor", "Zeta", ".env", "A.md", "b.txt",
                                             "e.txt", "É.txt"}));
  EXPECT_TRUE(ListingToJson({}).is_null());
  EXPECT_EQ(ListingToJson(rows).size(), rows.size());
}

TEST(FsexplorerJson, KeysAndTimes) {
  using namespace std::chrono;
  // The time is 2026-01-02 00:30:00 UTC, which reads 08:30 at eight hours ahead.
  FileEntry e = newFileEntry("a.go", "/w/a.go", 12, common::TimePoint(seconds(1767313800)));
  // The byte 0xFF never occurs in valid UTF-8, so the dump must replace it with the three bytes of
  // U+FFFD.
  FileContentResult r{"ok\xff", true, 3000000};
  std::string plain, special, content;
  {
    test::ScopedEnv env({"TZ"});
    // POSIX zone strings count hours west of UTC, so the minus sign means ahead of it.
    env.Set("TZ", "CST-8");  // UTC+8 without a zone database
    ::tzset();
    // The local time is worked out during the dump, so this has to run while TZ is set.
    plain = common::DumpCompact(e);
    // A quarter second must print as ".25", without a trailing zero.
    e.ModTime += milliseconds(250);
    e.IsLocalSpecial = true;
    e.LocalNote = "local";
    special = common::DumpCompact(e);
    content = common::DumpCompact(r);
  }
  ::tzset();
  EXPECT_EQ(plain, R"({"name":"a.go","path":"/w/a.go","isDir":false,"size":12,)"
                   R"("modTime":"2026-01-02T08:30:00+08:00","fileType":"code","ext":".go"})");
  EXPECT_EQ(special, R"({"name":"a.go","path":"/w/a.go","isDir":false,"size":12,)"
                     R"("modTime":"2026-01-02T08:30:00.25+08:00","fileType":"code","ext":".go",)"
                     R"("isLocalSpecial":true,"localNote":"local"})");
  EXPECT_EQ(content, "{\"content\":\"ok\xEF\xBF\xBD\",\"truncated\":true,\"totalSize\":3000000}");
}

TEST(FsexplorerPreview, CutBinaryAndSizeLimit) {
  // The content limit is exactly 1 MiB, so it also serves as the unit for the sizes below.
  const std::int64_t mib = kPreviewContentLimit;
  const struct {
    std::size_t content_bytes;
    std::int64_t size;
    std::size_t want_bytes;
    bool want_truncated;
  } cases[] = {
      {0, 0, 0, false},
      {static_cast<std::size_t>(mib), mib, static_cast<std::size_t>(mib), false},
      {static_cast<std::size_t>(mib), mib + 1, static_cast<std::size_t>(mib), true},
      {static_cast<std::size_t>(mib) + 5, 25 * mib, static_cast<std::size_t>(mib), true},
      {10, 25 * mib, 10, true},  // fewer bytes read than the cut
  };
  // The 25 MiB cases pass because PreviewOf does not apply the size limit itself; that is left to
  // CheckPreviewSize.
  for (const auto& c : cases) {
    const FileContentResult r = PreviewOf(std::string(c.content_bytes, 'x'), c.size);
    EXPECT_EQ(r.Content.size(), c.want_bytes) << c.size;
    EXPECT_EQ(r.Truncated, c.want_truncated) << c.size;
    EXPECT_EQ(r.TotalSize, c.size);
  }
  // Index 511 is the last byte searched for a zero and 512 the first one beyond, so only the first
  // string is refused.
  std::string zero_at_511(600, 'x'), zero_at_512(600, 'x');
  zero_at_511[511] = '\0';
  zero_at_512[512] = '\0';
  EXPECT_EQ(test::ErrorOf([&] { (void)PreviewOf(zero_at_511, 600); }),
            "二进制文件，无法预览文本内容");
  EXPECT_EQ(PreviewOf(zero_at_512, 600).Content, zero_at_512);

  EXPECT_EQ(test::ErrorOf([&] { CheckPreviewSize(kPreviewSizeLimit); }), "");
  // One byte over the limit is refused, though rounding to one decimal still shows 20.0.
  EXPECT_EQ(test::ErrorOf([&] { CheckPreviewSize(kPreviewSizeLimit + 1); }),
            "文件太大（20.0 MB > 20 MB），无法预览");
  // The size is exactly 25.25 MiB, a tie that formatting rounds to the even digit, 25.2.
  EXPECT_EQ(test::ErrorOf([&] { CheckPreviewSize(25 * mib + mib / 4); }),
            "文件太大（25.2 MB > 20 MB），无法预览");
}

}  // namespace
}  // namespace pendrel::fsexplorer
