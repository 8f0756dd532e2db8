#pragma once
// A file manager's side of an X drag and drop (the XDND protocol, version 5), done by hand
// on the test's own X connection: it offers a text/uri-list, moves over a point of another
// client's window, drops there and serves the selection until the target says it is done.
// So a test drops files onto the real window the way the desktop does, pointer-free.
//
//   XdndSource source(display);
//   auto result = source.Drop(*window, root_x, root_y, "file:///tmp/a.txt\r\n", 10s);
//
// One thread; the connection must not be read elsewhere while Drop runs.
#include <poll.h>

#include <chrono>
#include <string>

// Last: Xlib defines macros such as None and Success that clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace pendrel::e2e {

class XdndSource {
 public:
  struct Result {
    bool accepted = false;     // the target's last status took the drag
    bool data_served = false;  // it asked for the list, and got it
    bool finished = false;     // it reported the drop done
    bool succeeded = false;    // ... and taken (XdndFinished's "accepted" bit)
  };

  explicit XdndSource(Display* display) : display_(display) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
  }
  ~XdndSource() { XDestroyWindow(display_, window_), XFlush(display_); }
  XdndSource(const XdndSource&) = delete;
  XdndSource& operator=(const XdndSource&) = delete;

  // Enters target, moves to (root_x, root_y) until the target accepts (or timeout), drops
  // and waits for its XdndFinished.
  Result Drop(Window target, int root_x, int root_y, const std::string& uri_list,
              std::chrono::milliseconds timeout) {
    uri_list_ = uri_list;
    result_ = {};
    const Time time = ServerTime();
    XSetSelectionOwner(display_, Atom_("XdndSelection"), window_, time);
    Send(target, "XdndEnter", {static_cast<long>(window_), kVersion << 24,
                               static_cast<long>(Atom_("text/uri-list")), 0, 0});
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A target may refuse until its page has seen the drag: ask again after each answer.
    while (!result_.accepted && std::chrono::steady_clock::now() < deadline) {
      status_seen_ = false;
      Send(target, "XdndPosition", {static_cast<long>(window_), 0, (root_x << 16) | root_y,
                                    static_cast<long>(time), static_cast<long>(Atom_("XdndActionCopy"))});
      Serve(deadline, [&] { return status_seen_; });
    }
    if (!result_.accepted) {
      Send(target, "XdndLeave", {static_cast<long>(window_), 0, 0, 0, 0});
      return result_;
    }
    Send(target, "XdndDrop", {static_cast<long>(window_), 0, static_cast<long>(time), 0, 0});
    Serve(deadline, [&] { return result_.finished; });
    return result_;
  }

 private:
  static constexpr long kVersion = 5;

  Atom Atom_(const char* name) { return XInternAtom(display_, name, False); }

  // A server timestamp: the time of a property change on our own window.
  Time ServerTime() {
    const Atom stamp = Atom_("PENDREL_XDND_TIME");
    XChangeProperty(display_, window_, stamp, XA_STRING, 8, PropModeReplace, nullptr, 0);
    XEvent event{};
    XWindowEvent(display_, window_, PropertyChangeMask, &event);
    return event.xproperty.time;
  }

  void Send(Window target, const char* type, const long (&data)[5]) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = Atom_(type);
    event.xclient.format = 32;
    for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = data[i];
    XSendEvent(display_, target, False, NoEventMask, &event);
    XFlush(display_);
  }

  // Handles our window's events until done() holds or the deadline passes.
  template <typename Done>
  void Serve(std::chrono::steady_clock::time_point deadline, Done done) {
    while (!done()) {
      if (XPending(display_) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left.count()));
        continue;
      }
      XEvent event{};
      XNextEvent(display_, &event);
      if (event.type == SelectionRequest) Answer(event.xselectionrequest);
      if (event.type == ClientMessage) Note(event.xclient);
    }
  }

  void Note(const XClientMessageEvent& message) {
    if (message.message_type == Atom_("XdndStatus")) {
      status_seen_ = true;
      result_.accepted = (message.data.l[1] & 1) != 0;
    } else if (message.message_type == Atom_("XdndFinished")) {
      result_.finished = true;
      result_.succeeded = (message.data.l[1] & 1) != 0;
    }
  }

  void Answer(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;  // refused, unless it is the one thing we offer
    const Atom property = request.property != None ? request.property : request.target;
    if (request.selection == Atom_("XdndSelection") && request.target == Atom_("text/uri-list")) {
      XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(uri_list_.data()),
                      static_cast<int>(uri_list_.size()));
      reply.xselection.property = property;
      result_.data_served = true;
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
  }

  Display* display_;
  Window window_;
  std::string uri_list_;
  Result result_;
  bool status_seen_ = false;
};

}  // namespace pendrel::e2e
