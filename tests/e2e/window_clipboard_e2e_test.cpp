// The desktop clipboard from the real window under Xvfb, with xclip as the other program:
// files copied as text/uri-list and as gnome-copied-files, images as PNG and as BMP (DIB),
// our own copied files read back by xclip, an owner that never answers, the paste of the
// clipboard's files into a folder, and Ctrl+V in a composer.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stb_image.h>

#include "common/encoding.h"
#include "pendrel/platform/image_codec.h"
#include "tests/e2e/window_fixture.h"

namespace pendrel::e2e {
namespace {

constexpr const char* kTopic = "7d0c2c4e-4444-4a4a-9b9b-000000000004";
// The silent-owner test allows twice this, 10 s, for two calls made one after the other. Two waits
// of 3 s take about 6 s, which leaves room for a slow machine.
constexpr auto kClipboardAnswer = 5s;  // the program gives up on a silent owner after 3 s

// Writes v in little-endian order over the four bytes starting at at: 54 becomes 36 00 00 00 in
// hex. It overwrites and never grows the string, so s must already hold at + 4 bytes.
void Put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A .bmp file: the 14-byte file header, a 40-byte info header, then the rows as given.
std::string Bmp(int width, int height, int bits, const std::string& rows) {
  // The zero fill also sets the header fields that are not written below, among them compression,
  // where 0 means plain uncompressed pixels.
  std::string s(54, '\0');
  s[0] = 'B';
  s[1] = 'M';
  Put32(s, 2, static_cast<std::uint32_t>(54 + rows.size()));
  Put32(s, 10, 54);
  Put32(s, 14, 40);
  Put32(s, 18, static_cast<std::uint32_t>(width));
  // A positive height means the rows are stored bottom-up, so callers pass the lowest row of the
  // picture first.
  Put32(s, 22, static_cast<std::uint32_t>(height));
  s[26] = 1;
  s[28] = static_cast<char>(bits);
  return s + rows;
}

// Decodes to four bytes per pixel whatever channels the PNG has, so tests can compare exact R, G,
// B, A values. A PNG that does not decode gives an empty vector, which fails the comparison.
std::vector<unsigned char> Rgba(const std::string& png) {
  int w = 0, h = 0, comp = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                                            static_cast<int>(png.size()), &w, &h, &comp, 4);
  if (px == nullptr) return {};
  std::vector<unsigned char> out(px, px + static_cast<std::size_t>(w) * h * 4);
  stbi_image_free(px);
  return out;
}

class WindowClipboardE2eTest : public WindowE2eTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(platform::FindExecutable("xclip").empty()) << "xclip is not installed (Debian xclip)";
    WindowE2eTest::SetUp();
  }
  void TearDown() override {
    // The xclip processes were started on the fixture's display, so they are stopped before the
    // base class tears down.
    for (auto& p : owners_) p.Stop(kStopGrace);
    WindowE2eTest::TearDown();
  }
  void PrepareData() override {
    fs::create_directories(DataDir());
    fs::create_directories(Work());
    // The topic works in this folder, and the last part of the paste test clicks the row of this
    // file in the file panel.
    test::WriteText(Work() / "notes.txt", "notes");
    WriteSettings(Json::array({BashTool(true)}));
    std::ofstream(DataDir() / "topics.json")
        << common::DumpPretty(Json::array({TopicRecord(kTopic, "clip", Work(), "bash", "cli")}));
  }
  fs::path Work() const { return temp_.Path() / "work"; }

  // xclip owns the clipboard with data of target until another program takes it.
  void Offer(const std::string& target, const std::string& data) {
    // The number of owners so far makes the name unique (offer-0, offer-1), so a later offer does
    // not overwrite the file of an earlier one.
    const fs::path file = temp_.Path() / ("offer-" + std::to_string(owners_.size()));
    test::WriteText(file, data);
    platform::SpawnOptions options;
    // With -quiet xclip stays in the foreground, so the spawned process is itself the clipboard
    // owner and TearDown can stop it.
    options.argv = {"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()};
    options.env = EnvWith({}, {"DISPLAY=" + display_->Name()});
    options.stdin_null = true;
    options.stderr_null = true;
    owners_.push_back(platform::Spawn(options));
    ASSERT_TRUE(WaitUntil([&] { return XclipOut("TARGETS").find(target) != std::string::npos; }, kStepTimeout))
        << "xclip did not take the clipboard for " << target;
  }
  std::string XclipOut(const std::string& target) {
    platform::SpawnOptions options;
    options.argv = {"xclip", "-o", "-selection", "clipboard", "-t", target};
    options.env = EnvWith({}, {"DISPLAY=" + display_->Name()});
    options.stdin_null = true;
    options.capture_stdout = true;
    options.stderr_null = true;
    platform::Process p = platform::Spawn(options);
    // The output is read to its end before the wait: a child blocked on a full pipe would never
    // exit.
    std::string out = p.ReadAllStdout();
    (void)p.Wait();
    return out;
  }
  // A page call; {"ok": result} or {"error": text}.
  Json PageCall(const std::string& method, const Json& args = Json::array()) {
    // The last argument is the callback that ends the async script. Both outcomes call it, so a
    // rejected call comes back at once as {"failed": text} instead of running into the script
    // timeout.
    return ExecuteAsync("const done = arguments[arguments.length - 1];"
                        "window.pendrel.call(" + Quoted(method) + ", " + common::DumpCompact(args) + ")"
                        ".then((v) => done({ok: v}), (e) => done({failed: String(e)}));");
  }
  std::string UriList(const std::vector<fs::path>& paths, const char* sep) {
    std::string out;
    for (const auto& p : paths) {
      std::string uri = "file://";
      // Only spaces are escaped, which is enough for the paths used here: "a b.txt" becomes
      // "a%20b.txt". The separator follows each URI, the last one too.
      for (char ch : p.string()) uri += ch == ' ' ? std::string("%20") : std::string(1, ch);
      out += uri + sep;
    }
    return out;
  }
  static std::string Row(const std::string& name) { return ".fx-row[data-name=" + Quoted(name) + "]"; }
  void WaitForPage() { ASSERT_TRUE(WaitForScript("return typeof window.pendrel", "object", kWindowTimeout)); }

  // X11 clipboard data is served by its owner on request, so the processes are kept for the whole
  // test.
  std::vector<platform::Process> owners_;
};

