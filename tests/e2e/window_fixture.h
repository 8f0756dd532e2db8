#pragma once
// The real program in its window under Xvfb, driven through WebKitWebDriver: a private
// display, the driver, one session whose browser is the program (it allows automation
// only because the tests' environment asks for it), scripts, screenshots and X11 checks.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "common/error.h"
#include "common/json.h"
#include "pendrel/platform/process.h"
#include "pendrel/platform/window_shell.h"
#include "tests/e2e/e2e_util.h"
#include "test_paths.h"

// Last: Xlib defines macros such as None and Success that clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pendrel::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = common::Json;

inline constexpr const char* kVersion = "1.0.239-2609061740";
inline constexpr const char* kWindowTitle = "Pendrel - 1.0.239-2609061740";
inline constexpr int kFirstDisplay = 90;
inline constexpr int kLastDisplay = 130;
inline constexpr const char* kDefaultScreen = "1920x1080";
inline constexpr auto kDisplayStartTimeout = 10s;
inline constexpr auto kDriverStartTimeout = 10s;
inline constexpr auto kWindowTimeout = 20s;  // program start under sanitizers plus page load
inline constexpr auto kStepTimeout = 10s;
inline constexpr auto kStopGrace = 2000ms;
inline constexpr auto kXvfbStopGrace = 5000ms;      // Xvfb takes about 2 s to leave after SIGTERM
inline constexpr auto kProgramEndTimeout = 15s;     // an orderly shut-down stops agents in 5 s
inline constexpr long kRequestTimeoutSeconds = 60;  // a new session waits for the program to start
inline constexpr const char* kScreenshotDirEnv = "PENDREL_E2E_SCREENSHOT_DIR";

// WebDriver's keys are private-use code points, here in UTF-8.
inline constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
inline constexpr const char* kTabKey = "\xee\x80\x84";        // U+E004
inline constexpr const char* kEnterKey = "\xee\x80\x87";      // U+E007
inline constexpr const char* kShiftKey = "\xee\x80\x88";      // U+E008
inline constexpr const char* kControlKey = "\xee\x80\x89";    // U+E009
inline constexpr const char* kEscapeKey = "\xee\x80\x8c";     // U+E00C
inline constexpr const char* kArrowDownKey = "\xee\x80\x95";  // U+E015

// The windows we look at may vanish between listing and reading them; Xlib's default
// handler would end the test for that.
inline int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// An Xvfb server on a display number nobody uses, with the test's own connection to it.
class VirtualDisplay {
 public:
  // screen: "WIDTHxHEIGHT" of its one monitor.
  explicit VirtualDisplay(const std::string& screen = kDefaultScreen) : screen_(screen) {
    XSetErrorHandler(&IgnoreXError);
    for (int number = kFirstDisplay; number <= kLastDisplay && display_ == nullptr; ++number) {
      if (!InUse(number)) TryStart(number);
    }
  }
  ~VirtualDisplay() {
    if (display_ != nullptr) XCloseDisplay(display_);
    if (server_.Valid()) server_.Stop(kXvfbStopGrace);
  }
  bool Ok() const { return display_ != nullptr; }
  const std::string& Name() const { return name_; }
  Display* Connection() const { return display_; }

 private:
  // A lock file names the server's pid; Xvfb itself takes over a lock whose server died.
  static bool InUse(int number) {
    std::string lock = ReadText("/tmp/.X" + std::to_string(number) + "-lock");
    if (lock.empty()) return fs::exists("/tmp/.X11-unix/X" + std::to_string(number));
    pid_t pid = static_cast<pid_t>(std::atol(lock.c_str()));
    return pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH;
  }
  void TryStart(int number) {
    std::string name = ":" + std::to_string(number);
    platform::SpawnOptions options;
    options.argv = {"Xvfb", name, "-screen", "0", screen_ + "x24", "-nolisten", "tcp"};
    options.stdin_null = true;
    platform::Process server = platform::Spawn(options);
    WaitUntil(
        [&] {
          display_ = XOpenDisplay(name.c_str());
          return display_ != nullptr || server.TryWait().has_value();
        },
        kDisplayStartTimeout);
    if (display_ == nullptr) return;  // lost a race for the number, or Xvfb failed
    // Another test may have started a server on the same number a moment earlier: then
    // ours failed and the connection went to theirs. The lock file names the winner.
    const std::string lock = ReadText("/tmp/.X" + std::to_string(number) + "-lock");
    if (std::atol(lock.c_str()) != server.Pid()) {
      XCloseDisplay(display_);
      display_ = nullptr;
      return;
    }
    server_ = std::move(server);
    name_ = name;
  }

  std::string screen_;
  platform::Process server_;
  std::string name_;
  Display* display_ = nullptr;
};

