// The file panel in the real window: a local topic's work folder as a tree that shows a
// file the test creates on disk within two seconds, a preview, a rename, a move into the
// trash (HOME's freedesktop trash, in the test folder), and a copy onto an existing file
// that asks first; and on a real sshd an ssh:// topic's remote tree headed by the local
// ".pendrel" folder, which is all that stays once the server is gone. Files dropped onto
// the window by another X client (the XDND protocol, as a file manager speaks it) land in
// the folder under the drop point (or a composer's attachments), and images preview as
// images. The newest files, the name search and a permanent delete that asks first have
// their own run.
#include <cctype>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "tests/e2e/window_fixture.h"
#include "tests/support/sshd_fixture.h"
#include "tests/e2e/xdnd_source.h"

namespace pendrel::e2e {
namespace {

constexpr const char* kLocalTopic = "7d0c2c4e-1111-4a4a-9b9b-000000000001";
constexpr const char* kRemoteTopic = "7d0c2c4e-2222-4a4a-9b9b-000000000002";
// An agent topic whose tool speaks no agent protocol: it fails to start, its composer stays.
constexpr const char* kAcpTopic = "7d0c2c4e-3333-4a4a-9b9b-000000000003";
constexpr auto kWatchLatency = 2s;  // a change on disk shows in the tree within this
// A 4 x 3 PNG, red.
constexpr char kPng[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00\x00\x03"
    "\x08\x02\x00\x00\x00\x3b\x96\x39\x91\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00"
    "\x47\x0c\x38\x39\x00\xf5\x31\x0b\xf5\x35\x7b\xfb\x82\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";

// A file: URI as file managers write them: every byte outside the unreserved set and "/"
// percent-encoded.
std::string FileUri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("/-._~").find(static_cast<char>(c)) != std::string_view::npos) {
      uri += static_cast<char>(c);
    } else {
      uri += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return uri;
}

Json TopicRecord(const std::string& id, const std::string& name, const std::string& work_dir) {
  return {{"id", id},          {"name", name},         {"description", ""},
          {"workDir", work_dir}, {"toolId", "bash"},    {"mode", "simple"},
          {"sessionType", "cli"}, {"hookCreated", true}, {"createdAt", "2026-01-02T15:04:05+08:00"},
          {"updatedAt", "2026-01-02T15:04:05+08:00"}};
}

class WindowFilesE2eTest : public WindowE2eTest {
 protected:
  void PrepareData() override {
    fs::create_directories(DataDir());
    fs::create_directories(Work() / "dst");
    test::WriteText(Work() / "a.txt", "hello from a");
    test::WriteText(Work() / "c.txt", "new c");
    test::WriteText(Work() / "dst" / "c.txt", "old c");
    Json acp = TopicRecord(kAcpTopic, "agent", Work().string());
    acp["sessionType"] = "acp";
    Json topics = Json::array({TopicRecord(kLocalTopic, "files", Work().string()), acp});
    if (!remote_url_.empty()) topics.push_back(TopicRecord(kRemoteTopic, "remote", remote_url_));
    WriteSettings(Json::array({BashTool(true)}));
    std::ofstream(DataDir() / "topics.json") << common::DumpPretty(topics);
  }

  fs::path Work() const { return temp_.Path() / "work"; }
  fs::path Home() const { return temp_.Path() / "home"; }

  std::string Row(const std::string& name) { return ".fx-row[data-name=" + common::DumpCompact(Json(name)) + "]"; }
  Json RowNames() {
    return Execute("return Array.from(document.querySelectorAll('.fx-row'), (r) => r.dataset.name)");
  }
  void OpenTopic(const std::string& id) {
    ASSERT_TRUE(WaitForElement("[data-topic-id='" + id + "']", kWindowTimeout)) << PageText();
    ClickInPage("[data-topic-id='" + id + "']");
  }

  // The centre of the element css in root-window coordinates (the view fills the window).
  std::pair<int, int> ScreenCentre(Window window, const std::string& css) {
    Json centre = Execute("const r = document.querySelector(" + common::DumpCompact(Json(css)) +
                          ").getBoundingClientRect(); return [Math.round(r.left + r.width / 2),"
                          " Math.round(r.top + r.height / 2)]");
    Display* display = display_->Connection();
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return {x + centre[0].get<int>(), y + centre[1].get<int>()};
  }

