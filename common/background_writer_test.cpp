#include "common/background_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace common {
namespace {

namespace fs = std::filesystem;

UniqueFd OpenNew(const fs::path& path) {
  return UniqueFd(OpenNoIntr(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
}

// Lines of several threads, flushed, synced or left waiting, all reach the file whole and
// each thread's in its own order; Sync returns only once they are there.
TEST(BackgroundWriterTest, LinesOfManyThreadsArriveWholeAndInOrder) {
  pendrel::test::PrivateHome home;
  const fs::path path = home.Tmp() / "out.log";
  constexpr int kThreads = 4, kLines = 20000;
  BackgroundWriter out(OpenNew(path), 64 * 1024);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&out, t] {
      for (int n = 0; n < kLines; ++n) {
        out.Append(fmt::format("t{} {} {}\n", t, n, std::string(n % 97, 'x')));
        if (n % 1000 == 0) out.Flush();
        if (n % 7919 == 0) out.Sync();
      }
    });
  }
  for (auto& p : producers) p.join();
  out.Sync();
  const std::string text = pendrel::test::ReadText(path);
  std::vector<int> next(kThreads, 0);
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "t%d %d", &t, &n), 2) << text.substr(at, 40);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    ASSERT_EQ(n, next[t]) << "thread " << t;
    ASSERT_EQ(text.substr(at, nl - at), fmt::format("t{} {} {}", t, n, std::string(n % 97, 'x')));
    ++next[t];
  }
  EXPECT_EQ(at, text.size());
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

TEST(BackgroundWriterTest, WhatWaitsIsWrittenWhenTheWriterEnds) {
  pendrel::test::PrivateHome home;
  const fs::path path = home.Tmp() / "out.log";
  {
    BackgroundWriter out(OpenNew(path));
    out.Append("one\n");
    out.Append("two\n");
  }
  EXPECT_EQ(pendrel::test::ReadText(path), "one\ntwo\n");
}

// A reader slower than the producer holds the producer back: never more than the bytes
// the pipe holds, one buffer being written and the waiting limit are ahead of the reader.
TEST(BackgroundWriterTest, AProducerFasterThanTheFileWaitsWithinTheLimit) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  const std::size_t pipe_bytes = static_cast<std::size_t>(::fcntl(fds[1], F_GETPIPE_SZ));
  constexpr std::size_t kLimit = 32 * 1024, kPiece = 1000, kTotal = 4'000'000;
  auto out = std::make_unique<BackgroundWriter>(UniqueFd(fds[1]), kLimit);
  std::atomic<std::size_t> appended{0};
  std::thread producer([&] {
    std::string piece(kPiece, 'a');
    for (std::size_t sent = 0; sent < kTotal; sent += kPiece) {
      piece[0] = static_cast<char>('a' + (sent / kPiece) % 26);
      out->Append(piece);
      appended = sent + kPiece;
    }
    out->Flush();
  });
  std::string got;
  char buf[512];
  std::size_t most_ahead = 0;
  while (got.size() < kTotal) {
    const ssize_t n = ::read(read_end.Get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
    most_ahead = std::max(most_ahead, appended.load() - std::min(appended.load(), got.size()));
  }
  producer.join();
  out.reset();
  EXPECT_LE(most_ahead, pipe_bytes + 2 * (kLimit + kPiece));
  ASSERT_EQ(got.size(), kTotal);
  for (std::size_t at = 0; at < kTotal; at += kPiece) {
    ASSERT_EQ(got[at], static_cast<char>('a' + (at / kPiece) % 26)) << at;
  }
}

// A full disk drops the bytes and reports why, and no producer is held up by it.
TEST(BackgroundWriterTest, AFailedWriteDropsTheRestAndNeverBlocks) {
  BackgroundWriter out(UniqueFd(OpenNoIntr("/dev/full", O_WRONLY)), 16);
  out.Append("first line\n");
  out.Sync();
  EXPECT_EQ(out.Error(), ENOSPC);
  for (int i = 0; i < 1000; ++i) out.Append("another line, longer than the limit\n");
  out.Sync();
  EXPECT_EQ(out.Error(), ENOSPC);
}

}  // namespace
}  // namespace common