inline std::string WindowName(Display* display, Window window) {
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    name.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  char* legacy = nullptr;
  if (name.empty() && XFetchName(display, window, &legacy) && legacy != nullptr) name = legacy;
  if (legacy != nullptr) XFree(legacy);
  return name;
}

inline std::optional<Window> FindWindow(Display* display, Window parent, const std::string& title) {
  if (WindowName(display, parent) == title) return parent;
  Window root = 0, up = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, parent, &root, &up, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    found = FindWindow(display, children[i], title);
  }
  if (children != nullptr) XFree(children);
  return found;
}

inline std::optional<Window> FindTopLevel(Display* display, const std::string& title) {
  XSync(display, False);
  return FindWindow(display, DefaultRootWindow(display), title);
}

// What a window manager sends when the user presses the close button.
inline void SendDeleteRequest(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

inline size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A WebDriver client on 127.0.0.1. Request answers the response's "value" and throws
// common::Error for a transport failure or a WebDriver error.
class WebDriverClient {
 public:
  explicit WebDriverClient(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

  Json Request(const std::string& method, const std::string& path, const Json& body = nullptr,
               long timeout_seconds = kRequestTimeoutSeconds) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    std::string url = base_ + path, payload = body.is_null() ? "" : common::DumpCompact(body);
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    if (method == "POST") curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, timeout_seconds);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
    CURLcode code = curl_easy_perform(curl.get());
    curl_slist_free_all(headers);
    if (code != CURLE_OK) throw common::Error::Wrap(method + " " + path, curl_easy_strerror(code));
    Json value = common::ParseJson(answer).value("value", Json());
    if (value.is_object() && value.contains("error")) {
      throw common::Error::Wrap(method + " " + path, common::DumpCompact(value));
    }
    return value;
  }

 private:
  std::string base_;
};

