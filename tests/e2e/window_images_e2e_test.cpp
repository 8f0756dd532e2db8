// The local-image endpoint as the page itself sees it: fetch() from the real window of
// pendrel://app/local-img with local files made here (thumbnails checked by decoding them
// in the page), and ssh:// files on a real sshd with the account rules.
#include <sys/stat.h>

#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "common/encoding.h"
#include "pendrel/platform/image_codec.h"
#include "tests/e2e/window_fixture.h"
#include "tests/support/sshd_fixture.h"

namespace pendrel::e2e {
namespace {

constexpr const char* kRemoteTopic = "7d0c2c4e-3333-4a4a-9b9b-000000000003";

// RGBA noise from a fixed seed, so two calls with the same arguments give the same pixels. Noise
// hardly compresses, which keeps the encoded files large.
std::string Noise(int w, int h, bool transparent) {
  std::mt19937 rng(7);
  // The cast comes first so that the whole product is computed as size_t; 2000 x 1000 pixels need
  // 8,000,000 bytes.
  std::string px(static_cast<std::size_t>(w) * h * 4, '\0');
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<char>(rng());
  // Index 3 is the first alpha byte and each fourth byte after it the next. Opaque pictures get
  // 0xff there, transparent ones keep the random value.
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = transparent ? px[i] : '\xff';
  return px;
}

std::string Png(int w, int h, bool transparent) {
  const std::string px = Noise(w, h, transparent);
  return platform::EncodePNG(reinterpret_cast<const unsigned char*>(px.data()), w, h);
}

// The stb writer hands over the file in pieces, so each call must append to the string behind ctx
// and not replace it.
void Append(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }

// Takes four bytes per pixel; the JPEG writer ignores the alpha byte.
std::string Jpeg(const unsigned char* rgba, int w, int h, int quality) {
  std::string out;
  stbi_write_jpg_to_func(&Append, &out, w, h, 4, rgba, quality);
  return out;
}

// The 600 x 400 JPEG at quality 85 that the endpoint must make of jpeg: no scaling, so
// it is the same encoder on the same decoded pixels.
std::string ReencodedAt85(const std::string& jpeg) {
  int w = 0, h = 0, comp = 0;
  // The last argument asks for four channels whatever the file holds, which is the layout Jpeg()
  // expects. comp receives the file's own channel count and is not needed.
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(jpeg.data()),
                                            static_cast<int>(jpeg.size()), &w, &h, &comp, 4);
  std::string out = Jpeg(px, w, h, 85);
  stbi_image_free(px);
  return out;
}

Json TopicRecord(const std::string& id, const std::string& work_dir) {
  return {{"id", id},           {"name", "images"},     {"description", ""},
          {"workDir", work_dir}, {"toolId", "bash"},     {"mode", "simple"},
          {"sessionType", "cli"}, {"hookCreated", true}, {"createdAt", "2026-01-02T15:04:05+08:00"},
          {"updatedAt", "2026-01-02T15:04:05+08:00"}};
}

class WindowImagesE2eTest : public WindowE2eTest {
 protected:
  // Each file leads the endpoint into a different answer: a scaled picture, a re-encoded one, an
  // upper-case extension, bytes that are no picture, an SVG, something that is not a regular file,
  // and one over the size limit.
  void PrepareData() override {
    fs::create_directories(DataDir());
    fs::create_directories(Pics());
    test::WriteText(Pics() / "alpha.png", Png(2000, 1000, true));
    const std::string opaque = Noise(600, 400, false);
    // Quality 100 here makes the original differ from the copy at 85, so the test can tell which
    // of the two was served.
    jpeg_ = Jpeg(reinterpret_cast<const unsigned char*>(opaque.data()), 600, 400, 100);
    test::WriteText(Pics() / "photo.jpg", jpeg_);
    test::WriteText(Pics() / "SMALL.PNG", Png(4, 4, false));
    test::WriteText(Pics() / "fake.png", std::string(300 * 1024, 'z'));
    test::WriteText(Pics() / "x.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>");
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here: an
    // endpoint that simply opened it would hang.
    ASSERT_EQ(::mkfifo((Pics() / "pipe.png").c_str(), 0600), 0);
    test::WriteText(Pics() / "huge.wav", "");
    // Growing an empty file gives it 60,000,000 bytes that read as zeros, without building them in
    // memory.
    fs::resize_file(Pics() / "huge.wav", 60 * 1000 * 1000);
    Json topics = Json::array();
    // remote_url_ is empty in the local test, which therefore runs with no topics at all.
    if (!remote_url_.empty()) topics.push_back(TopicRecord(kRemoteTopic, remote_url_));
    std::ofstream(DataDir() / "settings.json") << common::DumpPretty({{"bridgePort", FreeLoopbackPort()}});
    std::ofstream(DataDir() / "topics.json") << common::DumpPretty(topics);
  }
  fs::path Pics() const { return temp_.Path() / "pics"; }

