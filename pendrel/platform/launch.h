#pragma once
// Starting the desktop's own programs for a file or folder: the default handler
// (xdg-open), the file manager (org.freedesktop.FileManager1 over the session bus), the
// default text editor (GIO's default application for text/plain), and any program by
// argv. Every start is argv only (no shell reads a path), in a process group of its own,
// not waited for: a background thread reaps it. Any thread may call.
//
//   platform::StartDetached({.argv = {"code", "/home/me/proj"}});
//   platform::ShowInFileManager("/home/me/proj/a.txt", false);   // folder, file selected

#include <string>
#include <vector>

namespace pendrel::platform {

struct DetachedStart {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no "/"
  std::string cwd;                // empty: this process's folder
  // Its own session with standard input, output and error on /dev/null: nothing of it
  // reaches our terminal or log.
  bool silent = false;
};

// Starts the program and returns once it runs; throws common::Error (CommandNotFound for a
// missing program) when it cannot be started. Its exit is never looked at.
void StartDetached(const DetachedStart& start);

// xdg-open on target, passed as one argument (a path or a URL, unchanged).
void XdgOpen(const std::string& target);

// Asks the file manager on the session bus to show path: ShowFolders for a folder,
// ShowItems for anything else (its folder opens with it selected). Without a file manager
// there (no bus, no such service, an error answer), xdg-open opens the folder itself, or
// for a file its parent folder. Throws only when that fallback cannot start.
void ShowInFileManager(const std::string& path, bool is_folder);

// The file manager's properties window for path, over the session bus; silent when
// there is none.
void ShowItemProperties(const std::string& path);

// Opens path with the desktop's default application for text/plain (GIO's choice, from
// mimeapps.list and the installed .desktop files). Throws "没有打开文本文件的默认程序"
// when none is set, and the start error otherwise.
void OpenInTextEditor(const std::string& path);

// Opens path with the application of the .desktop id app_id ("org.gnome.gedit.desktop"),
// started as OpenInTextEditor starts the editor. Throws when there is no such application
// or it cannot start.
void OpenWithApp(const std::string& app_id, const std::string& path);

}  // namespace pendrel::platform
