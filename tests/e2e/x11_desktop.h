#pragma once
// What a user does on the X display outside the web page, for the window tests of the
// program's native menus and message boxes: the pointer and keys through XTest, the
// pop-up menus and windows on screen, the clipboard, and a picture of the whole display
// (the driver's screenshots show the page only).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_util.h"

// Last: Xlib defines macros such as None and Success that clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace pendrel::e2e {

struct ScreenBox {
  int x = 0, y = 0, width = 0, height = 0;
  Window id = 0;
};

// Moves the pointer to (x, y) of the screen, as the user's mouse does.
inline void MovePointer(Display* display, int x, int y) {
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XSync(display, False);
}

// Presses and releases one key (XK_Down, XK_Return, XK_Escape...).
inline void PressKey(Display* display, KeySym key) {
  const KeyCode code = XKeysymToKeycode(display, key);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XSync(display, False);
}

inline bool Viewable(Display* display, Window window, ScreenBox* box = nullptr) {
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(display, window, &attrs) || attrs.map_state != IsViewable) {
    return false;
  }
  if (box != nullptr) {
    box->id = window;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &box->x, &box->y,
                          &child);
    box->width = attrs.width;
    box->height = attrs.height;
  }
  return true;
}

// The viewable windows of the screen whose _NET_WM_WINDOW_TYPE is type
// ("_NET_WM_WINDOW_TYPE_POPUP_MENU"), with their place on screen.
inline std::vector<ScreenBox> WindowsOfType(Display* display, const char* type) {
  XSync(display, False);
  const Atom property = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  const Atom wanted = XInternAtom(display, type, False);
  std::vector<ScreenBox> found;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    return found;
  }
  for (unsigned int i = 0; i < count; ++i) {
    Atom actual = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool typed = XGetWindowProperty(display, children[i], property, 0, 16, False, XA_ATOM,
                                          &actual, &format, &items, &after, &data) == Success &&
                       data != nullptr && items > 0 && reinterpret_cast<Atom*>(data)[0] == wanted;
    if (data != nullptr) XFree(data);
    ScreenBox box;
    if (typed && Viewable(display, children[i], &box)) found.push_back(box);
  }
  if (children != nullptr) XFree(children);
  return found;
}

inline std::vector<ScreenBox> PopupMenus(Display* display) {
  return WindowsOfType(display, "_NET_WM_WINDOW_TYPE_POPUP_MENU");
}

// The text the clipboard's owner hands out as UTF-8, or nothing when none answers.
inline std::optional<std::string> ClipboardText(Display* display,
                                                std::chrono::milliseconds timeout) {
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom target = XInternAtom(display, "PENDREL_E2E_CLIP", False);
  XConvertSelection(display, clipboard, utf8, target, window, CurrentTime);
  XFlush(display);
  XEvent event{};
  const bool answered = WaitUntil(
      [&] { return XCheckTypedWindowEvent(display, window, SelectionNotify, &event) == True; },
      timeout);
  std::optional<std::string> text;
  if (answered && event.xselection.property != None) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, target, 0, 1 << 16, True, AnyPropertyType, &type,
                           &format, &items, &after, &data) == Success &&
        data != nullptr) {
      text = std::string(reinterpret_cast<char*>(data), items);
    }
    if (data != nullptr) XFree(data);
  }
  XDestroyWindow(display, window);
  return text;
}

// Whether a light-themed window of ours (menu, box) has been painted: it is mapped well
// before its first frame, and a picture taken in between shows what lies below it.
bool Drawn(Display* display, Window window);

// The whole display as a PNG file (RGB, 8 bits a channel).
void SaveDisplayPng(Display* display, const std::filesystem::path& file);

// SaveDisplayPng into the test's artefacts, as the window fixture keeps its screenshots.
void KeepDisplayScreenshot(Display* display, const std::filesystem::path& temp,
                           const std::string& name);

}  // namespace pendrel::e2e
