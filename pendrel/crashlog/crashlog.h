#pragma once
// Lifecycle evidence of the desktop program: the log directory, the append-only run.log
// (START, EXIT_NORMAL, EXIT_PANIC, EXIT_SIGNAL), a crash report per recorded panic, and
// the rotation of app.log into gzip archives. Nothing here reports a failure: a record
// that cannot be written is lost.
//
// Init runs once on the main thread before any other thread exists; afterwards every
// function may be called from any thread (each record is one append of one whole line).

#include <filesystem>
#include <string>
#include <string_view>

namespace pendrel::crashlog {

// Fixes the log directory ("<base or private temp>/Pendrel/logs"), creates it and
// appends START.
void Init();
void RecordNormalExit();
// EXIT_SIGNAL with "signal=" and the signal's name ("interrupt", "terminated").
void RecordSignalExit(int signo);
// EXIT_PANIC with "panic=" and the value, a crash report, and a notice on standard error.
void RecordPanic(std::string_view value);
// Archives a non-empty app.log as app-YYYYMMDD-HHMMSS.log.gz, empties it and keeps the
// newest 15 archives.
void RotateAppLog();
// The log directory; empty before Init.
std::filesystem::path LogDir();

// Exposed for tests: the run.log line for a record at the current local time.
std::string FormatRunLogRecord(std::string_view kind, std::string_view detail);
// Keeps the newest `keep` app-*.log.gz archives in dir (by modification time).
void PruneOldArchives(const std::filesystem::path& dir, std::size_t keep);

}  // namespace pendrel::crashlog