class WindowE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(platform::FindExecutable("Xvfb").empty()) << "Xvfb is not installed";
    ASSERT_FALSE(platform::FindExecutable("WebKitWebDriver").empty())
        << "WebKitWebDriver is not installed (Debian webkit2gtk-driver)";
    display_ = std::make_unique<VirtualDisplay>(Screen());
    ASSERT_TRUE(display_->Ok()) << "no Xvfb display could be started";
    ASSERT_NO_FATAL_FAILURE(PrepareData());
    ASSERT_NO_FATAL_FAILURE(StartDriver());
    ASSERT_NO_FATAL_FAILURE(OpenSession());
  }

  void TearDown() override {
    if (!session_.empty()) {
      try {
        driver_client_->Request("DELETE", "/session/" + session_, nullptr, 5);
      } catch (const std::exception&) {
        // The program has usually quit already; the driver may report that.
      }
    }
    if (driver_.Valid()) driver_.Stop(kStopGrace);
    display_.reset();
    ExpectProgramsEnded();
  }

  // The program and everything it started (terminals, agents) carry the test's data
  // directory in their environment: none may outlive the test. Leftovers are killed, so
  // they cannot disturb the tests after this one.
  void ExpectProgramsEnded() {
    const std::string mark = "APPDATA=" + (temp_.Path() / "appdata").string();
    std::vector<std::string> left;
    const bool ended = WaitUntil(
        [&] {
          left = ProcessesWithEnv(mark);
          return left.empty();
        },
        kProgramEndTimeout);
    std::string listing;
    for (const auto& line : left) {
      listing += "\n  " + line;
      ::kill(static_cast<pid_t>(std::atol(line.c_str())), SIGKILL);
    }
    EXPECT_TRUE(ended) << "still running after the test:" << listing;
  }

  // Runs before the program starts: tests write settings.json, topics.json... into
  // DataDir() here.
  virtual void PrepareData() {}
  // A text as a JavaScript string literal.
  static std::string Quoted(const std::string& text) { return common::DumpCompact(common::Json(text)); }
  // Types into the element matching the CSS selector once it is there.
  void TypeField(const std::string& css, const std::string& text) {
    ASSERT_TRUE(WaitForElement(css, kStepTimeout)) << "no element " << css;
    TypeInto(Css(css), text);
  }
  // Chooses an option as the user's pick does: the value, then the change event. It waits
  // for the page to list the option, which may come after the select.
  void Choose(const std::string& select, const std::string& value) {
    const std::string script = "const s = document.querySelector(" + Quoted(select) + ");"
        "if (!s || ![...s.options].some((o) => o.value === " + Quoted(value) + ")) return false;"
        "s.value = " + Quoted(value) + "; s.dispatchEvent(new Event('change', {bubbles: true})); return true;";
    EXPECT_TRUE(WaitForScript(script, true, kStepTimeout)) << "no option " << value << " in " << select;
  }

  // The bash terminal tool; quiet leaves out the user's startup files.
  static Json BashTool(bool quiet = false) {
    Json tool = {{"id", "bash"}, {"name", "Bash"}, {"command", "/bin/bash"}, {"enabled", true}};
    if (quiet) tool["args"] = {"--norc", "--noprofile"};
    return tool;
  }
  // settings.json in DataDir(): the tools, a free loopback bridge port and the other keys.
  void WriteSettings(const Json& tools, Json settings = Json::object()) {
    fs::create_directories(DataDir());
    settings["bridgePort"] = FreeLoopbackPort();
    settings["tools"] = tools;
    std::ofstream(DataDir() / "settings.json") << common::DumpPretty(settings);
  }
  // The size of the display's one monitor, "WIDTHxHEIGHT".
  virtual std::string Screen() const { return kDefaultScreen; }
  fs::path DataDir() const { return temp_.Path() / "appdata" / "Pendrel"; }
  // The program the driver starts.
  virtual std::string Binary() const { return PENDREL_BIN; }
  // Variables added to the program's environment.
  virtual std::vector<std::string> ExtraEnv() const { return {}; }

  std::vector<std::string> ProgramEnv() {
    for (const char* sub : {"appdata", "tmp", "home"}) fs::create_directories(temp_.Path() / sub);
    std::vector<std::string> env = EnvWith(
        {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME", "USERPROFILE"},
        {"DISPLAY=" + display_->Name(), "APPDATA=" + (temp_.Path() / "appdata").string(),
         "TMPDIR=" + (temp_.Path() / "tmp").string(), "HOME=" + (temp_.Path() / "home").string(),
         // The trash lives here: in the test folder, on the work folders' file system.
         "XDG_DATA_HOME=" + (temp_.Path() / "home" / ".local" / "share").string(),
         std::string(platform::kAutomationEnv) + "=1", "ASAN_OPTIONS=detect_leaks=0",
         "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"});
    for (auto& e : ExtraEnv()) env.push_back(std::move(e));
    return env;
  }

  void StartDriver() {
    int port = FreeLoopbackPort();
    platform::SpawnOptions options;
    options.argv = {"WebKitWebDriver", "--port=" + std::to_string(port)};
    options.env = ProgramEnv();
    options.stdin_null = true;
    driver_ = platform::Spawn(options);
    driver_client_ = std::make_unique<WebDriverClient>(port);
    bool ready = WaitUntil(
        [&] {
          try {
            return driver_client_->Request("GET", "/status", nullptr, 2).value("ready", false);
          } catch (const std::exception&) {
            return false;
          }
        },
        kDriverStartTimeout);
    ASSERT_TRUE(ready) << "WebKitWebDriver did not answer on port " << port;
  }

  void OpenSession() {
    Json options = {{"binary", Binary()}, {"args", Json::array()}};
    Json caps = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
    Json value = driver_client_->Request("POST", "/session", caps);
    session_ = value.value("sessionId", "");
    ASSERT_FALSE(session_.empty()) << common::DumpCompact(value);
  }

  Json Execute(const std::string& script) {
    return driver_client_->Request("POST", "/session/" + session_ + "/execute/sync",
                                   {{"script", script}, {"args", Json::array()}});
  }

  Json ExecuteAsync(const std::string& script) {
    return driver_client_->Request("POST", "/session/" + session_ + "/execute/async",
                                   {{"script", script}, {"args", Json::array()}});
  }

  // Polls a script until it answers want (script errors count as "not yet").
  bool WaitForScript(const std::string& script, const Json& want,
                     std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&] {
          try {
            return Execute(script) == want;
          } catch (const std::exception&) {
            return false;
          }
        },
        timeout);
  }

  std::string Find(const std::string& using_, const std::string& value) {
    Json found = driver_client_->Request("POST", "/session/" + session_ + "/element",
                                         {{"using", using_}, {"value", value}});
    return found.at(kElementKey).get<std::string>();
  }
  std::string Css(const std::string& selector) { return Find("css selector", selector); }

  // A click by the driver: the pointer's press, release and click, as a user's.
  void Click(const std::string& element) {
    driver_client_->Request("POST", "/session/" + session_ + "/element/" + element + "/click",
                            Json::object());
  }
  // Clicks the first element matching the CSS selector by the driver, once it is there
  // and enabled (a button stays disabled until the page's last call has answered).
  void ClickCss(const std::string& css) {
    ASSERT_TRUE(WaitForScript("const el = document.querySelector(" + Quoted(css) +
                                  "); return el !== null && !el.disabled",
                              true, kStepTimeout))
        << "no enabled element " << css << "\n"
        << PageText();
    Click(Css(css));
  }
  // Clicks the first element matching the CSS selector through the page's own handler, once
  // it is there and enabled: the driver's element commands would act on rows that a
  // refresh has just replaced.
  void ClickInPage(const std::string& css) {
    const std::string script = "const el = document.querySelector(" + Quoted(css) +
                               "); if (!el || el.disabled) return false; el.click(); return true;";
    ASSERT_TRUE(WaitForScript(script, true, kStepTimeout)) << "no enabled element " << css << "\n"
                                                           << PageText();
  }
  // A script's answer, or the text of its error.
  Json Script(const std::string& body) {
    try {
      return Execute(body);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // One hub operation from the page, as the window's code makes it; a refusal answers
  // {"error": its text}.
  Json CallHub(const std::string& method, const Json& args) {
    return ExecuteAsync("const done = arguments[arguments.length - 1];"
                        "window.pendrel.call(" + Quoted(method) + ", " + common::DumpCompact(args) +
                        ").then(done, (e) => done({error: String(e)}));");
  }
  // Focuses the element, then types into it.
  void TypeInto(const std::string& element, const std::string& text) {
    driver_client_->Request("POST", "/session/" + session_ + "/element/" + element + "/value",
                            {{"text", text}});
  }

  // Key presses to whatever has the focus, as a user types them: each UTF-8 character of
  // text is pressed and released in turn.
  // The keys go in requests of a few each: the driver answers a request only once the
  // page has handled all its keys, which on a busy machine can outlast a request's wait.
  void TypeKeys(const std::string& text) {
    constexpr std::size_t kKeysPerRequest = 8;
    Json keys = Json::array();
    for (std::size_t i = 0; i < text.size();) {
      std::size_t len = (text[i] & 0x80) == 0 ? 1 : (text[i] & 0xF0) == 0xE0 ? 3 : 2;
      std::string key = text.substr(i, len);
      keys.push_back({{"type", "keyDown"}, {"value", key}});
      keys.push_back({{"type", "keyUp"}, {"value", key}});
      i += len;
      if (keys.size() == 2 * kKeysPerRequest) {
        PerformKeys(keys);
        keys = Json::array();
      }
    }
    if (!keys.empty()) PerformKeys(keys);
  }
  // A chord such as Shift+Tab: the keys pressed in order, released in reverse.
  void PressKeys(const std::vector<std::string>& chord) {
    Json keys = Json::array();
    for (const auto& key : chord) keys.push_back({{"type", "keyDown"}, {"value", key}});
    for (auto it = chord.rbegin(); it != chord.rend(); ++it) {
      keys.push_back({{"type", "keyUp"}, {"value", *it}});
    }
    PerformKeys(keys);
  }

  bool WaitForElement(const std::string& selector, std::chrono::milliseconds timeout) {
    return WaitForScript(
        "return document.querySelector(" + common::DumpCompact(Json(selector)) + ") !== null", true,
        timeout);
  }
  // A field is typed into only once it has the focus: keys sent before go elsewhere.
  bool WaitForFocus(const std::string& selector, std::chrono::milliseconds timeout) {
    return WaitForScript("const el = document.querySelector(" +
                             common::DumpCompact(Json(selector)) +
                             "); return el !== null && document.activeElement === el",
                         true, timeout);
  }

  std::optional<Window> TopLevel() { return FindTopLevel(display_->Connection(), kWindowTitle); }

  // Kept as a test artefact: copied into $PENDREL_E2E_SCREENSHOT_DIR, else into the build's
  // e2e-artifacts folder. The driver's picture is the last frame drawn, which can be much
  // older than the page it has just read: two frames are drawn first.
  void SaveScreenshot(const std::string& name = "window.png") {
    ExecuteAsync(
        "const done = arguments[arguments.length - 1];"
        "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    Json shot = driver_client_->Request("GET", "/session/" + session_ + "/screenshot");
    ASSERT_TRUE(shot.is_string());
    std::string png = common::Base64Decode(shot.get<std::string>());
    ASSERT_EQ(png.substr(0, 4), "\x89PNG");
    fs::path file = temp_.Path() / name;
    std::ofstream(file, std::ios::binary) << png;
    const char* env = std::getenv(kScreenshotDirEnv);
    const fs::path dir =
        env != nullptr && *env != '\0' ? fs::path(env) : fs::path(E2E_ARTIFACT_DIR);
    fs::create_directories(dir);
    fs::copy_file(file, dir / name, fs::copy_options::overwrite_existing);
  }

  std::string PageText() {
    try {
      return common::DumpCompact(Execute("return document.body.innerText"));
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  fs::path RunLog() const { return temp_.Path() / "appdata" / "Pendrel" / "logs" / "run.log"; }

  void PerformKeys(const Json& keys) {
    Json actions = {{"actions", {{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}}}}};
    driver_client_->Request("POST", "/session/" + session_ + "/actions", actions);
  }

  TempDir temp_;
  std::unique_ptr<VirtualDisplay> display_;
  platform::Process driver_;
  std::unique_ptr<WebDriverClient> driver_client_;
  std::string session_;
};

}  // namespace pendrel::e2e
