// Images named in an agent conversation, in the real window: the scenario agent echoes a
// prompt naming a large PNG of the work folder by its relative name; the prompt and the
// answer each show it as a thumbnail of the endpoint's size, and a click shows the image
// itself at its own size.
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/window_fixture.h"
#include "pendrel/platform/image_codec.h"
#include "test_paths.h"

namespace pendrel::e2e {
namespace {

constexpr const char* kTopicId = "6e8f0a21-3b4c-4d5e-9f0a-1b2c3d4e5f60";
constexpr const char* kTopicName = "图片对话";
constexpr auto kAgentTimeout = 40s;  // agent start under sanitizers

// A noisy opaque picture, far above the size from which thumbnails are sent.
std::string NoisePng(int w, int h) {
  std::string px(static_cast<std::size_t>(w) * h * 4, '\0');
  unsigned v = 12345;
  for (std::size_t i = 0; i < px.size(); ++i) {
    v = v * 1103515245u + 12345u;
    px[i] = (i % 4 == 3) ? '\xff' : static_cast<char>(v >> 16);
  }
  return platform::EncodePNG(reinterpret_cast<const unsigned char*>(px.data()), w, h);
}

class WindowChatMediaE2eTest : public WindowE2eTest {
 protected:
  void PrepareData() override {
    const std::string node = platform::FindExecutable("node");
    ASSERT_FALSE(node.empty()) << "node is not installed (scripts/deps.sh installs it)";
    fs::create_directories(DataDir());
    fs::create_directories(WorkDir() / "out");
    std::ofstream(WorkDir() / "out" / "chart.png", std::ios::binary) << NoisePng(2000, 1000);
    Json tool = SdkAgentTool(node);
    tool["acpArgs"] = Json::array({std::string(PEERS_DIR) + "/acp/scenario_agent.mjs"});
    Json settings = {{"bridgePort", FreeLoopbackPort()}, {"tools", Json::array({tool})}};
    std::ofstream(DataDir() / "settings.json") << common::DumpPretty(settings);
    Json topics = Json::array({TopicRecord(kTopicId, kTopicName, WorkDir(), "sdk-agent", "acp")});
    std::ofstream(DataDir() / "topics.json") << common::DumpPretty(topics);
  }

  fs::path WorkDir() const { return temp_.Path() / "work"; }

  // Waits until the first image matching css has loaded at the size want ("w x h").
  bool NaturalSizeIs(const std::string& css, const std::string& want) {
    return WaitForScript("const i = document.querySelector(" + Quoted(css) +
                             "); return i && i.complete && i.naturalWidth > 0"
                             " ? i.naturalWidth + ' x ' + i.naturalHeight : '';",
                         want, kStepTimeout);
  }
};

TEST_F(WindowChatMediaE2eTest, NamedPngShowsAsThumbnailAndOpensFull) {
  ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));
  ASSERT_TRUE(WaitForScript(std::string("return [...document.querySelectorAll('.sidebar .topic-name')]"
                                        ".some((e) => e.textContent === '") +
                                kTopicName + "')",
                            true, kWindowTimeout));
  Execute(std::string("[...document.querySelectorAll('.sidebar .topic-name')]"
                      ".find((e) => e.textContent === '") +
          kTopicName + "').click()");
  ASSERT_TRUE(WaitForScript("const s = document.querySelector('.conv-state'); return s ? s.textContent : ''",
                            "空闲", kAgentTimeout))
      << "the agent did not start: "
      << Execute("return [...document.querySelectorAll('.conv-state, .conversation-view .error-text')].map((e) => e.textContent).join(' | ')");

  TypeInto(Css(".conv-input"), "图已画好：out/chart.png。");
  Click(Css(".conv-send"));

  // The answer "echo: …" names the same file; its thumbnail is the endpoint's 800 x 400.
  ASSERT_TRUE(WaitForScript("const a = document.querySelector('.conv-answer .conv-md');"
                            " return a ? a.textContent.includes('echo: 图已画好：out/chart.png') : false",
                            true, kAgentTimeout))
      << Execute("const l = document.querySelector('.conv-list'); return l ? l.innerHTML : ''");
  EXPECT_TRUE(NaturalSizeIs(".conv-user img.media-thumb", "800 x 400"));
  ASSERT_TRUE(NaturalSizeIs(".conv-answer img.media-thumb", "800 x 400"));
  EXPECT_EQ(Execute("return document.querySelector('.conv-answer img.media-thumb').getAttribute('src')"
                    " === '/local-img?p=' + encodeURIComponent(" +
                    Quoted((WorkDir() / "out" / "chart.png").string()) + ")"),
            true);
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("chat-media-thumbs.png"));

  Click(Css(".conv-answer img.media-thumb"));
  EXPECT_TRUE(NaturalSizeIs(".media-full img", "2000 x 1000"));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("chat-media-full.png"));
  Click(Css(".media-full"));
  EXPECT_TRUE(WaitForScript("return document.querySelector('.media-full') === null", true, kStepTimeout));
}

}  // namespace
}  // namespace pendrel::e2e
