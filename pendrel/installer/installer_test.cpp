#include "pendrel/installer/installer.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/json.h"
#include "pendrel/installer/run.h"
#include "pendrel/platform/process.h"
#include "pendrel/platform/tool_path.h"
#include "tests/support/replay_server.h"
#include "tests/support/test_support.h"

namespace pendrel::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTop = "node-v24.15.0-linux-x64";
const std::string kTarball = kTop + ".tar.xz";

TEST(ProgressThrottle, ReportsEveryFivePointsOrAfter200ms) {
  const auto t0 = ProgressThrottle::Clock::now();
  ProgressThrottle th(t0);
  struct Step {
    int percent;
    int ms;
    bool reported;
  };
  // Starting from -1 at the download's start: at least 5 points up, or a changed value
  // more than 200 ms after the last report.
  const Step steps[] = {{0, 0, false},    {3, 10, false},   {6, 20, true},    {9, 30, false},
                        {9, 300, true},   {12, 310, false}, {15, 320, true},  {18, 530, true},
                        {18, 800, false}, {100, 810, true}};
  for (const Step& s : steps) {
    EXPECT_EQ(th.ShouldReport(s.percent, t0 + std::chrono::milliseconds(s.ms)), s.reported)
        << s.percent << "@" << s.ms;
  }
}

TEST(ToolPath, AddsExistingToolFoldersOnceInOrder) {
  test::PrivateHome home;
  Options o;
  o.home = home.Home();
  fs::create_directories(o.home / ".local" / "bin");
  fs::create_directories(NodeDir(o) / "bin");
  const std::string local = (o.home / ".local" / "bin").string();
  const std::string node = (NodeDir(o) / "bin").string();
  const std::string merged = MergedToolPath("/usr/bin:" + local + "/::/bin:/usr/bin", o);
  EXPECT_TRUE(merged.starts_with("/usr/bin:" + local + "/:/bin:")) << merged;
  EXPECT_EQ(merged.find(local + ":"), std::string::npos) << merged;  // "x/" and "x" are one
  EXPECT_TRUE(merged.ends_with(":" + node)) << merged;
  EXPECT_EQ(merged.find(".cargo"), std::string::npos);  // missing folders are left out
}

// Reports of one task, by item.
struct Recorder {
  std::mutex mu;
  std::vector<ProgressEvent> events;
  std::function<void(const ProgressEvent&)> also;
  Report Fn() {
    return [this](const ProgressEvent& e) {
      {
        std::lock_guard lock(mu);
        events.push_back(e);
      }
      if (also) also(e);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      out.push_back(e.item + "|" + e.status + "|" + e.message +
                    (e.percent != 0 ? "|" + std::to_string(e.percent) : ""));
    }
    return out;
  }
};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    o_.home = home_.Home();
    o_.temp_dir = home_.Tmp() / "private";
    o_.stall_timeout = 1s;
    fs::create_directories(home_.Root() / "work");
  }
  // A Node.js tarball holding bin/node; prep runs first, tar_extra goes before the folder.
  std::string MakeTarball(const std::string& prep = "", const std::string& tar_extra = "") {
    const fs::path w = home_.Root() / "work";
    test::WriteText(w / kTop / "bin" / "node", "#!/bin/sh\necho v24.15.0\n");
    ::chmod((w / kTop / "bin" / "node").c_str(), 0755);
    const std::string cmd = "cd '" + w.string() + "' && " + (prep.empty() ? "" : prep + " && ") +
                            "tar -cJf t.tar.xz " + tar_extra + " " + kTop;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return test::ReadText(w / "t.tar.xz");
  }
  // The mirror: /404, /good, /nolen, /stall, and SHASUMS256.txt with sum.
  std::unique_ptr<test::ReplayServer> Mirror(const std::string& tarball, const std::string& sum) {
    return std::make_unique<test::ReplayServer>([tarball, sum](const test::SeenRequest& r) {
      test::Reply reply;
      reply.content_type = "application/octet-stream";
      if (r.target.starts_with("/404")) {
        reply.status = 404;
      } else if (r.target.starts_with("/nolen")) {
        reply.body = tarball;
        reply.no_length = true;
      } else if (r.target.starts_with("/stall")) {
        reply.body = tarball.substr(0, tarball.size() / 2);
        reply.stall = true;
      } else if (r.target.ends_with("SHASUMS256.txt")) {
        reply.body = std::string(64, '0') + "  node-v24.15.0-win-x64.zip\n" + sum + "  " +
                     kTarball + "\n";
      } else {
        reply.body = tarball;
      }
      return reply;
    });
  }
  void Point(const test::ReplayServer& s, std::vector<std::string> paths) {
    o_.node_official.clear();
    for (const auto& p : paths) o_.node_official.push_back(s.Base() + p + "/" + kTarball);
    o_.shasums_url = s.Base() + "/dist/v{version}/SHASUMS256.txt";
  }
  bool TaskFolderGone() {
    std::error_code ec;
    return fs::is_empty(o_.temp_dir, ec) || !fs::exists(o_.temp_dir);
  }

  test::PrivateHome home_;
  Options o_;
  Recorder rec_;
};