  std::string remote_url_;
};

TEST_F(WindowFilesE2eTest, LocalTreeFollowsTheDiskPreviewsRenamesTrashesAndCopiesAfterAsking) {
  ASSERT_NO_FATAL_FAILURE(OpenTopic(kLocalTopic));
  ASSERT_TRUE(WaitForElement(Row("a.txt"), kStepTimeout)) << PageText();
  ASSERT_TRUE(WaitForElement(Row("dst"), kStepTimeout));

  test::WriteText(Work() / "made-by-test.txt", "x");
  EXPECT_TRUE(WaitForElement(Row("made-by-test.txt"), kWatchLatency))
      << "a file created on disk did not show within 2 s";

  // "@" in the composer lists the work folder's files; Enter puts the chosen one in.
  TypeInto(Css("[data-testid=terminal-composer]"), "see @a.t");
  ASSERT_TRUE(WaitForElement("[data-testid=mention-list]", kStepTimeout)) << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("files-mention.png"));
  TypeKeys(kEnterKey);
  EXPECT_TRUE(WaitForScript("return document.querySelector('[data-testid=terminal-composer]').value",
                            "see @a.txt ", kStepTimeout));

  ClickInPage(Row("a.txt"));
  EXPECT_TRUE(WaitForScript("const p = document.querySelector('.fx-preview-text');"
                            "return p ? p.textContent : null",
                            "hello from a", kStepTimeout));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("files-tree-preview.png"));

  ClickInPage(".fx-rename");
  ASSERT_TRUE(WaitForElement(".fx-rename-input", kStepTimeout));
  Execute("const el = document.querySelector('.fx-rename-input'); el.value = 'renamed.txt';"
          "el.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return true;");
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(Work() / "renamed.txt"); }, kStepTimeout));
  EXPECT_FALSE(fs::exists(Work() / "a.txt"));
  ASSERT_TRUE(WaitForElement(Row("renamed.txt"), kStepTimeout));

  ClickInPage(Row("renamed.txt"));
  ClickInPage(".fx-trash");
  const fs::path trashed = Home() / ".local/share/Trash/files/renamed.txt";
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(trashed); }, kStepTimeout)) << PageText();
  EXPECT_EQ(ReadText(trashed), "hello from a");
  EXPECT_TRUE(WaitForScript("return document.querySelector(" + common::DumpCompact(Json(Row("renamed.txt"))) +
                                ") === null",
                            true, kStepTimeout));

  ClickInPage(Row("c.txt"));
  ClickInPage(".fx-copy");
  ClickInPage(Row("dst"));
  ClickInPage(".fx-paste");
  ASSERT_TRUE(WaitForElement(".fx-confirm", kStepTimeout)) << PageText();
  EXPECT_NE(PageText().find((Work() / "dst" / "c.txt").string()), std::string::npos);
  EXPECT_EQ(ReadText(Work() / "dst" / "c.txt"), "old c");  // nothing replaced before the answer
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("files-copy-conflict.png"));
  ClickInPage(".fx-confirm-ok");
  EXPECT_TRUE(WaitUntil([&] { return ReadText(Work() / "dst" / "c.txt") == "new c"; }, kStepTimeout));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("files-after-copy.png"));

  // "浏览…" of the create dialog opens the desktop's folder chooser over the window;
  // closing it leaves the form as it was.
  ClickInPage(".sidebar-new");
  ClickInPage(".browse-dir");
  std::optional<Window> chooser;
  ASSERT_TRUE(WaitUntil([&] { return (chooser = FindTopLevel(display_->Connection(), "选择工作目录")).has_value(); },
                        kStepTimeout))
      << "no folder chooser titled 选择工作目录";
  SendDeleteRequest(display_->Connection(), *chooser);
  EXPECT_TRUE(WaitUntil([&] { return !FindTopLevel(display_->Connection(), "选择工作目录").has_value(); },
                        kStepTimeout));
  EXPECT_TRUE(WaitForScript("return document.querySelector('input[name=workDir]').value", "", kStepTimeout));
}

