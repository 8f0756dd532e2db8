#pragma once
// Files dropped onto the web view from another program (a file manager): their local
// paths go to a handler instead of the web view, which would otherwise leave our page to
// show the first file. Drags inside the page, and drops that carry no local file (text,
// web links), stay the web view's own. Main thread only.

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace pendrel::platform {

// x and y: the drop point in the view's own coordinates. Runs on the main thread.
using FileDropHandler = std::function<void(int x, int y, std::vector<std::string> paths)>;

// Takes over file drops on view (a drag destination already, as web views are); the
// handler lives as long as the view.
void ConnectFileDrop(GtkWidget* view, FileDropHandler handler);

}  // namespace pendrel::platform
