#pragma once
// The dedicated SSH connection of one remote start (an agent or a terminal tool): never
// taken from the explorer's pool, so closing it ends exactly that start's remote side.

#include <memory>
#include <string>
#include <string_view>

#include "pendrel/sshfs/connection.h"
#include "pendrel/sshfs/paths.h"

namespace pendrel::app {

struct RemoteConn {
  sshfs::RemotePath remote;
  std::shared_ptr<sshfs::Connection> conn;  // not connected yet
};

// Parses work_dir ("解析 SSH 路径失败: %w") and makes a new connection carrying the
// password saved in the work directory's own project configuration, when one is saved.
// A saved password that no longer decrypts fails the start before anything connects
// ("SSH 认证失败：保存的密码无法解密（硬件指纹变化），请重新输入密码"); no saved password,
// or an unreadable configuration, leaves the connection to the account's keys.
[[nodiscard]] RemoteConn OpenDedicatedConnection(std::string_view work_dir,
                                                 sshfs::ConnectLimits limits = {});

struct RemoteWorkDir {
  sshfs::RemoteOS os;
  std::string dir;  // resolved ("~" expanded) and present on the host
};

// Connects and detects the host's system ("SSH 远端 OS 探测失败: %w", logged as
// "[app] ssh remote OS: …"), resolves the work directory's path ("SSH 远端工作目录解析失败
// (%s): %w") and creates it ("SSH 远端工作目录创建失败: %w"). The caller closes the
// connection on failure.
[[nodiscard]] RemoteWorkDir PrepareRemoteWorkDir(const RemoteConn& rc);

}  // namespace pendrel::app