TEST_F(WindowFilesE2eTest, FilesDroppedFromTheDesktopLandInTheFolderUnderThePointerAndImagesPreview) {
  const fs::path desktop = temp_.Path() / "desktop";
  fs::create_directories(desktop);
  test::WriteText(desktop / "note one.txt", "dropped");
  test::WriteText(desktop / "图片 #2.png", std::string(kPng, sizeof kPng - 1));
  ASSERT_NO_FATAL_FAILURE(OpenTopic(kLocalTopic));
  ASSERT_TRUE(WaitForElement(Row("dst"), kStepTimeout)) << PageText();
  std::optional<Window> window = TopLevel();
  ASSERT_TRUE(window.has_value());

  const std::string uris =
      FileUri((desktop / "note one.txt").string()) + "\r\n" + FileUri((desktop / "图片 #2.png").string()) + "\r\n";
  auto [x, y] = ScreenCentre(*window, Row("dst"));
  XdndSource source(display_->Connection());
  XdndSource::Result result = source.Drop(*window, x, y, uris, kStepTimeout);
  EXPECT_TRUE(result.accepted) << "the window refused the drag";
  EXPECT_TRUE(result.data_served) << "the window never asked for the dropped list";
  EXPECT_TRUE(result.finished && result.succeeded) << "the drop was not taken";
  EXPECT_TRUE(WaitUntil([&] { return ReadText(Work() / "dst" / "note one.txt") == "dropped"; }, kStepTimeout))
      << PageText();
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(Work() / "dst" / "图片 #2.png"); }, kStepTimeout));
  EXPECT_EQ(ReadText(desktop / "note one.txt"), "dropped");  // a copy: the original stays
  // The view did not leave the page to show the file.
  EXPECT_EQ(Execute("return location.href").get<std::string>(), "pendrel://app/index.html");

  // Onto a file row: into the folder that holds it, the work folder.
  std::tie(x, y) = ScreenCentre(*window, Row("a.txt"));
  result = source.Drop(*window, x, y, FileUri((desktop / "note one.txt").string()) + "\r\n", kStepTimeout);
  EXPECT_TRUE(result.finished && result.succeeded);
  EXPECT_TRUE(WaitForElement(Row("note one.txt"), kWatchLatency + kStepTimeout)) << PageText();
  EXPECT_EQ(ReadText(Work() / "note one.txt"), "dropped");

  ClickInPage(Row("dst"));
  ASSERT_TRUE(WaitForElement(Row("图片 #2.png"), kStepTimeout)) << PageText();
  ClickInPage(Row("图片 #2.png"));
  // The image itself, from the program's image endpoint: its 4 x 3 pixels decoded.
  EXPECT_TRUE(WaitForScript("const img = document.querySelector('.fx-preview-image');"
                            "return img && img.complete ? [img.naturalWidth, img.naturalHeight] : null",
                            Json::array({4, 3}), kStepTimeout))
      << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("files-dropped-image-preview.png"));

  // Onto the composer: an attachment of the message, nothing copied.
  const std::string dropped = (desktop / "note one.txt").string();
  std::tie(x, y) = ScreenCentre(*window, "[data-testid=terminal-composer]");
  result = source.Drop(*window, x, y, FileUri(dropped) + "\r\n", kStepTimeout);
  EXPECT_TRUE(result.finished && result.succeeded);
  EXPECT_TRUE(WaitForElement(".terminal-composer .attach-chip[data-path=" + Quoted(dropped) + "]", kStepTimeout))
      << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("files-dropped-attachment.png"));
}

TEST_F(WindowFilesE2eTest, NewestFilesNameSearchAndAPermanentDeleteThatAsksFirst) {
  using namespace std::chrono;
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(Work() / "c.txt", now - hours(2));
  fs::last_write_time(Work() / "dst" / "c.txt", now - hours(3));
  fs::last_write_time(Work() / "a.txt", now - hours(1));
  ASSERT_NO_FATAL_FAILURE(OpenTopic(kLocalTopic));
  ASSERT_TRUE(WaitForElement(Row("a.txt"), kStepTimeout)) << PageText();

  ClickInPage(".fx-recent");
  const std::string recent = "return Array.from(document.querySelectorAll('.fx-recent-row'), (r) => r.dataset.path)";
  const Json newest_first = {(Work() / "a.txt").string(), (Work() / "c.txt").string(),
                             (Work() / "dst" / "c.txt").string()};
  EXPECT_TRUE(WaitForScript(recent, newest_first, kStepTimeout)) << common::DumpCompact(Execute(recent));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("files-recent.png"));

  TypeInto(Css(".fx-search input"), "C.T");
  TypeKeys(kEnterKey);
  const std::string hits = "return Array.from(document.querySelectorAll('.fx-hit'), (r) => r.dataset.path)";
  const Json found = {(Work() / "c.txt").string(), (Work() / "dst" / "c.txt").string()};
  EXPECT_TRUE(WaitForScript(hits, found, kStepTimeout)) << common::DumpCompact(Execute(hits));
  ClickInPage(".fx-hit[data-path=" + Quoted((Work() / "dst" / "c.txt").string()) + "]");
  EXPECT_TRUE(WaitForScript("const p = document.querySelector('.fx-preview-text');"
                            "return p ? p.textContent : null",
                            "old c", kStepTimeout));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("files-search.png"));

  ClickInPage(".fx-tree");
  ClickInPage(Row("a.txt"));
  ClickInPage(".fx-delete");
  ASSERT_TRUE(WaitForElement(".fx-confirm", kStepTimeout)) << PageText();
  EXPECT_NE(PageText().find("永久删除“a.txt”"), std::string::npos) << PageText();
  EXPECT_TRUE(fs::exists(Work() / "a.txt"));  // nothing goes before the answer
  ClickInPage(".fx-confirm-ok");
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(Work() / "a.txt"); }, kStepTimeout)) << PageText();
  EXPECT_FALSE(fs::exists(Home() / ".local/share/Trash/files/a.txt"));
  EXPECT_TRUE(WaitForScript("return document.querySelector(" + Quoted(Row("a.txt")) + ") === null", true,
                            kStepTimeout));

  // The agent topic's composer offers the same "@" mentions.
  ASSERT_NO_FATAL_FAILURE(OpenTopic(kAcpTopic));
  ASSERT_TRUE(WaitForElement(".conv-input", kStepTimeout)) << PageText();
  TypeInto(Css(".conv-input"), "look at @dst/c");
  ASSERT_TRUE(WaitForElement("[data-testid=mention-list]", kStepTimeout)) << PageText();
  TypeKeys(kEnterKey);
  EXPECT_TRUE(WaitForScript("return document.querySelector('.conv-input').value", "look at @dst/c.txt ",
                            kStepTimeout));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("files-agent-mention.png"));
}

