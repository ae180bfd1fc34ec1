// The user's idle time from the X11 screen-saver extension.
#include "plateforme/linux/bureau_gtk_interne.hpp"

// X11 last: its macros would reach the headers above.
#include <gdk/gdkx.h>
#include <X11/extensions/scrnsaver.h>

namespace vrix::plateforme::gtk {

std::optional<std::chrono::seconds> BureauGtk::inactivite() {
  return executer_sur_principal([]() -> std::optional<std::chrono::seconds> {
    GdkDisplay* affichage = gdk_display_get_default();
    if (affichage == nullptr || !GDK_IS_X11_DISPLAY(affichage)) return std::nullopt;
    Display* x = gdk_x11_display_get_xdisplay(affichage);
    int evenement = 0;
    int erreur = 0;
    if (!XScreenSaverQueryExtension(x, &evenement, &erreur)) return std::nullopt;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info == nullptr) return std::nullopt;
    std::optional<std::chrono::seconds> duree;
    if (XScreenSaverQueryInfo(x, DefaultRootWindow(x), info) != 0) {
      duree = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(info->idle));
    }
    XFree(info);
    return duree;
  });
}

}  // namespace vrix::plateforme::gtk
