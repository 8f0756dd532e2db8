// The desktop clipboard for the page: copied files and images to paste into a prompt, and
// the file panel's copy and paste through the clipboard. Local files only.
#include "pendrel/app/app.h"
#include "pendrel/platform/paste.h"

namespace pendrel::app {

std::optional<std::vector<std::string>> App::GetClipboardFiles() const {
  return ctx_ ? ctx_->ClipboardFiles() : std::nullopt;
}

std::optional<std::string> App::GetClipboardImage() const {
  return ctx_ ? ctx_->ClipboardImagePNG() : std::nullopt;
}

void App::SetClipboardFiles(const std::vector<std::string>& paths) const {
  if (paths.empty()) throw common::Error("没有要复制的文件");
  if (!ctx_) throw common::Error("没有剪贴板（无窗口）");
  ctx_->SetClipboardFiles(paths);
}

std::optional<std::string> App::ReadLocalImageFile(const std::string& path) const {
  (void)path;
  return std::nullopt;
}

std::vector<std::string> App::PasteClipboardFilesInto(const std::string& folder) const {
  (void)platform::PasteInto({}, folder);  // the folder's own checks come first
  auto files = GetClipboardFiles();
  if (!files || files->empty()) throw common::Error("剪贴板里没有文件");
  return platform::PasteInto(*files, folder);
}

}  // namespace pendrel::app
