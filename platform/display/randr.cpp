/*
 * Walks the RandR outputs of each X screen over a short-lived display connection and keeps the
 * connected ones, adding the EDID property where it can be read. A missing display or extension
 * ends the walk with an empty list, while a failure on one screen or output only skips that one.
 */
#include "platform/display/randr.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>

namespace pellium::display {

std::vector<RandrOutput> randr_outputs() {
  std::vector<RandrOutput> out;
  std::unique_ptr<Display, int (*)(Display*)> dpy(XOpenDisplay(nullptr), XCloseDisplay);
  if (!dpy) return out;
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(dpy.get(), &event_base, &error_base)) return out;
  // True asks for an existing atom only; None then means no client has named the property, so no
  // output is asked for it.
  const Atom edid_atom = XInternAtom(dpy.get(), RR_PROPERTY_RANDR_EDID, True);
  for (int s = 0; s < ScreenCount(dpy.get()); ++s) {
    std::unique_ptr<XRRScreenResources, void (*)(XRRScreenResources*)> res(
        XRRGetScreenResourcesCurrent(dpy.get(), RootWindow(dpy.get(), s)), XRRFreeScreenResources);
    if (!res) continue;
    for (int i = 0; i < res->noutput; ++i) {
      std::unique_ptr<XRROutputInfo, void (*)(XRROutputInfo*)> info(
          XRRGetOutputInfo(dpy.get(), res.get(), res->outputs[i]), XRRFreeOutputInfo);
      if (!info || info->connection != RR_Connected) continue;
      RandrOutput o;
      o.name.assign(info->name, static_cast<std::size_t>(info->nameLen));
      if (edid_atom != None) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // The length counts 32-bit units, so 256 allows 1024 bytes, eight EDID blocks of 128.
        if (XRRGetOutputProperty(dpy.get(), res->outputs[i], edid_atom, 0, 256, False, False, AnyPropertyType, &type,
                                 &format, &items, &after, &data) == Success &&
            data) {
          if (format == 8) o.edid.assign(data, data + items);
          XFree(data);
        }
      }
      out.push_back(std::move(o));
    }
  }
  return out;
}

}  // namespace pellium::display
