/*
 * Exercises marker detection on real files in a private home folder, mostly with hand-made process
 * probes and once with a real node process below a shell. FakeSession takes the session's place
 * and records the stored id, the reports and the number of state reads, which the tests compare
 * with the poll's return value. Marker ages are set through SetAge instead of by waiting, and
 * Options keeps durations and intervals short.
 */
#include "pendrel/session/claude_session.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "pendrel/platform/process.h"
#include "pendrel/session/debuglog.h"
#include "tests/support/test_support.h"

namespace pendrel::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two different ids, so a result shows which marker or source it came from.
constexpr char kId[] = "5f0c8a2e-3b1d-4e6f-9a7b-2c4d6e8f0a1b";
constexpr char kOtherId[] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Sets both file times to now minus age, cut to whole seconds, so a file may be up to a second
// older than asked. It changes a link itself rather than its target, and works on folders too. A
// failed assertion leaves just this helper; the calling test goes on.
void SetAge(const fs::path& file, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  struct timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The "pid" inside is a fixed 1 that need not agree with the file name: the detection takes the
// process id from the name and reads just "sessionId" and "cwd".
void WriteMarker(const fs::path& file, const std::string& id, const std::string& cwd) {
  test::WriteText(file, common::DumpCompact({{"pid", 1}, {"sessionId", id}, {"cwd", cwd}}));
}

// weakly_canonical resolves dots and links and accepts paths whose tail does not exist, such as
// the "sub" folder below. A path that cannot be resolved equals nothing.
bool PathsEqualForTest(const std::string& a, const std::string& b) {
  std::error_code ec1, ec2;
  return fs::weakly_canonical(a, ec1) == fs::weakly_canonical(b, ec2) && !ec1 && !ec2;
}

// Asks the platform layer directly instead of the probe under test, so the test learns the node
// process's id independently.
std::vector<std::uint32_t> NodesBelow(std::uint32_t root) {
  std::vector<std::uint32_t> pids;
  for (const auto& p :
       platform::Descendants(platform::ListOwnProcesses(), static_cast<pid_t>(root))) {
    if (p.name == "node") pids.push_back(static_cast<std::uint32_t>(p.pid));
  }
  return pids;
}

// A session as the manager keeps it, reduced to what the detection touches.
class FakeSession : public ClaudeSessionTarget {
 public:
  explicit FakeSession(const DebugLog* log = nullptr) : log_(log) {}
  State ReadState() override {
    std::lock_guard lock(mu_);
    // The poll reads the state once per round, so this count shows how many rounds were begun.
    ++passes_;
    return state_;
  }
  std::string SetSessionIDIfEmpty(const std::string& id) override {
    std::lock_guard lock(mu_);
    // ReadState has shown an empty session up to here, so presetting racing_id_ replays the race
    // without a second thread.
    if (!racing_id_.empty()) state_.session_id = racing_id_;  // the read loop got there first
    if (!state_.session_id.empty()) return state_.session_id;
    state_.session_id = id;
    return {};
  }
  void ReportSessionID(const std::string& id) override {
    std::lock_guard lock(mu_);
    reported_.push_back(id);
  }
  const DebugLog* Log() override { return log_; }

  // Public so that tests can preset and inspect the members. They do so without the lock, before
  // and after the poll, which runs on the test's own thread.
  std::mutex mu_;
  State state_;                        // guarded by mu_
  std::string racing_id_;              // guarded by mu_
  std::vector<std::string> reported_;  // guarded by mu_
  int passes_ = 0;                     // guarded by mu_
  // Not owned and may be null; the tests that pass a log declare it before the session, so it
  // outlives the session.
  const DebugLog* log_;
};

class ClaudeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = home_.Home() / "proj";
    fs::create_directories(work_);
    // Asked for after home_ is in place, so the folder lies inside the private home.
    dir_ = claudeSessionsDir();
    fs::create_directories(dir_);
  }
  ClaudePollOptions Options(std::chrono::milliseconds duration = 400ms) const {
    // The start time is the moment of this call, which decides whether a marker counts as fresh.
    // The root id of 0 is replaced by tests that need own processes.
    ClaudePollOptions o{dir_, work_.string(), 0, std::chrono::system_clock::now()};
    o.duration = duration;
    o.interval = 50ms;
    return o;
  }

  test::PrivateHome home_;
  fs::path work_;
  fs::path dir_;
};

