#include "pendrel/platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pendrel::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

TEST(SignalNameTest, NamesKnownSignalsAndNumbersTheRest) {
  const std::pair<int, const char*> cases[] = {
      {SIGINT, "interrupt"},
      {SIGTERM, "terminated"},
      {SIGSEGV, "segmentation violation"},
      {SIGABRT, "aborted"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGILL, "illegal instruction"},
      {SIGHUP, "hangup"},
      {SIGKILL, "killed"},
      {SIGQUIT, "quit"},
      {SIGUSR1, "signal 10"},
  };
  for (const auto& [signo, name] : cases) EXPECT_EQ(SignalName(signo), name);
}

TEST(TerminationSignalsTest, EverySubscriberGetsEverySignalAndHandlersAreRestored) {
  struct sigaction ignore {};
  struct sigaction before {};
  struct sigaction after {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &before);
  {
    TerminationSignals signals;
    auto first = signals.Subscribe();
    auto second = signals.Subscribe();
    signals.Subscribe();  // dropped at once: delivery must skip it

    ::raise(SIGINT);
    EXPECT_EQ(first->WaitFor(5s), SIGINT);
    EXPECT_EQ(second->WaitFor(5s), SIGINT);
    ::kill(::getpid(), SIGTERM);
    EXPECT_EQ(first->WaitFor(5s), SIGTERM);
    EXPECT_EQ(second->WaitFor(5s), SIGTERM);
    EXPECT_EQ(first->WaitFor(20ms), 0);  // each signal once
  }
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ::sigaction(SIGINT, &before, nullptr);
}

TEST(StackTraceTest, ListsFramesAndThreads) {
  const std::string trace = CurrentStackTrace();
  EXPECT_THAT(trace, MatchesRegex("(#[0-9]+ 0x[0-9a-f]+[^\n]*\n){3,}"));
  EXPECT_THAT(trace, HasSubstr("libc.so"));

  std::promise<pid_t> started;
  std::promise<void> finish;
  std::thread worker([&] {
    ::pthread_setname_np(::pthread_self(), "pendrel-probe");
    started.set_value(::gettid());
    finish.get_future().wait();
  });
  const pid_t tid = started.get_future().get();
  const std::string threads = ThreadList();
  finish.set_value();
  worker.join();
  EXPECT_THAT(threads, HasSubstr("thread " + std::to_string(::getpid()) + " ["));
  // The worker may not have gone to sleep yet: running or sleeping.
  EXPECT_THAT(threads,
              ContainsRegex("thread " + std::to_string(tid) + " \\[pendrel-probe\\] [RS]\n"));
}

// --- Fatal signals: each case runs in a death-test child. ---

std::atomic<int> g_recorder_calls{0};
bool g_recorder_aborts = false;  // set in the child before the fault
volatile uintptr_t g_unmapped_address = 16;
volatile bool g_keep_recursing = true;

void AppendNumber(char*& out, int value) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
}

// Writes "recorded signal N call K" with async-signal-safe calls only.
void Recorder(int signo) {
  const int call = ++g_recorder_calls;
  char line[64];
  char* out = line;
  for (const char* p = "recorded signal "; *p; ++p) *out++ = *p;
  AppendNumber(out, signo);
  for (const char* p = " call "; *p; ++p) *out++ = *p;
  AppendNumber(out, call);
  *out++ = '\n';
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line, out - line);
  if (g_recorder_aborts) std::abort();
}

int Recurse(int depth) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  if (!g_keep_recursing) return pad[0];
  return Recurse(depth + 1) + pad[0];
}

struct FatalCase {
  const char* name;
  void (*trigger)();
  bool recorder_aborts;
  int recorded;   // signal the recorder sees
  int killed_by;  // signal that ends the process
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class FatalSignalTest : public ::testing::TestWithParam<FatalCase> {};

void RunFatalCase(const FatalCase& c) {
  const rlimit no_core{0, 0};  // a crash on purpose leaves no core file
  ::setrlimit(RLIMIT_CORE, &no_core);
  g_recorder_aborts = c.recorder_aborts;
  InstallFatalSignalRecorder(&Recorder);
  c.trigger();
}

TEST_P(FatalSignalTest, RecordsOnceThenDiesOfTheSignal) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const FatalCase& c = GetParam();
  const std::string marker = "recorded signal " + std::to_string(c.recorded) + " call 1\n";
  EXPECT_EXIT(RunFatalCase(c), ::testing::KilledBySignal(c.killed_by),
              (AllOf(HasSubstr(marker), Not(HasSubstr("call 2")))));
}

INSTANTIATE_TEST_SUITE_P(
    AllFatal, FatalSignalTest,
    ::testing::Values(
        FatalCase{"BadAddress", [] { *reinterpret_cast<volatile int*>(g_unmapped_address) = 1; },
                  false, SIGSEGV, SIGSEGV},
        FatalCase{"StackOverflow", [] { Recurse(0); }, false, SIGSEGV, SIGSEGV},
        FatalCase{"Abort", [] { std::abort(); }, false, SIGABRT, SIGABRT},
        FatalCase{"RecorderFaults", [] { ::raise(SIGSEGV); }, true, SIGSEGV, SIGABRT}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pendrel::platform
