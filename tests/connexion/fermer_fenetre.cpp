// Test tool: asks an X11 window to close as a window manager does when its close button is
// pressed (a WM_DELETE_WINDOW message), or, with "ctrl-q", gives it the keyboard and types
// Control-Q.
// Usage: fermer_fenetre <title prefix> <timeout in ms> [ctrl-q]
// Waits for a top-level window whose title starts with the prefix; exit 0 once the request is
// sent, 1 when no such window appeared in time, 2 without a display.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string titre(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom nom = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long n, reste;
  unsigned char* donnees = nullptr;
  std::string r;
  if (XGetWindowProperty(d, w, nom, 0, 1024, False, utf8, &type, &format, &n, &reste, &donnees) == Success &&
      donnees) {
    r.assign(reinterpret_cast<char*>(donnees), n);
    XFree(donnees);
    if (!r.empty()) return r;
  }
  char* ancien = nullptr;
  if (XFetchName(d, w, &ancien) && ancien) {
    r = ancien;
    XFree(ancien);
  }
  return r;
}

bool fermer(Display* d, const std::string& prefixe, bool clavier) {
  Window racine, parent, *enfants = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &racine, &parent, &enfants, &n)) return false;
  bool fait = false;
  for (unsigned int i = 0; i < n && !fait; ++i) {
    XWindowAttributes attributs;
    if (!XGetWindowAttributes(d, enfants[i], &attributs) || attributs.map_state != IsViewable) continue;
    if (titre(d, enfants[i]).rfind(prefixe, 0) != 0) continue;
    if (clavier) {
      // Give the window the keyboard, then type Control-Q as real key presses.
      XSetInputFocus(d, enfants[i], RevertToParent, CurrentTime);
      XSync(d, False);
      const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), q = XKeysymToKeycode(d, XK_q);
      XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
      XTestFakeKeyEvent(d, q, True, CurrentTime);
      XTestFakeKeyEvent(d, q, False, CurrentTime);
      XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
    } else {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = enfants[i];
      e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
      e.xclient.format = 32;
      e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, enfants[i], False, NoEventMask, &e);
    }
    XFlush(d);
    fait = true;
  }
  if (enfants) XFree(enfants);
  return fait;
}

}  // namespace

int main(int argc, char** argv) {
  const bool clavier = argc == 4 && std::string(argv[3]) == "ctrl-q";
  if (argc != 3 && !clavier) {
    std::fprintf(stderr, "usage: fermer_fenetre <title prefix> <timeout ms> [ctrl-q]\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  const auto limite = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atol(argv[2]));
  while (std::chrono::steady_clock::now() < limite) {
    if (fermer(d, argv[1], clavier)) {
      XCloseDisplay(d);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  XCloseDisplay(d);
  return 1;
}