TEST_F(ClaudeSessionTest, SessionsDirPrefersUserProfileThenHome) {
  EXPECT_EQ(claudeSessionsDir(), home_.Home() / ".claude" / "sessions");
  home_.Env().Set("USERPROFILE", "/profile/u");
  EXPECT_EQ(claudeSessionsDir(), fs::path("/profile/u/.claude/sessions"));
  // Set but empty must act like unset and fall back to HOME.
  home_.Env().Set("USERPROFILE", "");
  EXPECT_EQ(claudeSessionsDir(), home_.Home() / ".claude" / "sessions");
}

// The real thing: a node process below the session's console writes its marker (aged two
// days, so only the own-process step can take it); the poll finds it; once node is gone
// the marker is stale and the next start's clean-up removes it.
TEST_F(ClaudeSessionTest, FindsMarkerOfRealNodeDescendantThenRemovesItWhenStale) {
  // The marker gets its content and its old time under a temporary name outside the sessions
  // folder and is then renamed into place, so the poll sees neither a half-written nor a fresh
  // file. The timer keeps node alive for up to 60 s, long enough to be found as a running process.
  const char* script = R"(
    const fs = require('fs'), path = require('path');
    const dir = path.join(process.env.HOME, '.claude', 'sessions');
    fs.mkdirSync(dir, {recursive: true});
    const tmp = path.join(process.env.HOME, 'marker.tmp');
    fs.writeFileSync(tmp, JSON.stringify({pid: process.pid, sessionId: process.argv[1],
                                          cwd: process.argv[2], startedAt: Date.now()}));
    const old = Date.now() / 1000 - 2 * 86400;
    fs.utimesSync(tmp, old, old);
    fs.renameSync(tmp, path.join(dir, process.pid + '.json'));
    setTimeout(() => process.exit(0), 60000);
  )";
  // Arguments after the sh command text become $0, $1 and $2: script, id and work folder, which
  // spares quoting the script. Under node -e the first extra argument is process.argv[1], hence
  // the id there. The work folder's extra slash checks that the comparison ignores it.
  platform::SpawnOptions spawn;
  // "; true" keeps sh as the parent, as the console program is in a real session.
  spawn.argv = {"/bin/sh", "-c", "node -e \"$0\" \"$1\" \"$2\"; true",
                script,    kId,  work_.string() + "/"};
  spawn.stdin_null = true;
  platform::Process console = platform::Spawn(spawn);

  auto log = NewDebugLog(work_.string());
  FakeSession session(log.get());
  // Fifteen seconds leave room for node to start; the poll returns as soon as it takes the marker.
  // Although older than the 24 h stale age, the marker survives the poll's own clean-up because
  // its process is running.
  ClaudePollOptions options = Options(15s);
  options.root_pid = static_cast<std::uint32_t>(console.Pid());
  EXPECT_EQ(pollClaudeSessionFile(session, SystemClaudeProcessProbe(), options), kId);
  EXPECT_EQ(session.reported_, std::vector<std::string>{kId});
  EXPECT_NE(test::ReadText(log->Path())
                .find(std::string("] POLL_SID sessionID=") + kId + " (from Claude session file)\n"),
            std::string::npos);

  const std::vector<std::uint32_t> nodes = NodesBelow(options.root_pid);
  // Exactly one is required, since nodes[0] names the marker file and the process waited for
  // below.
  ASSERT_EQ(nodes.size(), 1u);
  const fs::path marker = dir_ / (std::to_string(nodes[0]) + ".json");
  ASSERT_TRUE(fs::exists(marker));

  console.Stop(500ms);
  const ClaudeProcessProbe probe = SystemClaudeProcessProbe();
  // The clean-up spares markers of running processes, so the test first waits up to 10 s for node
  // to be gone.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       probe.is_process_alive(nodes[0]) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(probe.is_process_alive(nodes[0]));
  FakeSession resumed;
  resumed.state_.session_id = kId;  // started with a resume id: the poll ends after clean-up
  EXPECT_EQ(pollClaudeSessionFile(resumed, SystemClaudeProcessProbe(), Options()), "");
  EXPECT_FALSE(fs::exists(marker));
  // One state read means that the loop ended before its first pass, so the removal came from the
  // clean-up ahead of it.
  EXPECT_EQ(resumed.passes_, 1);
}

