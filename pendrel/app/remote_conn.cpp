#include "pendrel/app/remote_conn.h"

#include <fmt/format.h>

#include "common/error.h"
#include "common/log.h"
#include "pendrel/project/config.h"
#include "pendrel/project/store.h"
#include "pendrel/sshfs/launch.h"

namespace pendrel::app {

RemoteConn OpenDedicatedConnection(std::string_view work_dir, sshfs::ConnectLimits limits) {
  RemoteConn out;
  try {
    out.remote = sshfs::ParseRemotePath(work_dir);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("解析 SSH 路径失败", e);
  }
  out.conn = sshfs::Connection::NewConnection(out.remote, limits);
  const std::string key =
      project::SSHCredKey(out.remote.Username, out.remote.Host, out.remote.Port);
  try {
    std::string password = project::Load(work_dir).GetSSHCred(key);
    if (!password.empty()) out.conn->SetPassword(std::move(password));
  } catch (const project::SSHCredDecryptError&) {
    out.conn->Close();
    common::Log("app", "SSH 凭据解密失败 hostKey={}（换硬件/账号？需重新输入密码）", key);
    throw common::Error("SSH 认证失败：保存的密码无法解密（硬件指纹变化），请重新输入密码");
  } catch (const std::exception&) {
    // Nothing saved, or no readable configuration: keys and agents only.
  }
  return out;
}

RemoteWorkDir PrepareRemoteWorkDir(const RemoteConn& rc) {
  RemoteWorkDir out{};
  try {
    out.os = rc.conn->DetectOS();
  } catch (const std::exception& e) {
    throw common::Error::Wrap("SSH 远端 OS 探测失败", e);
  }
  common::Log("app", "ssh remote OS: {} (host={}, workdir={})", sshfs::RemoteOSName(out.os),
              rc.remote.Host, rc.remote.Path);
  try {
    out.dir = rc.conn->ResolveRemotePath(rc.remote.Path);
  } catch (const std::exception& e) {
    throw common::Error::Wrap(fmt::format("SSH 远端工作目录解析失败 ({})", rc.remote.Path), e);
  }
  try {
    rc.conn->EnsureRemoteDir(out.os, out.dir);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("SSH 远端工作目录创建失败", e);
  }
  return out;
}

}  // namespace pendrel::app
