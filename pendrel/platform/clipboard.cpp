/*
 * Reads copied files and images from the desktop clipboard and offers paths to other programs, all
 * through GTK callbacks. A read first asks which targets the owner offers, then requests the bytes
 * of the preferred one; an image read moves on to the next format when those bytes are unusable.
 * Callbacks pass through GTK as heap copies made by Hold and consumed by Take. The blocking calls
 * post the work with RunOnMain and wait on a future whose shared state survives a timeout. Offered
 * paths live in an OwnedFiles that ProvideOwned reads and ClearOwned frees.
 */
#include "pendrel/platform/clipboard.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <sstream>

#include "common/error.h"
#include "pendrel/platform/image_codec.h"
#include "pendrel/platform/window_shell.h"

namespace pendrel::platform {
namespace {

constexpr const char* kGnomeCopied = "x-special/gnome-copied-files";
constexpr const char* kURIList = "text/uri-list";
constexpr const char* kTextPlain = "text/plain";
constexpr const char* kPNG = "image/png";
constexpr const char* kBMP = "image/bmp";
constexpr std::size_t kBMPFileHeader = 14;

GtkClipboard* Board() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

bool HasTarget(GdkAtom* atoms, gint n, const char* name) {
  // Interned atoms are equal exactly when their names are, so no strings are compared below. GDK
  // keeps this pointer instead of copying the name, so name must have static storage, as the
  // constants above do.
  GdkAtom want = gdk_atom_intern_static_string(name);
  for (gint i = 0; i < n; ++i) {
    if (atoms[i] == want) return true;
  }
  return false;
}

std::string SelectionBytes(GtkSelectionData* data) {
  // GTK reports a failed request as length -1. It becomes an empty string just like length 0, so
  // callers cannot tell a refused target from an empty one.
  if (data == nullptr || gtk_selection_data_get_length(data) <= 0) return {};
  return std::string(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                     static_cast<std::size_t>(gtk_selection_data_get_length(data)));
}

// A heap copy of a callback for GTK's C callbacks; taken back exactly once.
template <class Fn>
gpointer Hold(Fn fn) { return new Fn(std::move(fn)); }
template <class Fn>
Fn Take(gpointer p) {
  // Fn must be the exact type given to Hold, since the void pointer carries none. The heap copy is
  // freed on return, before the caller invokes the callback.
  std::unique_ptr<Fn> held(static_cast<Fn*>(p));
  return std::move(*held);
}

using BytesDone = std::function<void(std::string)>;

void RequestBytes(const char* target, BytesDone done) {
  gtk_clipboard_request_contents(
      Board(), gdk_atom_intern_static_string(target),
      [](GtkClipboard*, GtkSelectionData* data, gpointer p) { Take<BytesDone>(p)(SelectionBytes(data)); },
      Hold(std::move(done)));
}

using TargetsDone = std::function<void(GdkAtom*, gint)>;

void RequestTargets(TargetsDone done) {
  gtk_clipboard_request_targets(
      Board(), [](GtkClipboard*, GdkAtom* atoms, gint n, gpointer p) { Take<TargetsDone>(p)(atoms, n); },
      Hold(std::move(done)));
}

std::optional<std::string> PixbufPNG(GdkPixbuf* pixbuf) {
  if (pixbuf == nullptr) return std::nullopt;
  gchar* buffer = nullptr;
  gsize size = 0;
  std::optional<std::string> out;
  // The size is passed on because PNG data contains zero bytes, which would end a C string early.
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) out.emplace(buffer, size);
  g_free(buffer);
  return out;
}

void RequestAnyImage(ImageDone done) {
  gtk_clipboard_request_image(
      Board(), [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer p) { Take<ImageDone>(p)(PixbufPNG(pixbuf)); },
      Hold(std::move(done)));
}

// Runs request on the GTK thread and waits here for its answer, at most kClipboardWait.
template <class T, class Request>
std::optional<T> Await(Request request) {
  // Shared ownership lets an answer that arrives after the timeout still find its promise,
  // although nobody waits for it any more.
  auto result = std::make_shared<std::promise<std::optional<T>>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::future<std::optional<T>> got = result->get_future();
  RunOnMain([request, result, answered] {
    request([result, answered](std::optional<T> value) {
      // Only the first answer counts: setting a promise twice would throw, here inside a GTK
      // callback.
      if (!answered->exchange(true)) result->set_value(std::move(value));
    });
  });
  if (got.wait_for(kClipboardWait) != std::future_status::ready) return std::nullopt;
  return got.get();
}

struct OwnedFiles {
  std::string gnome;
  std::string uris;
  std::string text;
};

enum TargetInfo : guint { kInfoGnome = 1, kInfoURIs = 2, kInfoText = 3 };

// GTK calls this whenever a program asks for the data, with info taken from the matching
// GtkTargetEntry. The body is only read, since it may be asked for again.
void ProvideOwned(GtkClipboard*, GtkSelectionData* data, guint info, gpointer p) {
  const auto* owned = static_cast<const OwnedFiles*>(p);
  const std::string& body = info == kInfoGnome ? owned->gnome : info == kInfoURIs ? owned->uris : owned->text;
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                         reinterpret_cast<const guchar*>(body.data()), static_cast<gint>(body.size()));
}