TEST_F(WindowClipboardE2eTest, ReadsFilesAndImagesOfOtherProgramsAndOffersItsOwn) {
  ASSERT_NO_FATAL_FAILURE(WaitForPage());
  const fs::path a = Work() / "a b.txt", c = Work() / "c.txt";
  test::WriteText(a, "a");
  test::WriteText(c, "c");
  EXPECT_EQ(PageCall("ClipboardToolAvailable"), Json({{"ok", true}}));

  // Four lines go in and two paths are expected: the comment line and the URI of another host must
  // both be dropped.
  ASSERT_NO_FATAL_FAILURE(Offer("text/uri-list", "# comment\r\n" + UriList({a, c}, "\r\n") + "file://other-host/x\r\n"));
  // The URI of "a b.txt" as a file manager writes it.
  EXPECT_EQ(PageCall("GetClipboardFiles"), Json({{"ok", {a.string(), c.string()}}}));
  // This format starts with a line naming the action. The files are in reverse order here, so a
  // result left over from the previous offer would not match.
  ASSERT_NO_FATAL_FAILURE(Offer("x-special/gnome-copied-files", "copy\n" + UriList({c, a}, "\n")));
  EXPECT_EQ(PageCall("GetClipboardFiles"), Json({{"ok", {c.string(), a.string()}}}));
  EXPECT_EQ(PageCall("GetClipboardImage"), Json({{"ok", nullptr}}));

  const std::string opaque(16, '\xff');
  const std::string png = platform::EncodePNG(reinterpret_cast<const unsigned char*>(opaque.data()), 2, 2);
  ASSERT_NO_FATAL_FAILURE(Offer("image/png", png));
  // A PNG on the clipboard must come through byte for byte, not encoded again.
  EXPECT_EQ(PageCall("GetClipboardImage"), Json({{"ok", common::Base64Encode(png)}}));

  // 32 bits, every alpha byte 0: an opaque PNG.
  ASSERT_NO_FATAL_FAILURE(Offer("image/bmp", Bmp(1, 1, 32, std::string("\x10\x20\x30\x00", 4))));
  Json got = PageCall("GetClipboardImage");
  ASSERT_TRUE(got["ok"].is_string()) << got;
  // BMP stores blue, green, red, so the bytes 10 20 30 come out as 30 20 10, with the alpha of 0
  // replaced by 255.
  EXPECT_EQ(Rgba(common::Base64Decode(got["ok"].get<std::string>())), (std::vector<unsigned char>{0x30, 0x20, 0x10, 255}));
  // Bottom-up 24 bits of width 3 (rows of 12 bytes): the stored first row is the bottom one.
  ASSERT_NO_FATAL_FAILURE(Offer("image/bmp", Bmp(3, 2, 24, std::string("\x01\x01\x01\x02\x02\x02\x03\x03\x03\0\0\0"
                                                                      "\x04\x04\x04\x05\x05\x05\x06\x06\x06\0\0\0", 24))));
  got = PageCall("GetClipboardImage");
  ASSERT_TRUE(got["ok"].is_string()) << got;
  // Each row has 9 bytes of pixels and 3 of padding, which must not show up as pixels. The second
  // stored row, 4 to 6, comes first in the PNG.
  EXPECT_EQ(Rgba(common::Base64Decode(got["ok"].get<std::string>())),
            (std::vector<unsigned char>{4, 4, 4, 255, 5, 5, 5, 255, 6, 6, 6, 255, 1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255}));

  EXPECT_EQ(PageCall("SetClipboardFiles", Json::array({Json::array()})), Json({{"failed", "没有要复制的文件"}}));
  // The outer array is the argument list and the inner one its single argument, the paths.
  EXPECT_EQ(PageCall("SetClipboardFiles", Json::array({{a.string(), c.string()}})), Json({{"ok", nullptr}}));
  const std::string targets = XclipOut("TARGETS");
  for (const char* t : {"x-special/gnome-copied-files", "text/uri-list", "text/plain"}) {
    EXPECT_NE(targets.find(t), std::string::npos) << t << " not in " << targets;
  }
  EXPECT_EQ(XclipOut("text/uri-list"), "file://" + Work().string() + "/a%20b.txt\r\nfile://" + c.string() + "\r\n");
  // Unlike the URI list, where CRLF ends every line, this form puts a bare LF between lines and
  // none after the last.
  EXPECT_EQ(XclipOut("x-special/gnome-copied-files"), "copy\nfile://" + Work().string() + "/a%20b.txt\nfile://" + c.string());
  EXPECT_EQ(PageCall("GetClipboardFiles"), Json({{"ok", {a.string(), c.string()}}}));
}