TEST_F(InstallTest, OrderUnknownKeysAndAnEmptyTask) {
  Install({}, "t0", {}, "official", o_, rec_.Fn());
  EXPECT_EQ(rec_.Lines(), (std::vector<std::string>{"|done|全部完成|100"}));
  EXPECT_TRUE(TaskFolderGone());

  Recorder rec;
  o_.node_official.clear();  // node fails at once: no sources
  Install({}, "t1", {"bogus", "git", "node", "git"}, "official", o_, rec.Fn());
  const auto lines = rec.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "node|error|下载失败: no download urls");
  EXPECT_TRUE(lines[1].starts_with("git|")) << lines[1];
  EXPECT_EQ(lines[2], "bogus|error|未知项");
  EXPECT_EQ(lines[3], "|done|全部完成|100");
}

TEST_F(InstallTest, FallsBackPastA404AndAStallAndInstallsNode) {
  const std::string tarball = MakeTarball();
  auto mirror = Mirror(tarball, common::Sha256Hex(tarball));
  Point(*mirror, {"/404", "/stall", "/nolen"});
  Install({}, "t", {"node"}, "official", o_, rec_.Fn());
  const auto lines = rec_.Lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "node|downloading|下载 Node.js [1/3] " + o_.node_official[0]);
  EXPECT_EQ(lines[1], "node|downloading|下载 Node.js [2/3] " + o_.node_official[1]);
  EXPECT_EQ(lines[2], "node|downloading|下载 Node.js [3/3] " + o_.node_official[2]);
  EXPECT_TRUE(lines[3].starts_with("node|installing|")) << lines[3];
  EXPECT_EQ(lines[4], "node|done|Node.js v24.15.0 安装完成|100");
  EXPECT_EQ(lines.size(), 6u);  // no percentages without a length
  EXPECT_EQ(test::ReadText(NodeDir(o_) / "bin" / "node"), "#!/bin/sh\necho v24.15.0\n");
  EXPECT_NE(platform::ToolSearchPath().find((NodeDir(o_) / "bin").string()), std::string::npos);
  EXPECT_TRUE(TaskFolderGone());
}