TEST_F(ClaudeSessionTest, FolderScanTakesFirstFreshMarkerOfThisWorkDir) {
  // Made before the markers are written, so their modification times are not too early, while
  // 103.json, aged by 10 s, falls outside the 5 s slack.
  const ClaudePollOptions options = Options();
  WriteMarker(dir_ / "100.json", kOtherId, (work_ / "sub").string());           // other folder
  WriteMarker(dir_ / "101.json", "", work_.string());                           // no id
  WriteMarker(dir_ / "102.json", "x\" --dangerous; rm -rf ~", work_.string());  // not an id
  WriteMarker(dir_ / "103.json", kOtherId, work_.string());                     // too old
  SetAge(dir_ / "103.json", 10s);
  // This and the next two entries sort after 103.json and before 104.json, so the scan must get
  // past them to reach the right marker.
  test::WriteText(dir_ / "103a.json", "{not json");
  fs::create_directory(dir_ / "103b.json");
  // The target is written further down, so by the time of the poll this link leads to a matching
  // marker with kOtherId; following it would give the wrong id.
  fs::create_symlink(dir_ / "105.json", dir_ / "103c.json");  // a link: passed over
  WriteMarker(dir_ / "104.json", kId, work_.string() + "/./");
  WriteMarker(dir_ / "105.json", kOtherId, work_.string());  // later in name order
  FakeSession session;
  // No descendants leaves the folder scan alone, and calling each process alive keeps the clean-up
  // from deleting anything.
  const ClaudeProcessProbe probe{[](std::uint32_t) { return std::vector<std::uint32_t>{}; },
                                 [](std::uint32_t) { return true; }, PathsEqualForTest};
  EXPECT_EQ(pollClaudeSessionFile(session, probe, options), kId);
  EXPECT_EQ(session.reported_, std::vector<std::string>{kId});

  // Without 104 and 105 nothing qualifies: the poll runs out its time and reports nothing.
  fs::remove(dir_ / "104.json");
  // This also leaves 103c.json dangling: still listed, but it cannot be opened.
  fs::remove(dir_ / "105.json");
  FakeSession empty;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(pollClaudeSessionFile(empty, probe, options), "");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, options.duration);
  EXPECT_TRUE(empty.reported_.empty());
  // At 50 ms intervals 400 ms allow about eight rounds; asking for three tolerates a slow machine.
  EXPECT_GT(empty.passes_, 2);
}

TEST_F(ClaudeSessionTest, OwnProcessMarkerCountsOnlyWhileItRuns) {
  WriteMarker(dir_ / "4242.json", kId, work_.string());
  // One hour is too old for the folder scan's 5 s slack but below the 24 h stale age. So just the
  // own-process step can take the marker, and the clean-up of the first round, with the process
  // dead, leaves it for the second.
  SetAge(dir_ / "4242.json", 3600s);
  for (const bool alive : {false, true}) {
    FakeSession session;
    const ClaudeProcessProbe probe{[](std::uint32_t root) {
                                     return root == 7 ? std::vector<std::uint32_t>{4242}
                                                      : std::vector<std::uint32_t>{};
                                   },
                                   [alive](std::uint32_t) { return alive; }, PathsEqualForTest};
    // Kept short because the round with the dead process has to run out its full time.
    ClaudePollOptions options = Options(150ms);
    options.root_pid = 7;
    EXPECT_EQ(pollClaudeSessionFile(session, probe, options), alive ? kId : "") << alive;
  }
}

