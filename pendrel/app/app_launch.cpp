// The desktop launchers and run configurations of the hub: openers, configured tools,
// terminals and executors, commands in a new terminal, and project run configurations.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/unicase.h"
#include "pendrel/app/app.h"
#include "pendrel/app/launchers.h"
#include "pendrel/app/ssh_edit.h"
#include "pendrel/platform/launch.h"
#include "pendrel/platform/shell.h"
#include "pendrel/project/store.h"
#include "pendrel/settings/store.h"
#include "pendrel/sshfs/paths.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoRunCommand = "尚未配置运行命令";

bool IsRemote(const std::string& path) {
  if (!path.starts_with("ssh://")) return false;
  try {
    (void)sshfs::ParseRemotePath(path);
    return true;
  } catch (const common::Error&) {
    return false;
  }
}

std::vector<std::string> Args(const settings::OptStringList& args) {
  return args ? *args : std::vector<std::string>{};
}

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

template <class List>
auto FindById(const List& list, const std::string& id) -> const typename List::value_type* {
  const auto it = std::ranges::find_if(list, [&](const auto& e) { return e.id == id; });
  return it == list.end() ? nullptr : &*it;
}

void Start(std::vector<std::string> argv, std::string cwd = {}) {
  platform::StartDetached({.argv = std::move(argv), .cwd = std::move(cwd)});
}

std::string WriteRunScript(const std::string& text) {
  std::string name = (common::PrivateTempDir() / "pendrel_run_XXXXXX.sh").string();
  const int fd = ::mkstemps(name.data(), 3);
  if (fd < 0) throw common::Error::FromErrno("创建临时脚本失败", errno);
  common::UniqueFd file(fd);
  if (::fchmod(fd, 0700) != 0) throw common::Error::FromErrno("创建临时脚本失败", errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw common::Error::FromErrno("写入临时脚本失败", errno);
    done += static_cast<std::size_t>(n);
  }
  if (::close(file.Release()) != 0) throw common::Error::FromErrno("写入临时脚本失败", errno);
  return name;
}

}  // namespace

std::string execRunConfig(const std::string& work_dir, const project::RunConfig& config) {
  const std::string dir = config.workDir.empty() ? work_dir : config.workDir;
  const std::string script = WriteRunScript(
      runScriptText(dir, config.preRunScript, config.command, config.silentLaunch));
  platform::StartDetached(
      {.argv = runScriptArgv(script, config.silentLaunch), .silent = config.silentLaunch});
  return script;
}

std::string App::localizeIfSSH(const std::string& path) {
  if (!IsRemote(path)) return path;
  if (!ssh_edit_) throw common::Error("SFTP 编辑管理器未初始化");
  return ssh_edit_->OpenForEdit(path);
}

void App::OpenWithDefault(const std::string& path) {
  platform::XdgOpen(cleanPath(localizeIfSSH(path)));
}

void App::OpenURL(const std::string& url) {
  const std::string lower = LowerAscii(url);
  if (!lower.starts_with("http://") && !lower.starts_with("https://") &&
      !lower.starts_with("mailto:")) {
    throw common::Error(fmt::format("只能打开 http、https 或 mailto 链接: {}", url));
  }
  platform::XdgOpen(url);
}

void App::OpenInExplorer(const std::string& path) {
  const std::string local = cleanPath(localizeIfSSH(path));
  std::error_code ec;
  const auto st = fs::status(local, ec);
  platform::ShowInFileManager(local, ec || st.type() == fs::file_type::directory);
}

void App::OpenWithNotepad(const std::string& path) {
  platform::OpenInTextEditor(cleanPath(localizeIfSSH(path)));
}

void App::OpenWindowsProperties(const std::string& path) { platform::ShowItemProperties(path); }

void App::ShowShellContextMenu(const std::string& path) {
  std::error_code ec;
  if (!ctx_ || !fs::exists(fs::symlink_status(path, ec)) || ec) return;
  // The entries run on a worker thread of the window; failures are logged,
  // as a menu has nowhere to answer.
  const auto guarded = [path](const char* what, std::function<void()> f) {
    return [path, what, f = std::move(f)] {
      try {
        f();
      } catch (const std::exception& e) {
        common::Log("launch", "file menu {} {}: {}", what, path, e.what());
      }
    };
  };
  ctx_->ShowFileMenu(
      path, {.open = guarded("open", [this, path] { OpenWithDefault(path); }),
             .reveal = guarded("reveal", [this, path] { OpenInExplorer(path); }),
             .trash = guarded("trash", [this, path] { DeleteFile(path, false); }),
             .properties = guarded("properties", [this, path] { OpenWindowsProperties(path); })});
}