TEST_F(InstallTest, PercentagesWithALengthAndRefusals) {
  // Big enough to arrive in many pieces.
  std::string tarball = MakeTarball("head -c 3000000 /dev/urandom > " + kTop + "/blob");
  auto mirror = Mirror(tarball, common::Sha256Hex(tarball));
  Point(*mirror, {"/good"});
  Install({}, "t", {"node"}, "official", o_, rec_.Fn());
  int last = -1, percents = 0;
  for (const auto& e : rec_.events) {
    if (e.status != "downloading" || e.percent == 0) continue;
    EXPECT_GT(e.percent, last);
    EXPECT_EQ(e.message, "下载中 " + std::to_string(e.percent) + "%（源 1/1）");
    last = e.percent;
    ++percents;
  }
  EXPECT_GT(percents, 0);
  EXPECT_LT(percents, 100);  // far fewer than the pieces that arrived
  EXPECT_EQ(rec_.Lines().back(), "|done|全部完成|100");

  struct Refusal {
    const char* name;
    std::string prep, tar_extra;
    std::string sum;
    std::string message;
  };
  const Refusal refusals[] = {
      {"mismatching sum", "", "", std::string(64, 'a'), "校验失败: SHA-256 与 SHASUMS256.txt 不符"},
      {"link out", "ln -sf /etc " + kTop + "/evil", "", "",
       "安装失败: 压缩包含有指向目录之外的链接: evil"},
      {"dot-dot entry", "touch escape", "-P " + kTop + "/../escape", "",
       "安装失败: 压缩包含有目录之外的条目: " + kTop + "/../escape"},
  };
  for (const Refusal& r : refusals) {
    fs::remove_all(NodeDir(o_));
    fs::remove_all(home_.Root() / "work");
    fs::create_directories(home_.Root() / "work");
    const std::string bad = MakeTarball(r.prep, r.tar_extra);
    auto m = Mirror(bad, r.sum.empty() ? common::Sha256Hex(bad) : r.sum);
    Point(*m, {"/good"});
    Recorder rec;
    Install({}, "t", {"node"}, "official", o_, rec.Fn());
    const auto lines = rec.Lines();
    ASSERT_GE(lines.size(), 2u) << r.name;
    EXPECT_EQ(lines[lines.size() - 2], "node|error|" + r.message) << r.name;
    EXPECT_FALSE(fs::exists(NodeDir(o_))) << r.name;
    EXPECT_FALSE(fs::exists(home_.Root() / "escape")) << r.name;
  }
}

TEST_F(InstallTest, CancelMidDownloadEndsTheTaskCancelled) {
  const std::string tarball = MakeTarball();
  auto mirror = Mirror(tarball, common::Sha256Hex(tarball));
  Point(*mirror, {"/stall", "/good"});
  o_.stall_timeout = 60s;
  std::stop_source stop;
  std::jthread canceller([&] {
    if (test::Eventually([&] { return mirror->SeenCount() > 0; }, 30s)) stop.request_stop();
  });
  Install(stop.get_token(), "t", {"node", "codex"}, "official", o_, rec_.Fn());
  const auto lines = rec_.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "node|error|下载失败: 所有下载源都失败:\n  [" + o_.node_official[0] +
                          "] the request was stopped");
  EXPECT_EQ(lines[2], "codex|error|已取消");
  EXPECT_EQ(lines[3], "|error|已取消");
  EXPECT_EQ(mirror->SeenCount(), 1u);
}