  // One fetch of the page: status, headers, size, the body as text (errors) or base64,
  // and the size of an image body as stb reads it ("w", "h"). The page reads the body with
  // arrayBuffer(): this WebKit cannot read blobs of custom-scheme answers.
  Json Fetch(const std::string& query, const std::string& method = "GET") {
    // btoa() takes only characters up to 255, so the body is turned into a string byte by byte. A
    // header that is absent arrives as null, not as a missing key. A failed fetch gives an object
    // with just "error", so its status reads as 0.
    const std::string script =
        "const done = arguments[arguments.length - 1];"
        "fetch('/local-img' + " + Quoted(query) + ", {method: " + Quoted(method) + "}).then(async (r) => {"
        "  const bytes = new Uint8Array(await r.arrayBuffer());"
        "  let bin = ''; for (const b of bytes) bin += String.fromCharCode(b);"
        "  const h = (n) => r.headers.get(n);"
        "  const out = {status: r.status, type: h('content-type'), cache: h('cache-control'), allow: h('allow'),"
        "    nosniff: h('x-content-type-options'), csp: h('content-security-policy'), size: bytes.length,"
        "    text: r.status >= 400 ? new TextDecoder().decode(bytes) : '', b64: btoa(bin)};"
        "  done(out);"
        "}).catch((e) => done({error: String(e)}));";
    Json out = ExecuteAsync(script);
    const std::string body = common::Base64Decode(out.value("b64", ""));
    int w = 0, h = 0, comp = 0;
    // Only the picture's header is parsed. An error or a body stb cannot read leaves "w" and "h"
    // out, and value("w", 0) then gives 0.
    if (out.value("status", 0) == 200 &&
        stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(body.data()), static_cast<int>(body.size()), &w, &h, &comp)) {
      out["w"] = w;
      out["h"] = h;
    }
    return out;
  }
  std::string P(const fs::path& path) { return "?p=" + Encode(path.string()); }
  static std::string Encode(const std::string& s) {
    std::string out;
    // unsigned char matters: isalnum() is undefined for negative values, and a UTF-8 byte must
    // print as two hex digits.
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }
  // An ASSERT here leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // as well.
  void WaitForPage() {
    ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));
  }

  // The exact bytes of photo.jpg, for comparing with what the endpoint returns.
  std::string jpeg_;
  // Set by the remote fixture before the base SetUp; empty means no remote topic.
  std::string remote_url_;
};

TEST_F(WindowImagesE2eTest, LocalFilesComeAsTheyAreOrAsThumbnailsWithTheirHeaders) {
  ASSERT_NO_FATAL_FAILURE(WaitForPage());
  Json r = Fetch(P(Pics() / "alpha.png"), "POST");
  EXPECT_EQ(r.value("status", 0), 405) << r.dump();
  EXPECT_EQ(r.value("allow", ""), "GET");

  // notes.txt is not created anywhere, yet the answer is 400 and not 404: the extension is judged
  // before the file is looked up. A p made of blanks counts as missing.
  struct Error {
    std::string query;
    int status;
    const char* text;
  } errors[] = {
      {"", 400, "missing p\n"},
      {"?p=%20%20", 400, "missing p\n"},
      {P(Pics() / "notes.txt"), 400, "unsupported ext\n"},
      {P(Pics() / "missing.png"), 404, "not found\n"},
      {P(Pics() / "pipe.png"), 404, "not found\n"},  // a FIFO is no file: answered at once
      {P(Pics() / "huge.wav"), 400, "too large\n"},
  };
  for (const auto& e : errors) {
    r = Fetch(e.query);
    EXPECT_EQ(r.value("status", 0), e.status) << e.query << " " << r.dump().substr(0, 300);
    EXPECT_EQ(r.value("text", ""), e.text) << e.query;
    EXPECT_EQ(r.value("type", ""), "text/plain; charset=utf-8") << e.query;
    EXPECT_EQ(r.value("nosniff", ""), "nosniff") << e.query;
  }

  // The longer side shrinks from 2000 to 800, a factor of 0.4, so 1000 becomes 400.
  r = Fetch(P(Pics() / "alpha.png"));
  EXPECT_EQ(r.value("type", ""), "image/png");
  EXPECT_EQ(r.value("w", 0), 800);
  EXPECT_EQ(r.value("h", 0), 400);
  EXPECT_EQ(r.value("cache", ""), "private, max-age=300");
  r = Fetch(P(Pics() / "alpha.png") + "&full=1");
  EXPECT_EQ(r.value("size", 0), static_cast<int>(fs::file_size(Pics() / "alpha.png")));
  EXPECT_EQ(r.value("w", 0), 2000);

  r = Fetch(P(Pics() / "photo.jpg"));
  EXPECT_EQ(r.value("type", ""), "image/jpeg");
  EXPECT_EQ(r.value("w", 0), 600);
  EXPECT_EQ(r.value("h", 0), 400);
  EXPECT_EQ(common::Base64Decode(r.value("b64", "")), ReencodedAt85(jpeg_)) << "not quality 85";
  r = Fetch(P(Pics() / "photo.jpg") + "&full=1");
  EXPECT_EQ(common::Base64Decode(r.value("b64", "")), jpeg_);

  r = Fetch(P(Pics() / "SMALL.PNG"));
  EXPECT_EQ(r.value("type", ""), "image/png");
  EXPECT_EQ(r.value("w", 0), 4);

  // The name says PNG but nothing can decode it: the bytes come back unchanged under the
  // extension's type, and without the cache header a thumbnail carries.
  r = Fetch(P(Pics() / "fake.png"));
  EXPECT_EQ(r.value("status", 0), 200);
  EXPECT_EQ(r.value("type", ""), "image/png");
  EXPECT_EQ(r.value("size", 0), 300 * 1024);
  EXPECT_TRUE(r["cache"].is_null()) << r["cache"];

  r = Fetch(P(Pics() / "x.svg"));
  EXPECT_EQ(r.value("type", ""), "image/svg+xml");
  EXPECT_EQ(r.value("nosniff", ""), "nosniff");
  EXPECT_EQ(r.value("csp", ""), "sandbox");

  // The top frame stays on our pages; an SVG opened as a page runs none of its script (an
  // alert would hold up every later command of the session).
  // A refused navigation adds no entry to the history, the allowed one after it does.
  const Json before = Execute("return history.length");
  Execute("location.href = 'about:blank'; return true;");
  const std::string svg_url = "pendrel://app/local-img" + P(Pics() / "x.svg");
  // The timer lets this command return before the page it runs in is replaced.
  Execute("setTimeout(() => { location.href = " + Quoted(svg_url) + "; }, 0); return true;");
  EXPECT_TRUE(WaitForScript("return location.href", svg_url, kStepTimeout));
  // Had about:blank been let through, the history would have grown by two and not by one.
  EXPECT_EQ(Execute("return history.length"), before.get<int>() + 1);
  EXPECT_EQ(Execute("return 1"), 1);
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("local-img-svg.png"));
}

