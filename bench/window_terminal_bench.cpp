// Terminal output through the whole desktop program into the page's terminal, against
// xterm.js alone. One window under Xvfb, driven through WebKitWebDriver, in one run:
//   hub:  a terminal topic whose tool prints N MiB of coloured lines (cat of a file, with
//         the console's output processing off so the bytes arrive as written); timed from
//         the page's SendInput that releases the tool until the last line shows in the
//         terminal view (session manager, hub events, page bridge, flow control, xterm.js);
//   bare: the app is removed from the same page and xterm.js, loaded on its own, writes
//         the same bytes in 64 KiB chunks with its write callback, timed the same way.
// Prints both rates and the ratio hub/bare (1.0 = the program adds nothing).
//
//   window_terminal_bench [MiB]     (default 50)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "tests/e2e/window_fixture.h"

namespace {

using namespace pendrel::e2e;

// Written as the topic's id in topics.json and passed to SendInput and StopSession, so all three
// must name the same topic.
constexpr const char* kTopic = "7d2c9a41-0b6e-4f3a-9e15-2a8c4d6b0f17";
// The fixed key under which the W3C WebDriver protocol returns an element reference; Click reads
// the element's id from it.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
// The page scripts also spell this mark out literally, in kPageGenerator and in the bare run's
// check, so a change here has to be made there too. It must not occur in the text of Line, or a
// run would end early.
constexpr const char* kEndMark = "BENCH-END";
// Bounds a measured script twice: in milliseconds as the session's script timeout, and in seconds
// on the HTTP request that waits for it.
constexpr long kRunTimeoutSeconds = 900;
constexpr auto kToolSetUp = std::chrono::milliseconds(1000);  // the tool's stty before its read

// Shared with the page's generator below: line i of the output.
std::string Line(long i) {
  // Zero padding keeps lines at 112 bytes up to i = 99999999, escapes and "\r\n" included; i = 7
  // gives "00000007", the same as padStart(8, '0') in the page.
  char number[16];
  std::snprintf(number, sizeof number, "%08ld", i);
  return std::string("\x1b[32m") + number +
         "\x1b[0m the quick brown fox jumps over the lazy dog \x1b[1;34m0123456789\x1b[0m "
         "abcdefghijklmnopqrstuvwxyz\r\n";
}

// The same lines in the page (JavaScript), joined into chunks of about 64 KiB.
constexpr const char* kPageGenerator = R"(
const line = (i) => '\x1b[32m' + String(i).padStart(8, '0') +
  '\x1b[0m the quick brown fox jumps over the lazy dog \x1b[1;34m0123456789\x1b[0m ' +
  'abcdefghijklmnopqrstuvwxyz\r\n';
const chunks = [];
let total = 0, part = '';
for (let i = 0; total < target; i++) {
  const l = line(i); part += l; total += l.length;
  if (part.length >= 65536) { chunks.push(part); part = ''; }
}
part += 'BENCH-END\r\n';
chunks.push(part);
)";

// Adds whole lines until target is reached, so the result overshoots by less than one line plus
// the 11 bytes of the end mark. For 50 MiB (52428800) that is 468115 lines of 112 bytes, 52428880,
// and 52428891 with the mark. The page's generator must stop by the same rule, because RunBare
// compares the totals.
std::string Output(long target, long* lines) {
  std::string out;
  // The spare 4096 bytes cover the last line's overshoot, so the loop never has to regrow the
  // string.
  out.reserve(static_cast<std::size_t>(target) + 4096);
  long i = 0;
  while (static_cast<long>(out.size()) < target) out += Line(i++);
  *lines = i;
  return out + kEndMark + "\r\n";
}