// The real npm against a registry served here, installing into a temporary prefix.
class NpmTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    prefix_ = home_.Root() / "prefix";
    fs::create_directories(prefix_);
    env_.Set("npm_config_prefix", prefix_.string());
    env_.Set("npm_config_cache", (home_.Root() / "npm-cache").string());
    env_.Set("npm_config_audit", "false");
    env_.Set("npm_config_fund", "false");
    env_.Set("npm_config_update_notifier", "false");
    RefreshToolPath(o_);
  }
  // A package with one command named after it, as a gzipped tarball.
  std::string Pack(const std::string& name) {
    const fs::path d = home_.Root() / "pack" / common::Sha256Hex(name).substr(0, 8);
    const std::string bin = name.substr(name.rfind('/') + 1);
    test::WriteText(d / "package" / "package.json",
                    common::DumpCompact({{"name", name},
                                         {"version", "1.0.0"},
                                         {"bin", {{bin, "cli.js"}}}}));
    test::WriteText(d / "package" / "cli.js", "#!/usr/bin/env node\nconsole.log('" + name + "')\n");
    const std::string cmd = "cd '" + d.string() + "' && tar -czf p.tgz package";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return test::ReadText(d / "p.tgz");
  }
  std::unique_ptr<test::ReplayServer> Registry(const std::vector<std::string>& served) {
    std::map<std::string, std::string> tarballs;
    for (const auto& n : served) tarballs[n] = Pack(n);
    auto server = std::make_unique<test::ReplayServer>([this, tarballs](const test::SeenRequest& r) {
      test::Reply reply;
      reply.content_type = "application/json";
      for (const auto& [name, tgz] : tarballs) {
        std::string escaped = name;
        if (auto at = escaped.find('/'); at != std::string::npos) escaped.replace(at, 1, "%2f");
        if (r.target == "/" + escaped || r.target == "/" + name) {
          const std::string url = base_ + "/tarballs/" + common::Sha256Hex(name) + ".tgz";
          reply.body = common::DumpCompact(
              {{"name", name},
               {"dist-tags", {{"latest", "1.0.0"}}},
               {"versions",
                {{"1.0.0",
                  {{"name", name},
                   {"version", "1.0.0"},
                   {"bin", {{name.substr(name.rfind('/') + 1), "cli.js"}}},
                   {"dist", {{"tarball", url}}}}}}}});
          return reply;
        }
        if (r.target == "/tarballs/" + common::Sha256Hex(name) + ".tgz") {
          reply.content_type = "application/octet-stream";
          reply.body = tgz;
          return reply;
        }
      }
      reply.status = 404;
      reply.body = R"({"error":"Not found"})";
      return reply;
    });
    base_ = server->Base();
    return server;
  }
  bool Installed(const std::string& key) {
    for (const Item& i : ListItems(o_)) {
      if (i.key == key) return i.installed;
    }
    return false;
  }

  test::ScopedEnv env_{{"npm_config_prefix", "npm_config_cache", "npm_config_registry",
                        "npm_config_audit", "npm_config_fund", "npm_config_update_notifier"}};
  fs::path prefix_;
  std::string base_;
};

TEST_F(NpmTest, AnItemEndsAtItsFailingPackageAndCountsOnlyWhenComplete) {
  auto registry = Registry({"@anthropic-ai/claude-code"});
  o_.china_registry = registry->Base();
  Install({}, "t", {"claude-code"}, "china", o_, rec_.Fn());
  auto lines = rec_.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "claude-code|installing|执行: npm install -g @anthropic-ai/claude-code");
  EXPECT_EQ(lines[1], "claude-code|installing|执行: npm install -g rarive-radoz-ozi-ru");
  EXPECT_TRUE(lines[2].starts_with("claude-code|error|rarive-radoz-ozi-ru 安装失败: exit status "))
      << lines[2];
  EXPECT_TRUE(fs::is_directory(prefix_ / "lib" / "node_modules" / "@anthropic-ai" / "claude-code"));
  EXPECT_FALSE(Installed("claude-code"));

  // Mirror "official" sets no registry: npm's own configuration names ours.
  auto full = Registry({"@anthropic-ai/claude-code", "rarive-radoz-ozi-ru"});
  env_.Set("npm_config_registry", full->Base());
  Recorder rec;
  Install({}, "t2", {"claude-code"}, "official", o_, rec.Fn());
  EXPECT_EQ(rec.Lines()[2], "claude-code|done|已安装 2 个 npm 包|100");
  EXPECT_TRUE(Installed("claude-code"));
  // The new command is found through the tool path.
  EXPECT_EQ(platform::FindExecutable("claude-code"), (prefix_ / "bin" / "claude-code").string());
}

TEST_F(NpmTest, ACancelBetweenPackagesStopsTheItem) {
  auto registry = Registry({"@openai/codex", "@agentclientprotocol/codex-acp"});
  o_.china_registry = registry->Base();
  std::stop_source stop;
  rec_.also = [&](const ProgressEvent& e) {
    if (e.message.ends_with("@openai/codex")) stop.request_stop();
  };
  Install(stop.get_token(), "t", {"codex", "opencode"}, "china", o_, rec_.Fn());
  const auto lines = rec_.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[1].starts_with("codex|error|")) << lines[1];
  EXPECT_EQ(lines.back(), "|error|已取消");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("opencode|"); }),
            1);
}

}  // namespace
}  // namespace pendrel::installer
