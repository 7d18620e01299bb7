// wm_close PID: asks the windows of process PID to close as a window manager does when the user closes
// them, with a WM_DELETE_WINDOW message to each shown top-level window of that process (found by its
// _NET_WM_PID) that takes part in that protocol. Exit status 0 when a window was asked, 1 when the process
// has no such window (yet), 2 on a usage or display error.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

bool has_pid(Display* display, Window window, Atom net_wm_pid, unsigned long pid) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success)
    return false;
  const bool match = type == XA_CARDINAL && format == 32 && count == 1 && *reinterpret_cast<unsigned long*>(data) == pid;
  if (data) XFree(data);
  return match;
}

bool takes_delete(Display* display, Window window, Atom wm_delete_window) {
  Atom* protocols = nullptr;
  int count = 0;
  if (!XGetWMProtocols(display, window, &protocols, &count)) return false;
  bool found = false;
  for (Atom a : std::span(protocols, static_cast<std::size_t>(count))) found = found || a == wm_delete_window;
  XFree(protocols);
  return found;
}

bool shown(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wm_close PID\n");
    return 2;
  }
  const unsigned long pid = std::strtoul(argv[1], nullptr, 10);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "wm_close: cannot open the display\n");
    return 2;
  }
  const Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  const Atom wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom wm_delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);

  // Without a window manager the top-level windows are the root window's children.
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  int asked = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (Window w : std::span(children, count)) {
      if (!has_pid(display, w, net_wm_pid, pid) || !shown(display, w) || !takes_delete(display, w, wm_delete_window))
        continue;
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = w;
      event.xclient.message_type = wm_protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(wm_delete_window);
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, w, False, NoEventMask, &event);
      ++asked;
    }
    if (children) XFree(children);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return asked > 0 ? 0 : 1;
}
