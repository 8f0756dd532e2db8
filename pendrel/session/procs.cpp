// Process helpers over /proc and the file system.
#include "pendrel/session/procs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "pendrel/platform/process.h"

namespace pendrel::session {
namespace {

constexpr std::string_view kNodeName = "node";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Lexically clean, without a trailing separator (except for the root itself).
std::filesystem::path Clean(const std::string& path) {
  std::string text = std::filesystem::path(path).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::filesystem::path Resolve(const std::filesystem::path& cleaned) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(cleaned, ec);
  return ec ? cleaned : resolved;
}

// The executable's file name. The process name in /proc (comm) is not enough: node
// programs rename themselves through process.title.
std::string ExeName(const platform::ProcessInfo& p) {
  std::error_code ec;
  std::string name =
      std::filesystem::read_symlink("/proc/" + std::to_string(p.pid) + "/exe", ec)
          .filename()
          .string();
  if (ec) return p.name;
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

}  // namespace

std::vector<int> findNodeDescendants(int root) {
  std::vector<int> out;
  const std::vector<platform::ProcessInfo> procs = platform::ListOwnProcesses();
  for (const platform::ProcessInfo& p : platform::Descendants(procs, root)) {
    if (Lower(ExeName(p)) == kNodeName) out.push_back(p.pid);
  }
  return out;
}

// The state letter follows the last ')' of /proc/<pid>/stat (the name may hold one).
bool isProcessAlive(int pid) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

bool pathsEqual(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return a == b;
  const std::filesystem::path ra = Resolve(Clean(a));
  const std::filesystem::path rb = Resolve(Clean(b));
  if (ra.string() == rb.string()) return true;
  std::error_code ec;
  return std::filesystem::equivalent(ra, rb, ec) && !ec;
}

}  // namespace pendrel::session
