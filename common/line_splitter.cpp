#include "common/line_splitter.h"

#include <algorithm>

namespace common {
namespace {

// Storage kept for the next line after a line ends; larger storage is given back, so a
// single long line does not stay held.
constexpr std::size_t kKeptStorageBytes = 256 * 1024;

}  // namespace

void LineSplitter::Feed(std::string_view data, const LineFn& on_line, const DropFn& on_drop) {
  while (!data.empty()) {
    const std::size_t nl = data.find('\n');
    scanned_bytes_ += nl == std::string_view::npos ? data.size() : nl + 1;
    if (skipping_) {
      if (nl == std::string_view::npos) return;
      skipping_ = false;
      data.remove_prefix(nl + 1);
      continue;
    }
    const std::string_view piece = data.substr(0, nl);
    if (partial_.size() + piece.size() > max_line_bytes_) {
      Release();
      skipping_ = true;
      on_drop();
      continue;
    }
    if (nl == std::string_view::npos) {
      Append(piece);
      return;
    }
    if (partial_.empty()) {
      on_line(piece);
    } else {
      Append(piece);
      on_line(std::string_view(partial_.data(), partial_.size()));
      if (partial_.capacity() > kKeptStorageBytes) {
        Release();
      } else {
        partial_.clear();
      }
    }
    data.remove_prefix(nl + 1);
  }
}

std::optional<std::string> LineSplitter::Finish() {
  std::optional<std::string> last;
  if (!skipping_ && !partial_.empty()) last.emplace(partial_.data(), partial_.size());
  Release();
  skipping_ = false;
  return last;
}

void LineSplitter::Append(std::string_view piece) {
  const std::size_t need = partial_.size() + piece.size();
  if (need > partial_.capacity()) {
    // Doubling as usual, but never past the limit: a line at the limit holds no more
    // than the limit.
    partial_.reserve(std::min(max_line_bytes_, std::max(need, 2 * partial_.capacity())));
  }
  partial_.insert(partial_.end(), piece.begin(), piece.end());
}

void LineSplitter::Release() { std::vector<char>().swap(partial_); }

}  // namespace common
