#include "pendrel/platform/window_drop.h"

#include <utility>

#include "pendrel/platform/file_drop.h"

namespace pendrel::platform {
namespace {

constexpr const char* kUriListTarget = "text/uri-list";

// What the view was offered during one drag. The web view asks for the drag's data while
// the pointer moves (to tell the page what is dragged), so by the drop the list is here.
struct DropState {
  ~DropState() { Forget(); }
  void Forget() {
    if (context != nullptr) g_object_unref(context);
    context = nullptr;
    paths.clear();
  }
  FileDropHandler handler;
  // The drag the paths belong to. Our reference keeps its address from going to a later
  // drag, which would then seem to carry these paths.
  GdkDragContext* context = nullptr;
  std::vector<std::string> paths;
};

void FreeDropState(gpointer data, GClosure*) { delete static_cast<DropState*>(data); }

bool FromAnotherProgram(GdkDragContext* context) {
  return gtk_drag_get_source_widget(context) == nullptr;
}

// Runs before the web view's own handler, which still gets the data for the page's events.
void OnDataReceived(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                    guint, guint, gpointer user) {
  auto* state = static_cast<DropState*>(user);
  if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string(kUriListTarget)) return;
  const guchar* bytes = gtk_selection_data_get_data(data);
  const gint length = gtk_selection_data_get_length(data);
  state->Forget();
  state->context = GDK_DRAG_CONTEXT(g_object_ref(context));
  if (bytes == nullptr || length <= 0 || !FromAnotherProgram(context)) return;
  state->paths = LocalPathsFromUriList(
      std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
}

// TRUE ends the drop here: the web view never sees it, so it cannot leave the page.
gboolean OnDrop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer user) {
  auto* state = static_cast<DropState*>(user);
  if (state->context != context || state->paths.empty()) return FALSE;
  std::vector<std::string> paths = std::move(state->paths);
  state->Forget();
  gtk_drag_finish(context, TRUE, FALSE, time);
  state->handler(x, y, std::move(paths));
  return TRUE;
}

}  // namespace

void ConnectFileDrop(GtkWidget* view, FileDropHandler handler) {
  auto* state = new DropState{std::move(handler)};
  // One closure owns the state; the other only borrows it, and both go with the view.
  g_signal_connect_data(view, "drag-data-received", G_CALLBACK(&OnDataReceived), state,
                        &FreeDropState, GConnectFlags{});
  g_signal_connect(view, "drag-drop", G_CALLBACK(&OnDrop), state);
}

}  // namespace pendrel::platform
