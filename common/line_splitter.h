#pragma once
// Splits a byte stream into lines at line feeds, with a longest line. Bytes are fed as
// they arrive and each is looked at once, so a long line costs linear time. A line that
// grows past the limit is dropped at that moment: what was kept of it is released, and
// its remaining bytes up to the next line feed are skipped without being kept.
//
//   common::LineSplitter lines(kMaxLineBytes);
//   while (std::size_t n = Read(buf)) {
//     lines.Feed({buf, n}, [&](std::string_view line) { Handle(line); },
//                [&] { Log("line longer than {} bytes dropped", kMaxLineBytes); });
//   }
//   if (auto last = lines.Finish()) Handle(*last);
//
// One thread at a time. The callbacks must not feed the same splitter.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

class LineSplitter {
 public:
  // A line without its line feed; valid only during the call.
  using LineFn = std::function<void(std::string_view line)>;
  // Called once for each line that passed the limit.
  using DropFn = std::function<void()>;

  explicit LineSplitter(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}
  LineSplitter(const LineSplitter&) = delete;
  LineSplitter& operator=(const LineSplitter&) = delete;

  void Feed(std::string_view data, const LineFn& on_line, const DropFn& on_drop);
  // The last line when the stream ended without its line feed (and it was not dropped);
  // afterwards the splitter holds nothing.
  std::optional<std::string> Finish();
  // Bytes of storage held for an unfinished line.
  std::size_t HeldBytes() const { return partial_.capacity(); }
  // Bytes searched for a line feed so far: each fed byte once, however lines are cut.
  std::size_t ScannedBytes() const { return scanned_bytes_; }

 private:
  void Append(std::string_view piece);
  void Release();

  std::size_t max_line_bytes_;
  std::vector<char> partial_;  // the unfinished line; never above max_line_bytes_
  bool skipping_ = false;      // inside a dropped line, until its line feed
  std::size_t scanned_bytes_ = 0;
};

}  // namespace common
