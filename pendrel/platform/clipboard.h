#pragma once
// The desktop clipboard through GTK: the files another program copied, the image it holds
// (as PNG), and copied files of our own. The requests are asynchronous X selections; the
// blocking forms wait at most kClipboardWait for the owning program, so an owner that never
// answers gives "nothing" in time instead of a stuck page call.
//
// Threads: the Request* and Own* functions run on the GTK thread only; the Read* ones are
// called from any other thread while the GTK main loop runs (never from the GTK thread).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pendrel::platform {

inline constexpr std::chrono::milliseconds kClipboardWait{3000};

using FilesDone = std::function<void(std::optional<std::vector<std::string>>)>;
using ImageDone = std::function<void(std::optional<std::string>)>;

// "x-special/gnome-copied-files", else "text/uri-list"; only file:// URIs of this host
// count. Nothing when there are none.
void RequestClipboardFiles(FilesDone done);
// "image/png" with the PNG signature, else "image/bmp" (a DIB after its 14-byte file
// header), else any image GTK decodes, as PNG.
void RequestClipboardImage(ImageDone done);
// Takes the clipboard with "x-special/gnome-copied-files" (copy), "text/uri-list" and
// "text/plain" for these absolute paths and lets a clipboard manager keep them at exit.
// Throws common::Error for a path that is no absolute file name.
void OwnClipboardFiles(const std::vector<std::string>& paths);
// Hands our clipboard to a clipboard manager, if one runs; at exit.
void StoreClipboard();

std::optional<std::vector<std::string>> ReadClipboardFiles();
std::optional<std::string> ReadClipboardImage();
void WriteClipboardFiles(const std::vector<std::string>& paths);

// The file paths of a "x-special/gnome-copied-files" or "text/uri-list" text: local
// file:// URIs only (host empty, "localhost" or this host's name).
std::vector<std::string> PathsOfURIList(const std::string& text, bool gnome_copied);

}  // namespace pendrel::platform