TEST_F(ClaudeSessionTest, PollEndsAtOnceForSessionWithIdClosedOrInvalid) {
  // A fresh, matching marker is present, so a pass would apply kId if the state check did not end
  // the loop first.
  WriteMarker(dir_ / "300.json", kId, work_.string());
  const ClaudeProcessProbe probe{[](std::uint32_t) { return std::vector<std::uint32_t>{}; },
                                 [](std::uint32_t) { return false; }, PathsEqualForTest};
  const ClaudeSessionTarget::State states[] = {
      {kOtherId, false, false}, {"", true, false}, {"", false, true}};
  for (const auto& state : states) {
    FakeSession session;
    session.state_ = state;
    EXPECT_EQ(pollClaudeSessionFile(session, probe, Options(5s)), "");
    EXPECT_EQ(session.passes_, 1);
    EXPECT_TRUE(session.reported_.empty());
  }
}

TEST_F(ClaudeSessionTest, IdFromOutputWinsOverMarkerFoundInTheSameMoment) {
  WriteMarker(dir_ / "300.json", kId, work_.string());
  auto log = NewDebugLog(work_.string());
  FakeSession session(log.get());
  // The state read still shows no id, so the pass runs and finds the marker; the other id appears
  // inside SetSessionIDIfEmpty.
  session.racing_id_ = kOtherId;
  const ClaudeProcessProbe probe{[](std::uint32_t) { return std::vector<std::uint32_t>{}; },
                                 [](std::uint32_t) { return true; }, PathsEqualForTest};
  // Empty because the poll applied nothing itself, although the session now has an id.
  EXPECT_EQ(pollClaudeSessionFile(session, probe, Options(5s)), "");
  EXPECT_EQ(session.state_.session_id, kOtherId);
  EXPECT_TRUE(session.reported_.empty());
  EXPECT_NE(test::ReadText(log->Path())
                .find(std::string("] POLL_SKIP already has sessionID=") + kOtherId +
                      ", ignoring polled=" + kId + "\n"),
            std::string::npos);
}

TEST_F(ClaudeSessionTest, StopRequestEndsThePollPromptly) {
  FakeSession session;
  const ClaudeProcessProbe probe{[](std::uint32_t) { return std::vector<std::uint32_t>{}; },
                                 [](std::uint32_t) { return true; }, PathsEqualForTest};
  // With no markers in the folder and a limit of 300 s, the stop request is what should end this
  // poll. Coming after 100 ms, it normally falls into the first 500 ms wait and so tests waking
  // from it.
  ClaudePollOptions options = Options(300s);
  options.interval = 500ms;
  std::stop_source stop;
  // Declared after the stop source it refers to, so it is joined before that source is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(pollClaudeSessionFile(session, probe, options, stop.get_token()), "");
  // Far below the poll's own 300 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s);
}

TEST_F(ClaudeSessionTest, CleanupRemovesOnlyOldMarkersOfDeadProcesses) {
  // Ages of 25 h and 23 h lie on either side of the 24 h limit. The 48 h rows are old enough but
  // fail on something else: no number, a sign, a folder or another suffix.
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool dir;
    bool removed;
  } cases[] = {
      {"123.json", 25h, false, true},   {"124.json", 25h, false, false},  // 124 runs
      {"125.json", 23h, false, false},  {"notes.json", 48h, false, false},
      {"+126.json", 48h, false, false}, {"127.json", 48h, true, false},
      {"128.txt", 48h, false, false},
  };
  for (const auto& c : cases) {
    if (c.dir)
      fs::create_directory(dir_ / c.name);
    else
      test::WriteText(dir_ / c.name, "{}");
    // Set last, because creating or writing the entry gives it the current time.
    SetAge(dir_ / c.name, c.age);
  }
  std::set<std::uint32_t> asked;
  cleanupStaleSessionFiles(dir_, kClaudeStaleAge, [&](std::uint32_t pid) {
    asked.insert(pid);
    return pid == 124;
  });
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
  // Liveness is asked just for old files with a process id as name; young files, folders and other
  // names drop out earlier.
  EXPECT_EQ(asked, (std::set<std::uint32_t>{123, 124}));
  // A folder that does not exist lists as empty, so this call has to return without throwing.
  cleanupStaleSessionFiles(home_.Root() / "missing", kClaudeStaleAge,
                           [](std::uint32_t) { return false; });
}

}  // namespace
}  // namespace pendrel::session