class WindowRemoteImagesE2eTest : public WindowImagesE2eTest {
 protected:
  // The server, its keys and the remote file come first; the base SetUp is last because
  // PrepareData needs remote_url_.
  void SetUp() override {
    if (!test::SshdUsable()) GTEST_SKIP() << "needs root and sshd";
    for (const char* sub : {"home", "remote"}) fs::create_directories(temp_.Path() / sub);
    sshd_ = std::make_unique<test::SshdFixture>(temp_.Path() / "sshd");
    sshd_->TrustIn(temp_.Path() / "home");
    sshd_->AddClientKey(temp_.Path() / "home" / ".ssh" / "id_ed25519");
    test::WriteText(temp_.Path() / "remote" / "shot.png", Png(2000, 1000, true));
    remote_url_ = sshd_->Url("root", (temp_.Path() / "remote").string());
    WindowImagesE2eTest::SetUp();
  }
  std::string Remote(const std::string& user, int port, const std::string& name) {
    return "ssh://" + user + "@127.0.0.1:" + std::to_string(port) + (temp_.Path() / "remote" / name).string();
  }
  std::unique_ptr<test::SshdFixture> sshd_;
};

TEST_F(WindowRemoteImagesE2eTest, SshFilesOfATopicsAccountOnly) {
  ASSERT_NO_FATAL_FAILURE(WaitForPage());
  const int port = sshd_->Port();
  Json r = Fetch("?p=" + Encode(Remote("root", port, "shot.png")));
  EXPECT_EQ(r.value("status", 0), 200) << r.dump().substr(0, 300);
  EXPECT_EQ(r.value("type", ""), "image/png");
  EXPECT_EQ(r.value("w", 0), 800);
  EXPECT_EQ(r.value("h", 0), 400);

  // The first two cases change only the port or only the user, and either is enough for a refusal.
  // The third lies outside the topic's folder yet gets 502, not 403: the account is what is
  // checked, not the folder. The last path ends in a slash and so has no extension.
  struct Case {
    std::string path;
    int status;
    const char* text;
  } cases[] = {
      {Remote("root", port + 1, "shot.png"), 403, "ssh target not allowed\n"},
      {Remote("nobody", port, "shot.png"), 403, "ssh target not allowed\n"},
      {"ssh://root@127.0.0.1:" + std::to_string(port) + "/no/such/file.png", 502, "remote image unavailable\n"},
      {"SSH://root@127.0.0.1:" + std::to_string(port) + (temp_.Path() / "remote").string() + "/", 400,
       "unsupported ext\n"},
  };
  for (const auto& c : cases) {
    r = Fetch("?p=" + Encode(c.path));
    EXPECT_EQ(r.value("status", 0), c.status) << c.path;
    EXPECT_EQ(r.value("text", ""), c.text) << c.path;
  }
}

}  // namespace
}  // namespace pendrel::e2e
