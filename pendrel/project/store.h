#pragma once
// Loading and saving project.json. The file is never cached: each operation reads or
// writes the whole file. Writes are atomic; a file holding SSH credentials gets mode
// 0600, others 0644. A file that exists but does not decode is renamed aside to
// "project.json.corrupt-YYYYMMDD-HHMMSS" (and logged) before Load answers an empty record,
// so a later Save cannot destroy it. Other read errors throw; they never give an empty
// record.
//
// Serialising load-change-save cycles: every cycle on one file must hold that file's
// lock, a process-wide recursive mutex keyed by the file's canonical path. Update and
// UpdateDir do the whole cycle under it; Load, LoadDir, Save and SaveDir take it for
// their own step, so a caller may also hold LockConfigPath(...) around its own cycle.
// All functions are thread-safe. Errors are common::Error with the failing step's text.
//
//   project::Update(work_dir, [&](project::Config& c) { c.SetSessionID(tool, id); });

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "pendrel/project/config.h"

namespace pendrel::project {

inline constexpr std::string_view kConfigFileName = "project.json";

// project.json of a work directory (in its private folder), of a folder (directly in it).
std::filesystem::path ConfigFile(std::string_view work_dir);
std::filesystem::path ConfigFileInDir(std::string_view dir);

// The lock of one project.json; held by the returned object.
[[nodiscard]] std::unique_lock<std::recursive_mutex> LockConfigPath(
    const std::filesystem::path& config_file);

// Missing file: empty record. Undecodable: set aside, empty record.
[[nodiscard]] Config Load(std::string_view work_dir);
[[nodiscard]] Config LoadDir(std::string_view dir);

// Logs "[project] Save workDir=... tool=... sessionID=..." for every non-empty session
// id, creates the private folder and writes the file.
void Save(std::string_view work_dir, const Config& config);
// The same into dir/project.json, without the log lines.
void SaveDir(std::string_view dir, const Config& config);

// Load, change, Save under the file's lock; returns the saved record. When change throws,
// nothing is written and the exception passes through. change runs under the lock: it
// must not start a cycle on another project.json (two threads could then deadlock).
Config Update(std::string_view work_dir, const std::function<void(Config&)>& change);
Config UpdateDir(std::string_view dir, const std::function<void(Config&)>& change);

}  // namespace pendrel::project