// A file that can't be opened yields an empty string, which RunBare takes as a missing library.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Bench {
 public:
  explicit Bench(long target) : target_(target) {}

  // The steps depend on each other in this order, and && stops at the first failure. Each step
  // prints its own message through Fail, so only the exit status is left to set here; a negative
  // time from a run means it failed.
  int Run() {
    if (!display_.Ok()) return Fail("no Xvfb display", 1);
    if (!Prepare() || !StartDriver() || !OpenSession()) return 1;
    double hub_ms = RunHub();
    if (hub_ms < 0) return 1;
    double bare_ms = RunBare();
    if (bare_ms < 0) return 1;
    double mib = static_cast<double>(bytes_) / (1024.0 * 1024.0);
    std::printf("output: %.1f MiB (%zu bytes)\n", mib, bytes_);
    std::printf("hub -> page terminal: %8.0f ms  %7.1f MiB/s\n", hub_ms, mib / (hub_ms / 1000));
    std::printf("bare xterm.js:        %8.0f ms  %7.1f MiB/s\n", bare_ms, mib / (bare_ms / 1000));
    // This divides times, not rates: 12000 ms against 10000 ms prints 1.20, meaning the hub run
    // took 20% longer.
    std::printf("ratio hub/bare: %.2f\n", hub_ms / bare_ms);
    return 0;
  }

  // The session is deleted while the driver still runs to answer the request. Errors are swallowed
  // because an exception leaving a destructor would end the process. Both checks matter after an
  // early failure, when there may be no client, session or driver yet.
  ~Bench() {
    if (client_ && !session_.empty()) {
      try {
        client_->Request("DELETE", "/session/" + session_, nullptr, 5);
      } catch (const std::exception&) {
      }
    }
    if (driver_.Valid()) driver_.Stop(kStopGrace);
  }

 private:
  // Reports a failed step; the value is what the step's caller returns for it.
  template <typename T = bool>
  static T Fail(const std::string& what, T result = T{}) {
    std::cerr << "window_terminal_bench: " << what << "\n";
    return result;
  }

  fs::path Data() const { return temp_.Path() / "appdata" / "Pendrel"; }

  // Has to run before OpenSession, since the program is started there and finds its settings and
  // topic in this folder through APPDATA.
  bool Prepare() {
    for (const char* sub : {"appdata/Pendrel", "tmp", "home", "work"}) {
      fs::create_directories(temp_.Path() / sub);
    }
    long lines = 0;
    std::string out = Output(target_, &lines);
    // The real size, not target_: the rates are computed from it and the bare run must generate
    // exactly as much.
    bytes_ = out.size();
    fs::path file = temp_.Path() / "output.txt";
    std::ofstream(file, std::ios::binary) << out;
    // -opost: the console passes "\r\n" as it is; -echo: the release line is not shown.
    Json tool = {
        {"id", "gen"},
        {"name", "Gen"},
        {"command", "/bin/sh"},
        {"args", {"-c", "stty -echo -opost; read go; cat '" + file.string() + "'; read x"}},
        {"enabled", true}};
    Json settings = {{"bridgePort", FreeLoopbackPort()}, {"tools", Json::array({tool})}};
    std::ofstream(Data() / "settings.json") << common::DumpPretty(settings);
    // toolId must equal the id of the tool in settings.json, and workDir is one of the folders
    // created above.
    Json topic = {{"id", kTopic},
                  {"name", "bench"},
                  {"description", ""},
                  {"workDir", (temp_.Path() / "work").string()},
                  {"toolId", "gen"},
                  {"mode", "simple"},
                  {"sessionType", "cli"},
                  {"hookCreated", true},
                  {"createdAt", "2026-01-02T15:04:05+08:00"},
                  {"updatedAt", "2026-01-02T15:04:05+08:00"}};
    std::ofstream(Data() / "topics.json") << common::DumpPretty(Json::array({topic}));
    return true;
  }

  // Passed to the driver, which in turn starts the program. APPDATA leads to the files of Prepare,
  // while DISPLAY and GDK_BACKEND put the window on the virtual display.
  std::vector<std::string> Env() {
    return EnvWith(
        {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME", "USERPROFILE"},
        {"DISPLAY=" + display_.Name(), "APPDATA=" + (temp_.Path() / "appdata").string(),
         "TMPDIR=" + (temp_.Path() / "tmp").string(), "HOME=" + (temp_.Path() / "home").string(),
         std::string(pendrel::platform::kAutomationEnv) + "=1", "GDK_BACKEND=x11",
         "NO_AT_BRIDGE=1"});
  }

  bool StartDriver() {
    int port = FreeLoopbackPort();
    pendrel::platform::SpawnOptions options;
    options.argv = {"WebKitWebDriver", "--port=" + std::to_string(port)};
    options.env = Env();
    options.stdin_null = true;
    driver_ = pendrel::platform::Spawn(options);
    client_ = std::make_unique<WebDriverClient>(port);
    // A refused connection throws while the driver is still starting, so an exception counts as
    // "not ready yet" and the poll goes on until the timeout.
    bool ready = WaitUntil(
        [&] {
          try {
            return client_->Request("GET", "/status", nullptr, 2).value("ready", false);
          } catch (const std::exception&) {
            return false;
          }
        },
        kDriverStartTimeout);
    return ready || Fail("WebKitWebDriver did not start");
  }

  bool OpenSession() {
    Json options = {{"binary", PENDREL_BIN}, {"args", Json::array()}};
    // These options make the driver launch the pendrel binary in place of a browser, so creating
    // the session is what opens the window.
    Json caps = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
    session_ = client_->Request("POST", "/session", caps).value("sessionId", "");
    if (session_.empty()) return Fail("no WebDriver session");
    // WebDriver's default script timeout is 30 seconds, which would cut off a long run; 900 * 1000
    // gives 900000 ms.
    client_->Request("POST", "/session/" + session_ + "/timeouts",
                     {{"script", kRunTimeoutSeconds * 1000}});
    return true;
  }

  Json Execute(const std::string& script, const Json& args = Json::array()) {
    return client_->Request("POST", "/session/" + session_ + "/execute/sync",
                            {{"script", script}, {"args", args}});
  }
  // Returns once the script calls the callback that WebDriver appends as its last argument; the
  // scripts fetch it as arguments[arguments.length - 1].
  Json ExecuteAsync(const std::string& script, const Json& args = Json::array()) {
    return client_->Request("POST", "/session/" + session_ + "/execute/async",
                            {{"script", script}, {"args", args}}, kRunTimeoutSeconds);
  }
  // The script must return exactly true. Exceptions count as "not yet", so a mistake in the script
  // shows up as a timeout.
  bool WaitFor(const std::string& script, std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&] {
          try {
            return Execute(script) == Json(true);
          } catch (const std::exception&) {
            return false;
          }
        },
        timeout);
  }
  // Doesn't wait for the element to appear, so callers first use WaitFor on the same selector or
  // on the view that holds it.
  void Click(const std::string& selector) {
    Json found = client_->Request("POST", "/session/" + session_ + "/element",
                                  {{"using", "css selector"}, {"value", selector}});
    client_->Request(
        "POST",
        "/session/" + session_ + "/element/" + found.at(kElementKey).get<std::string>() + "/click",
        Json::object());
  }

  // Milliseconds from the release of the tool to the last line on screen, or -1.
  double RunHub() {
    if (!WaitFor("return document.querySelector('.topic-row') !== null", kWindowTimeout)) {
      return Fail("the topic list did not show", -1.0);
    }
    Click(".topic-row");
    if (!WaitFor("return document.querySelector('[data-testid=terminal-start]') !== null",
                 kStepTimeout)) {
      return Fail("the terminal view did not open", -1.0);
    }
    Click("[data-testid=terminal-start]");
    if (!WaitFor("return document.querySelector('[data-testid=terminal-stop]') !== null",
                 kStepTimeout)) {
      return Fail("the tool did not start", -1.0);
    }
    // The stop button doesn't tell whether the shell has already run stty; input sent before that
    // could be echoed into the terminal.
    std::this_thread::sleep_for(kToolSetUp);
    // The clock starts before SendInput, whose "go\r" completes the tool's first read and lets cat
    // run. The rendered rows are then searched once per animation frame, so the mark counts only
    // when it is drawn, and the time is accurate to about a frame. A rejected call passes an error
    // object to done instead of a number.
    Json ms = ExecuteAsync(std::string(R"(
const done = arguments[arguments.length - 1];
const rows = () => document.querySelector('[data-testid=terminal] .xterm-rows').textContent;
const t0 = performance.now();
window.pendrel.call('SendInput', [arguments[0], 'go\r']).then(() => {
  const check = () => rows().includes(')") +
                               kEndMark + R"(') ? done(performance.now() - t0)
                                                   : requestAnimationFrame(check);
  check();
}, (e) => done({ error: String(e) }));)",
                           Json::array({kTopic}));
    if (!ms.is_number()) return Fail("hub run: " + common::DumpCompact(ms), -1.0);
    // The tool's final read keeps its shell alive after cat, so the session has to be stopped
    // explicitly before the bare run.
    Execute("window.pendrel.call('StopSession', [arguments[0]]); return true;",
            Json::array({kTopic}));
    return ms.get<double>();
  }

  // Must come after RunHub: it copies the position and size of the app's terminal and then removes
  // the app from the page for good.
  double RunBare() {
    fs::path lib = fs::path(FRONTEND_DIR) / "node_modules" / "@xterm";
    std::string xterm = ReadFile(lib / "xterm" / "lib" / "xterm.js");
    std::string fit = ReadFile(lib / "addon-fit" / "lib" / "addon-fit.js");
    if (xterm.empty() || fit.empty()) return Fail("xterm.js not found under " + lib.string(), -1.0);
    // Generation and the length check come before the clock starts; the text is ASCII, so
    // JavaScript lengths equal byte counts. feed keeps a bounded amount in flight: a chunk closes
    // at 586 lines, 65632 bytes, so three chunks (196896) are below 262144 and a fourth is
    // written, after which it waits. Each write callback subtracts its chunk and calls feed again.
    // The end is detected as in the hub run, so the two times compare.
    Json ms = ExecuteAsync(std::string(R"(
const done = arguments[arguments.length - 1];
const [xtermSrc, fitSrc, target, expected] = arguments;
const box = document.querySelector('[data-testid=terminal]').getBoundingClientRect();
document.getElementById('app').remove();
new Function(xtermSrc).call(window);
new Function(fitSrc).call(window);
const host = document.createElement('div');
host.style.cssText = `position:fixed;left:${box.left}px;top:${box.top}px;` +
  `width:${box.width}px;height:${box.height}px`;
document.body.append(host);
const term = new window.Terminal({ scrollback: 10000, fontSize: 13,
  fontFamily: '"DejaVu Sans Mono", "Noto Sans Mono CJK SC", monospace' });
const fit = new window.FitAddon.FitAddon();
term.loadAddon(fit);
term.open(host);
fit.fit();)") + kPageGenerator +
                               R"(
if (chunks.reduce((n, c) => n + c.length, 0) !== expected) {
  done({ error: 'generated ' + chunks.reduce((n, c) => n + c.length, 0) + ' of ' + expected });
} else {
  const rows = () => host.querySelector('.xterm-rows').textContent;
  const t0 = performance.now();
  let next = 0, pending = 0;
  const feed = () => {
    while (next < chunks.length && pending < 262144) {
      const c = chunks[next++];
      pending += c.length;
      term.write(c, () => { pending -= c.length; feed(); });
    }
  };
  feed();
  const check = () => rows().includes('BENCH-END') ? done(performance.now() - t0)
                                                   : requestAnimationFrame(check);
  check();
})",
                           Json::array({xterm, fit, target_, bytes_}));
    if (!ms.is_number()) return Fail("bare run: " + common::DumpCompact(ms), -1.0);
    return ms.get<double>();
  }

  long target_;
  std::size_t bytes_ = 0;
  // Declared before the display and the driver, so it is destroyed after them and the folder
  // outlasts the processes using it.
  TempDir temp_;
  VirtualDisplay display_;
  pendrel::platform::Process driver_;
  std::unique_ptr<WebDriverClient> client_;
  std::string session_;
};

}  // namespace

int main(int argc, char** argv) {
  // atol gives 0 for text that isn't a number, so such an argument ends in the usage message and
  // status 2.
  long mib = argc > 1 ? std::atol(argv[1]) : 50;
  if (mib <= 0) {
    std::cerr << "usage: window_terminal_bench [MiB]\n";
    return 2;
  }
  Bench bench(mib * 1024 * 1024);
  return bench.Run();
}
