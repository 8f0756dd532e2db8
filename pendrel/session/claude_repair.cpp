#include "pendrel/session/claude_repair.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/fileio.h"
#include "common/json.h"
#include "pendrel/platform/identity.h"
#include "pendrel/session/procs.h"

namespace pendrel::session {
namespace {

namespace fs = std::filesystem;

constexpr double kBytesPerMB = 1048576.0;
// Live-session markers are small; a bigger file is not one.
constexpr std::uintmax_t kMarkerMaxBytes = 64 * 1024;

// One parsed value. Scalars keep their encoded text, so numbers are written back exactly
// as they were read (integers beyond 64 bits and long fractions included); strings keep
// their decoded text and are escaped again when written.
struct Member;
struct Node {
  enum class Kind : std::uint8_t { kScalar, kString, kObject, kArray };
  Kind kind = Kind::kScalar;
  std::string text;
  std::vector<Member> members;  // kObject: sorted by key, one member per key
  std::vector<Node> items;      // kArray
};
struct Member {
  std::string key;
  Node value;
};

const Node* FindMember(const Node& object, std::string_view key) {
  auto it = std::lower_bound(object.members.begin(), object.members.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  return it != object.members.end() && it->key == key ? &it->value : nullptr;
}

// Builds a Node from nlohmann's SAX events. Nodes are appended to their parent only when
// they start, and a parent gets no other child while one is open, so the pointers on the
// stack stay valid.
class TreeBuilder {
 public:
  using json = nlohmann::json;
  explicit TreeBuilder(Node& root) : root_(root) {}

  bool null() { return Scalar("null"); }
  bool boolean(bool v) { return Scalar(v ? "true" : "false"); }
  bool number_integer(json::number_integer_t v) { return Scalar(std::to_string(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return Scalar(std::to_string(v)); }
  bool number_float(json::number_float_t, const std::string& raw) { return Scalar(raw); }
  bool string(std::string& v) {
    Node& n = Add(Node::Kind::kString);
    n.text = std::move(v);
    return true;
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(Node::Kind::kObject); }
  bool key(std::string& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() {
    Normalise(*stack_.back());
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return Open(Node::Kind::kArray); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  Node& Add(Node::Kind kind) {
    if (stack_.empty()) {
      root_.kind = kind;
      return root_;
    }
    Node& parent = *stack_.back();
    if (parent.kind == Node::Kind::kArray) {
      parent.items.emplace_back().kind = kind;
      return parent.items.back();
    }
    parent.members.push_back(Member{std::move(pending_key_), Node{}});
    parent.members.back().value.kind = kind;
    return parent.members.back().value;
  }
  bool Scalar(std::string text) {
    Add(Node::Kind::kScalar).text = std::move(text);
    return true;
  }
  bool Open(Node::Kind kind) {
    // The cleaning and the writing recurse once per level.
    if (stack_.size() >= static_cast<std::size_t>(common::kMaxJsonDepth)) return false;
    Node& n = Add(kind);
    stack_.push_back(&n);
    return true;
  }
  // Members in ascending key order; of repeated keys the last one counts, as in a parse.
  static void Normalise(Node& object) {
    auto& m = object.members;
    std::stable_sort(m.begin(), m.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    std::vector<Member> out;
    out.reserve(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (i + 1 < m.size() && m[i + 1].key == m[i].key) continue;
      out.push_back(std::move(m[i]));
    }
    m = std::move(out);
  }

  Node& root_;
  std::vector<Node*> stack_;
  std::string pending_key_;
};

bool HasType(const Node& n, std::string_view type) {
  if (n.kind != Node::Kind::kObject) return false;
  const Node* t = FindMember(n, "type");
  return t != nullptr && t->kind == Node::Kind::kString && t->text == type;
}

std::uint64_t ImageBytes(const Node& image) {
  const Node* source = FindMember(image, "source");
  if (source == nullptr || source->kind != Node::Kind::kObject) return 0;
  const Node* data = FindMember(*source, "data");
  return data != nullptr && data->kind == Node::Kind::kString ? data->text.size() : 0;
}

void Clean(Node& n, RepairKind kind, RepairStats& stats) {
  if (n.kind == Node::Kind::kObject) {
    for (Member& m : n.members) Clean(m.value, kind, stats);
    return;
  }
  if (n.kind != Node::Kind::kArray) return;
  const std::string_view drop = kind == RepairKind::kThinking ? "thinking" : "image";
  std::vector<Node> kept;
  kept.reserve(n.items.size());
  for (Node& item : n.items) {
    if (HasType(item, drop)) {
      ++stats.removed;
      if (kind == RepairKind::kImages) stats.image_bytes += ImageBytes(item);
      continue;
    }
    Clean(item, kind, stats);
    kept.push_back(std::move(item));
  }
  n.items = std::move(kept);
}

void WriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void Write(std::string& out, const Node& n) {
  switch (n.kind) {
    case Node::Kind::kScalar: out += n.text; return;
    case Node::Kind::kString: WriteString(out, n.text); return;
    case Node::Kind::kArray:
      out.push_back('[');
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        Write(out, n.items[i]);
      }
      out.push_back(']');
      return;
    case Node::Kind::kObject:
      out.push_back('{');
      for (std::size_t i = 0; i < n.members.size(); ++i) {
        if (i > 0) out.push_back(',');
        WriteString(out, n.members[i].key);
        out.push_back(':');
        Write(out, n.members[i].value);
      }
      out.push_back('}');
      return;
  }
}

// Appends the cleaned piece; false (nothing appended) when it is not exactly one value.
bool CleanPiece(std::string_view piece, RepairKind kind, RepairStats& stats, std::string& out) {
  Node root;
  TreeBuilder builder(root);
  if (!nlohmann::json::sax_parse(piece, &builder, nlohmann::json::input_format_t::json, true)) {
    return false;
  }
  Clean(root, kind, stats);
  Write(out, root);
  return true;
}

// The first file named `name` below root, folders in lexical order; links are not followed
// into, so a loop of links cannot hold the walk.
std::optional<fs::path> FindFile(const fs::path& root, const std::string& name) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const fs::directory_entry& e : entries) {
    const bool is_dir = e.is_directory(ec) && !e.is_symlink(ec);
    if (is_dir) {
      if (auto found = FindFile(e.path(), name)) return found;
    } else if (!e.is_directory(ec) && e.path().filename() == name) {
      return e.path();
    }
  }
  return std::nullopt;
}

// The process a live-session marker names for id, or 0.
int MarkerPid(const fs::path& marker_file, const std::string& id) {
  try {
    const common::Json marker = common::ParseJson(common::ReadFile(marker_file));
    const auto sid = marker.find("sessionId");
    if (sid == marker.end() || !sid->is_string() || sid->get<std::string>() != id) return 0;
    if (auto f = marker.find("pid"); f != marker.end() && f->is_number_integer()) {
      return f->get<int>();
    }
    return std::atoi(marker_file.stem().c_str());
  } catch (const std::exception&) {
    return 0;
  }
}

// A Claude Code process that still runs the session would append to the file meanwhile,
// or write its old content back over the repair.
void RefuseLiveSession(const fs::path& home, const std::string& id) {
  std::error_code ec;
  for (fs::directory_iterator it(home / ".claude" / "sessions", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code fec;
    if (it->path().extension() != ".json" || !it->is_regular_file(fec)) continue;
    if (it->file_size(fec) > kMarkerMaxBytes || fec) continue;
    const int pid = MarkerPid(it->path(), id);
    if (pid > 0 && isProcessAlive(pid)) {
      throw common::Error(
          fmt::format("会话 {} 仍在运行（进程 {}），请先退出该会话再修复", id, pid));
    }
  }
}

struct FileStamp {
  off_t size = 0;
  timespec mtime{};
  mode_t mode = 0644;
  bool operator==(const FileStamp& o) const {
    return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileStamp Stamp(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) throw common::Error::FromErrno(p.string(), errno);
  return {st.st_size, st.st_mtim, static_cast<mode_t>(st.st_mode & 07777)};
}

std::string Message(RepairKind kind, const RepairStats& stats) {
  if (kind == RepairKind::kThinking) {
    return fmt::format("已处理 {} 条记录中的 thinking block，备份保存为 .bak", stats.removed);
  }
  return fmt::format("已清除 {} 个内联图片，节省约 {:.1f} MB，备份保存为 .img-bak", stats.removed,
                     static_cast<double>(stats.image_bytes) / kBytesPerMB);
}

fs::path ProjectsRoot(const fs::path& home) {
  fs::path root = home / ".claude" / "projects";
  std::error_code ec;
  (void)fs::status(root, ec);
  if (!ec) return root;
  const char* env_home = std::getenv("HOME");
  return fs::path(env_home != nullptr ? env_home : "") / ".claude" / "projects";
}

}  // namespace

std::string CleanSessionContent(std::string_view content, RepairKind kind, RepairStats& stats) {
  std::string out;
  out.reserve(content.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t end = content.find('\n', start);
    const std::string_view piece =
        content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty() && !CleanPiece(piece, kind, stats, out)) out += piece;
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

std::string RepairClaudeSession(RepairKind kind, std::string_view session_id, const fs::path& home) {
  const auto first = session_id.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) throw common::Error("会话 ID 不能为空");
  const auto last = session_id.find_last_not_of(" \t\r\n\v\f");
  const std::string id(session_id.substr(first, last - first + 1));

  const fs::path root = ProjectsRoot(home);
  const std::optional<fs::path> file = FindFile(root, id + ".jsonl");
  if (!file) {
    throw common::Error(fmt::format("未找到会话文件 {}.jsonl（已搜索 {}）", id, root.string()));
  }
  RefuseLiveSession(home, id);

  std::string content;
  FileStamp before;
  try {
    before = Stamp(*file);
    content = common::ReadFile(*file);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("读取文件失败", e);
  }
  if (before != Stamp(*file)) throw common::Error("读取文件失败: 文件在读取时被改动");

  RepairStats stats;
  const std::string cleaned = CleanSessionContent(content, kind, stats);
  fs::path backup = *file;
  backup += kind == RepairKind::kThinking ? ".bak" : ".img-bak";
  try {
    common::WriteFileAtomic(backup, content, before.mode);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("备份失败", e);
  }
  // Whatever was appended meanwhile would be lost by the rewrite.
  if (!(Stamp(*file) == before)) {
    throw common::Error("写入失败: 会话文件在修复期间被改动，已放弃（原文件未改动）");
  }
  try {
    common::WriteFileAtomic(*file, cleaned, before.mode);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("写入失败", e);
  }
  return Message(kind, stats);
}

fs::path RepairHome() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return home;
  return platform::AccountHome(::getuid());
}

}  // namespace pendrel::session