void ClearOwned(GtkClipboard*, gpointer p) { delete static_cast<OwnedFiles*>(p); }

}  // namespace

std::vector<std::string> PathsOfURIList(const std::string& text, bool gnome_copied) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool action_line = gnome_copied && first;  // "copy" or "cut"
    first = false;
    if (action_line || line.empty() || line[0] == '#') continue;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(line.c_str(), &host, nullptr);
    const bool local = host == nullptr || g_strcmp0(host, "localhost") == 0 || g_strcmp0(host, g_get_host_name()) == 0;
    if (path != nullptr && local) out.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return out;
}

void RequestClipboardFiles(FilesDone done) {
  RequestTargets([done = std::move(done)](GdkAtom* atoms, gint n) {
    const bool gnome = HasTarget(atoms, n, kGnomeCopied);
    if (!gnome && !HasTarget(atoms, n, kURIList)) return done(std::nullopt);
    RequestBytes(gnome ? kGnomeCopied : kURIList, [done, gnome](std::string bytes) {
      auto paths = PathsOfURIList(bytes, gnome);
      if (paths.empty()) return done(std::nullopt);
      done(std::move(paths));
    });
  });
}

void RequestClipboardImage(ImageDone done) {
  RequestTargets([done = std::move(done)](GdkAtom* atoms, gint n) {
    // The atoms belong to GTK and last only for this callback, so the later steps work from these
    // flags.
    const bool png = HasTarget(atoms, n, kPNG);
    const bool bmp = HasTarget(atoms, n, kBMP);
    const bool any = gtk_targets_include_image(atoms, n, FALSE);
    // Captures by value, because it may run from the PNG callback after this one has returned.
    // Each branch leads to one call of done.
    auto fallback = [done, bmp, any] {
      if (bmp) {
        return RequestBytes(kBMP, [done, any](std::string bytes) {
          std::optional<std::string> out;
          // An 80-byte BMP leaves a 66-byte DIB; 14 bytes or fewer hold nothing after the header
          // and count as undecodable.
          if (bytes.size() > kBMPFileHeader && bytes.starts_with("BM")) {
            out = ClipboardDIBToPNG(std::string_view(bytes).substr(kBMPFileHeader));
          }
          if (out || !any) return done(std::move(out));
          RequestAnyImage(done);
        });
      }
      if (any) return RequestAnyImage(done);
      done(std::nullopt);
    };
    if (!png) return fallback();
    RequestBytes(kPNG, [done, fallback](std::string bytes) {
      // A listed target is only an offer: the bytes may still come back empty or in another
      // format, so the signature decides.
      if (HasPNGSignature(bytes)) return done(std::move(bytes));
      fallback();
    });
  });
}

void OwnClipboardFiles(const std::vector<std::string>& paths) {
  auto owned = std::make_unique<OwnedFiles>();
  owned->gnome = "copy";
  for (const auto& path : paths) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr) {
      std::string why = error != nullptr ? error->message : path;
      g_clear_error(&error);
      throw common::Error("无法复制到剪贴板: " + why);
    }
    owned->gnome += std::string("\n") + uri;
    owned->uris += std::string(uri) + "\r\n";
    owned->text += (owned->text.empty() ? "" : "\n") + path;
    g_free(uri);
  }
  const GtkTargetEntry targets[] = {
      {const_cast<gchar*>(kGnomeCopied), 0, kInfoGnome},
      {const_cast<gchar*>(kURIList), 0, kInfoURIs},
      {const_cast<gchar*>(kTextPlain), 0, kInfoText},
  };
  // On failure GTK ignores both callbacks, so owned must keep the data until success is known;
  // releasing it earlier would leak it.
  if (!gtk_clipboard_set_with_data(Board(), targets, G_N_ELEMENTS(targets), &ProvideOwned, &ClearOwned,
                                   owned.get())) {
    throw common::Error("无法复制到剪贴板: 剪贴板不可用");
  }
  owned.release();  // ClearOwned frees it when another program takes the clipboard
  // A null list marks all offered targets as storable; without this call gtk_clipboard_store has
  // nothing to hand over.
  gtk_clipboard_set_can_store(Board(), nullptr, 0);
}

void StoreClipboard() { gtk_clipboard_store(Board()); }

std::optional<std::vector<std::string>> ReadClipboardFiles() {
  return Await<std::vector<std::string>>([](FilesDone done) { RequestClipboardFiles(std::move(done)); });
}

std::optional<std::string> ReadClipboardImage() {
  return Await<std::string>([](ImageDone done) { RequestClipboardImage(std::move(done)); });
}

void WriteClipboardFiles(const std::vector<std::string>& paths) {
  auto result = std::make_shared<std::promise<std::string>>();
  std::future<std::string> got = result->get_future();
  // Copies paths, since the caller may time out and return before this runs. Errors travel back as
  // text, with an empty string for success, so that none unwinds into the GTK loop.
  RunOnMain([paths, result] {
    try {
      OwnClipboardFiles(paths);
      result->set_value({});
    } catch (const std::exception& e) {
      result->set_value(e.what());
    }
  });
  if (got.wait_for(kClipboardWait) != std::future_status::ready) throw common::Error("无法复制到剪贴板: 窗口没有响应");
  if (std::string why = got.get(); !why.empty()) throw common::Error(why);
}

}  // namespace pendrel::platform