bool App::ShowConfirm(const std::string& title, const std::string& message) {
  if (ctx_) return ctx_->ShowConfirm(title, message);
  platform::WriteHeadlessMessage(title, message, true);
  return false;
}

void App::ShowAlert(const std::string& title, const std::string& message) {
  if (ctx_) return ctx_->ShowAlert(title, message);
  platform::WriteHeadlessMessage(title, message, false);
}

void App::OpenTerminalDetected(const std::string& folder) { Start({"x-terminal-emulator"}, folder); }

void App::OpenWithExternalTool(const std::string& tool_id, const std::string& path) {
  const std::string local = localizeIfSSH(path);
  settings_store_->ReloadIfChanged();
  const auto s = settings_store_->Get();
  const auto* tool = FindById(s.externalTools, tool_id);
  if (!tool) throw common::Error(fmt::format("外部工具 {} 不存在", tool_id));
  auto [args, any] = expandArgs(Args(tool->args), {{"PATH", local}});
  if (!any) args.push_back(local);
  args.insert(args.begin(), tool->command);
  Start(std::move(args));
}

void App::OpenTerminalAt(const std::string& folder, const std::string& terminal_id) {
  settings_store_->ReloadIfChanged();
  const auto s = settings_store_->Get();
  const auto* term = FindById(s.terminals, terminal_id);
  if (!term) throw common::Error(fmt::format("终端 {} 不存在", terminal_id));
  auto [args, any] = expandArgs(Args(term->args), {{"DIR", folder}});
  (void)any;
  args.insert(args.begin(), term->command);
  Start(std::move(args), folder);
}

void App::ExecuteFile(const std::string& path, const std::string& executor_id) {
  const std::string local = localizeIfSSH(path);
  settings_store_->ReloadIfChanged();
  const auto s = settings_store_->Get();
  const auto* ex = FindById(s.fileExecutors, executor_id);
  if (!ex) throw common::Error(fmt::format("执行器 {} 不存在", executor_id));
  const fs::path file(local);
  auto [args, any] =
      expandArgs(Args(ex->args), {{"FILE", local}, {"NAME", file.filename().string()}});
  (void)any;
  args.insert(args.begin(), ex->command);
  Start(std::move(args), file.parent_path().string());
}

std::vector<settings::FileExecutor> App::GetFileExecutors(const std::string& ext) const {
  settings_store_->ReloadIfChanged();
  return settings_store_->FindExecutors(LowerAscii(ext));
}

void App::RunCommandInDir(const std::string& topic_id, const std::string& command) {
  RunShellCommandInDir(topic_store_->Get(topic_id)->workDir, command);
}

void App::RunShellCommandInDir(const std::string& folder, const std::string& command) {
  Start(consoleArgv(folder, command));
}

bool App::HasRunConfig(const std::string& topic_id) const {
  try {
    return !project::Load(topic_store_->Get(topic_id)->workDir).GetRunConfigs().empty();
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<project::RunConfig> App::GetRunConfigs(const std::string& topic_id) const {
  const auto t = topic_store_->Get(topic_id);
  try {
    return project::Load(t->workDir).GetRunConfigs();
  } catch (const std::exception&) {
    return {};
  }
}

void App::SaveRunConfigs(const std::string& topic_id, const std::vector<project::RunConfig>& list) {
  const auto t = topic_store_->Get(topic_id);
  (void)project::Update(t->workDir, [&](project::Config& c) {
    c.runConfigs = list;
    c.runConfig.reset();
  });
}

void App::RunProject(const std::string& topic_id) {
  const auto t = topic_store_->Get(topic_id);
  std::optional<project::RunConfig> rc;
  try {
    rc = project::Load(t->workDir).DefaultRunConfig();
  } catch (const std::exception&) {
    rc.reset();
  }
  if (!rc || rc->command.empty()) throw common::Error(std::string(kNoRunCommand));
  (void)execRunConfig(t->workDir, *rc);
}

void App::RunProjectByName(const std::string& topic_id, const std::string& name) {
  const auto t = topic_store_->Get(topic_id);
  project::Config config;
  try {
    config = project::Load(t->workDir);
  } catch (const std::exception&) {
    throw common::Error(std::string(kNoRunCommand));
  }
  for (const auto& rc : config.GetRunConfigs()) {
    if (rc.name == name) {
      (void)execRunConfig(t->workDir, rc);
      return;
    }
  }
  throw common::Error(fmt::format("未找到运行配置: {}", name));
}

}  // namespace pendrel::app
