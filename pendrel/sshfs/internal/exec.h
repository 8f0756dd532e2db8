#pragma once
// Remote commands on a Link: collected output, plain streams, the pseudo-terminal shell,
// and the SFTP real-path request. Callers hold the Connection's lock; these take the
// link's own lock for each libssh call.

#include <memory>
#include <string>
#include <string_view>

#include "pendrel/sshfs/streams.h"

namespace pendrel::sshfs::internal {

class Link;
class Channel;

// A channel with an open session; failures read "<context>: cause".
std::shared_ptr<Channel> OpenSession(const std::shared_ptr<Link>& link, bool pty,
                                     std::string_view context);
// Standard output and error together. Throws CommandError ("Process exited with status
// N") when the command fails, common::Error when it cannot run.
std::string RunCollected(const std::shared_ptr<Link>& link, std::string_view command);
// "创建 SSH session 失败: %w", "SSH 命令启动失败 (%s): %w".
ExecStreams StartStreamed(const std::shared_ptr<Link>& link, std::string_view command);
ExecStreams MakeStreams(const std::shared_ptr<Channel>& channel);
// The server's real path of path (SFTP realpath).
std::string RealPath(Link& link, std::string_view path);

}  // namespace pendrel::sshfs::internal