class WindowRemoteFilesE2eTest : public WindowFilesE2eTest {
 protected:
  void SetUp() override {
    if (!test::SshdUsable()) GTEST_SKIP() << "needs root and sshd";
    for (const char* sub : {"home", "remote"}) fs::create_directories(temp_.Path() / sub);
    sshd_ = std::make_unique<test::SshdFixture>(temp_.Path() / "sshd");
    sshd_->TrustIn(Home());
    sshd_->AddClientKey(Home() / ".ssh" / "id_ed25519");
    test::WriteText(temp_.Path() / "remote" / "on-host.txt", "remote text");
    fs::create_directories(temp_.Path() / "remote" / "srv");
    remote_url_ = sshd_->Url("root", (temp_.Path() / "remote").string());
    WindowFilesE2eTest::SetUp();
  }
  std::unique_ptr<test::SshdFixture> sshd_;
};

TEST_F(WindowRemoteFilesE2eTest, RemoteTreeKeepsOnlyTheLocalFolderOnceTheHostIsGone) {
  ASSERT_NO_FATAL_FAILURE(OpenTopic(kRemoteTopic));
  ASSERT_TRUE(WaitForElement(Row("on-host.txt"), kWindowTimeout)) << PageText();
  EXPECT_EQ(RowNames(), Json::array({".pendrel", "srv", "on-host.txt"}));
  EXPECT_TRUE(WaitForScript("return document.querySelector('.fx-row.local-special').dataset.name",
                            ".pendrel", kStepTimeout));
  ClickInPage(Row("on-host.txt"));
  EXPECT_TRUE(WaitForScript("const p = document.querySelector('.fx-preview-text');"
                            "return p ? p.textContent : null",
                            "remote text", kStepTimeout));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("files-remote-tree.png"));

  // A file dropped from the desktop onto a remote folder is uploaded into it.
  const fs::path desktop = temp_.Path() / "desktop";
  fs::create_directories(desktop);
  test::WriteText(desktop / "up.txt", "sent over sftp");
  std::optional<Window> window = TopLevel();
  ASSERT_TRUE(window.has_value());
  auto [x, y] = ScreenCentre(*window, Row("srv"));
  XdndSource source(display_->Connection());
  const XdndSource::Result result =
      source.Drop(*window, x, y, FileUri((desktop / "up.txt").string()) + "\r\n", kStepTimeout);
  EXPECT_TRUE(result.finished && result.succeeded);
  const fs::path uploaded = temp_.Path() / "remote" / "srv" / "up.txt";
  EXPECT_TRUE(WaitUntil([&] { return ReadText(uploaded) == "sent over sftp"; }, kStepTimeout)) << PageText();

  // "上传文件…" picks the file through the desktop's chooser; closing it uploads nothing.
  ClickInPage(Row("srv"));
  ClickInPage(".fx-upload");
  std::optional<Window> chooser;
  ASSERT_TRUE(WaitUntil([&] { return (chooser = FindTopLevel(display_->Connection(), "选择附件")).has_value(); },
                        kStepTimeout))
      << "no file chooser titled 选择附件";
  SendDeleteRequest(display_->Connection(), *chooser);
  EXPECT_TRUE(WaitUntil([&] { return !FindTopLevel(display_->Connection(), "选择附件").has_value(); },
                        kStepTimeout));

  sshd_.reset();
  ClickInPage(".fx-refresh");
  EXPECT_TRUE(WaitUntil([&] { return RowNames() == Json::array({".pendrel"}); }, kWindowTimeout))
      << common::DumpCompact(RowNames());
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("files-remote-host-down.png"));
}

}  // namespace
}  // namespace pendrel::e2e
