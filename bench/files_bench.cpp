// The file panel's three heavy paths against the plain system calls, in the same run:
// List of a 100,000-file folder against readdir + fstatat; ListRecent of a 100,000-file
// tree against nftw collecting the same entries; 100,000 changes in 100 watched folders
// through a Watcher (until every folder has been reported) against a raw inotify loop
// that reads the same events. Prints min/median/max of three runs and the ratio of the
// medians (ours / baseline).
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "pendrel/fsexplorer/explorer.h"
#include "pendrel/fswatch/watcher.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 100000;
constexpr int kFolders = 100;
constexpr int kRuns = 3;

double Millis(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Print(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-34s min %9.1f ms  median %9.1f ms  max %9.1f ms\n", what, ms.front(), ms[1],
              ms.back());
}

void Compare(const char* ours_name, const std::function<void()>& ours, const char* base_name,
             const std::function<void()>& base) {
  std::vector<double> a, b;
  for (int i = 0; i < kRuns; ++i) {
    a.push_back(Millis(ours));
    b.push_back(Millis(base));
  }
  Print(ours_name, a);
  Print(base_name, b);
  std::printf("%-34s %.2f\n\n", "ratio (ours / baseline)", Median(a) / Median(b));
}

void MakeFiles(const fs::path& dir, int count) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const std::string p = (dir / ("file-" + std::to_string(i) + ".txt")).string();
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

std::size_t g_nftw_count = 0;
int CountFile(const char*, const struct stat*, int type, struct FTW*) {
  if (type == FTW_F || type == FTW_SL) ++g_nftw_count;
  return 0;
}

void BenchList(const fs::path& flat) {
  pendrel::fsexplorer::Explorer explorer;
  std::size_t got = 0;
  Compare(
      "Explorer::List", [&] { got = explorer.List(flat.string()).size(); }, "readdir + fstatat",
      [&] {
        DIR* d = ::opendir(flat.c_str());
        std::size_t n = 0;
        struct stat st {};
        while (const dirent* e = ::readdir(d)) {
          if (e->d_name[0] == '.') continue;
          n += ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0;
        }
        ::closedir(d);
        got = n;
      });
}

void BenchRecent(const fs::path& tree) {
  pendrel::fsexplorer::Explorer explorer;
  Compare(
      "Explorer::ListRecent (offset 0)", [&] { (void)explorer.ListRecent(tree.string(), 0, 50); },
      "nftw", [&] {
        g_nftw_count = 0;
        ::nftw(tree.c_str(), &CountFile, 64, FTW_PHYS);
      });
}

// Writes one byte into a file of each folder in turn, kFiles times.
void Churn(const std::vector<std::string>& files) {
  for (int i = 0; i < kFiles; ++i) {
    const int fd = ::open(files[static_cast<std::size_t>(i % kFolders)].c_str(), O_WRONLY | O_APPEND);
    (void)!::write(fd, "x", 1);
    ::close(fd);
  }
}

void BenchWatch(const fs::path& root) {
  std::vector<std::string> folders, files;
  for (int i = 0; i < kFolders; ++i) {
    const fs::path f = root / ("d" + std::to_string(i));
    fs::create_directories(f);
    folders.push_back(f.string());
    files.push_back((f / "f").string());
    const int fd = ::open(files.back().c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) ::close(fd);
  }
  Compare(
      "Watcher (100 folders)",
      [&] {
        std::mutex mu;
        std::set<std::string> seen;
        std::atomic<bool> all{false};
        auto w = pendrel::fswatch::Watcher::New(root.string(), [&](const std::string& folder) {
          std::lock_guard lock(mu);
          seen.insert(folder);
          if (seen.size() >= static_cast<std::size_t>(kFolders)) all = true;
        });
        for (const auto& f : folders) w->AddDir(f);
        Churn(files);
        while (!all) ::poll(nullptr, 0, 5);  // the last folder is reported 300 ms after its last change
        w->Close();
      },
      "raw inotify loop", [&] {
        const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (const auto& f : folders) {
          ::inotify_add_watch(in, f.c_str(), IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM |
                                                 IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE);
        }
        std::atomic<bool> stop{false};
        std::size_t events = 0;
        std::thread reader([&] {
          std::vector<char> buf(64 * 1024);
          pollfd p{in, POLLIN, 0};
          while (!stop) {
            if (::poll(&p, 1, 50) <= 0) continue;
            for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) {
              for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                ++events;
              }
            }
          }
        });
        Churn(files);
        // The baseline has no quiet period to wait for; the same 300 ms stands in for it.
        ::poll(nullptr, 0, static_cast<int>(pendrel::fswatch::kDebounce.count()));
        stop = true;
        reader.join();
        ::close(in);
      });
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char tmpl[] = "/tmp/pendrel-files-bench-XXXXXX";
  const fs::path base = ::mkdtemp(tmpl);
  MakeFiles(base / "flat", kFiles);
  for (int i = 0; i < kFolders; ++i) MakeFiles(base / "tree" / ("d" + std::to_string(i)), kFiles / kFolders);
  BenchList(base / "flat");
  BenchRecent(base / "tree");
  BenchWatch(base / "watch");
  fs::remove_all(base);
}