TEST_F(WindowClipboardE2eTest, AnOwnerThatNeverAnswersGivesNothingInTime) {
  ASSERT_NO_FATAL_FAILURE(WaitForPage());
  Display* x = display_->Connection();
  // This window belongs to the test's own connection and is never mapped; it exists only to own
  // the clipboard.
  Window silent = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(x, XInternAtom(x, "CLIPBOARD", False), silent, CurrentTime);
  XSync(x, False);  // from here on nobody reads this connection's requests
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PageCall("GetClipboardFiles"), Json({{"ok", nullptr}}));
  EXPECT_EQ(PageCall("GetClipboardImage"), Json({{"ok", nullptr}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * kClipboardAnswer);
  // Destroying the window also ends its ownership of the clipboard.
  XDestroyWindow(x, silent);
  XSync(x, False);
}

TEST_F(WindowClipboardE2eTest, PastesIntoFoldersUnderFreeNamesAndIntoTheComposer) {
  ASSERT_NO_FATAL_FAILURE(WaitForPage());
  const fs::path src = Work() / "src", dst = Work() / "dst";
  fs::create_directories(src / "tree" / "sub");
  fs::create_directories(dst);
  test::WriteText(src / "a", "new a");
  test::WriteText(src / ".env", "K=1");
  test::WriteText(src / "tree" / "sub" / "deep.txt", "deep");
  test::WriteText(dst / "a", "old a");
  test::WriteText(dst / "a (1)", "old a1");
  test::WriteText(dst / ".env", "old env");

  ASSERT_NO_FATAL_FAILURE(Offer("text/uri-list", UriList({src / "a", src / ".env", src / "tree"}, "\r\n")));
  // "a" and "a (1)" are taken, so the copy becomes "a (2)". For ".env" the number goes before the
  // dot, which leaves a name starting with a space. "tree" is free and keeps its name.
  EXPECT_EQ(PageCall("PasteClipboardFilesInto", Json::array({dst.string()})),
            Json({{"ok", {(dst / "a (2)").string(), (dst / " (1).env").string(), (dst / "tree").string()}}}));
  EXPECT_EQ(ReadText(dst / "a"), "old a");
  EXPECT_EQ(ReadText(dst / "a (2)"), "new a");
  EXPECT_EQ(ReadText(dst / "tree" / "sub" / "deep.txt"), "deep");

  ASSERT_NO_FATAL_FAILURE(Offer("text/uri-list", UriList({src / "tree"}, "\r\n")));
  // The target lies inside the copied folder, so a recursive copy would meet its own output. The
  // call must fail before it creates anything.
  EXPECT_EQ(PageCall("PasteClipboardFilesInto", Json::array({(src / "tree" / "sub").string()})),
            Json({{"failed", "不能把文件夹粘贴到它自身之内: " + (src / "tree").string()}}));
  EXPECT_FALSE(fs::exists(src / "tree" / "sub" / "tree"));

  // Ctrl+V in the terminal composer: the copied file becomes an attachment.
  ASSERT_NO_FATAL_FAILURE(Offer("text/uri-list", UriList({src / "a"}, "\r\n")));
  ASSERT_TRUE(WaitForElement("[data-topic-id='" + std::string(kTopic) + "']", kWindowTimeout)) << PageText();
  Execute("document.querySelector(\"[data-topic-id='" + std::string(kTopic) + "']\").click(); return true;");
  ASSERT_TRUE(WaitForElement("[data-testid=terminal-composer]", kStepTimeout)) << PageText();
  Click(Css("[data-testid=terminal-composer]"));
  PressKeys({kControlKey, "v"});
  // The chip holds the path of the source file itself, not of a copy.
  EXPECT_TRUE(WaitForScript("const c = document.querySelector('[data-testid=attachments] .attach-chip');"
                            "return c ? c.dataset.path : null",
                            (src / "a").string(), kStepTimeout))
      << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("clipboard-composer-attachment.png"));

  // The file panel: 复制 also puts the file on the desktop clipboard, and 粘贴剪贴板 copies
  // the clipboard's files into the folder under free names.
  ASSERT_NO_FATAL_FAILURE(ClickInPage(Row("notes.txt")));
  ASSERT_NO_FATAL_FAILURE(ClickInPage(".fx-copy"));
  EXPECT_TRUE(WaitUntil([&] { return XclipOut("text/uri-list") == "file://" + (Work() / "notes.txt").string() + "\r\n"; },
                        kStepTimeout))
      << XclipOut("text/uri-list");
  ASSERT_NO_FATAL_FAILURE(Offer("text/uri-list", UriList({src / "a"}, "\r\n")));
  ASSERT_NO_FATAL_FAILURE(ClickInPage(Row("dst")));
  ASSERT_NO_FATAL_FAILURE(ClickInPage(".fx-paste-clipboard"));
  // The earlier paste already made "a (2)", so the next free name is "a (3)"; this step depends on
  // that one.
  EXPECT_TRUE(WaitUntil([&] { return ReadText(dst / "a (3)") == "new a"; }, kStepTimeout)) << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("clipboard-file-panel.png"));
}

}  // namespace
}  // namespace pendrel::e2e
