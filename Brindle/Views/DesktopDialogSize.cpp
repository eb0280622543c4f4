/*
 * Caps the size of GTK 3 file chooser dialogs without linking GTK. The functions needed are looked
 * up by name in libraries already in the process; then the toplevel windows are walked, and each
 * file chooser dialog gets a maximum size and is shrunk if it exceeds it. When GTK is not loaded,
 * nothing is touched and the result is false.
 */
#include "Views/DesktopDialogSize.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace brindle {

namespace {

// The few GTK 3 calls needed, from the copy the platform theme loaded (the app does not link GTK).
struct GList {
    // Field order and types have to match GLib's GList, because GLib allocates the list walked
    // here.
    void* data;
    GList* next;
    GList* prev;
};
struct GdkGeometry {
    // Has to keep the layout of GDK's own struct, since GTK reads this memory directly.
    int minWidth, minHeight, maxWidth, maxHeight, baseWidth, baseHeight, widthIncrement, heightIncrement;
    double minAspect, maxAspect;
    int gravity;
};
constexpr int hintMaxSize = 1 << 2;

struct Gtk {
    GList* (*listToplevels)() = nullptr;
    void (*listFree)(GList*) = nullptr;
    const char* (*typeName)(void*) = nullptr;
    int (*isVisible)(void*) = nullptr;
    void (*getSize)(void*, int*, int*) = nullptr;
    void (*resize)(void*, int, int) = nullptr;
    void (*setGeometryHints)(void*, void*, GdkGeometry*, int) = nullptr;

    static const Gtk* loaded() {
        // Only a GTK that is already in the process: the app never loads it for this.
        void* gtk = dlopen("libgtk-3.so.0", RTLD_LAZY | RTLD_NOLOAD);
        if (!gtk) return nullptr;
        // Filled on the first call that finds GTK, then kept. A symbol not found stays null, and
        // the check below then refuses the whole table, so callers need not test single pointers.
        static Gtk g;
        static bool ready = false;
        if (!ready) {
            void* gobject = dlopen("libgobject-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
            void* glib = dlopen("libglib-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
            auto find = [](void* library, const char* name) { return library ? dlsym(library, name) : nullptr; };
            g.listToplevels = reinterpret_cast<GList* (*)()>(find(gtk, "gtk_window_list_toplevels"));
            g.listFree = reinterpret_cast<void (*)(GList*)>(find(glib, "g_list_free"));
            g.typeName = reinterpret_cast<const char* (*)(void*)>(find(gobject, "g_type_name_from_instance"));
            g.isVisible = reinterpret_cast<int (*)(void*)>(find(gtk, "gtk_widget_get_visible"));
            g.getSize = reinterpret_cast<void (*)(void*, int*, int*)>(find(gtk, "gtk_window_get_size"));
            g.resize = reinterpret_cast<void (*)(void*, int, int)>(find(gtk, "gtk_window_resize"));
            g.setGeometryHints =
                reinterpret_cast<void (*)(void*, void*, GdkGeometry*, int)>(find(gtk, "gtk_window_set_geometry_hints"));
            ready = true;
        }
        if (!g.listToplevels || !g.listFree || !g.typeName || !g.isVisible || !g.getSize || !g.resize ||
            !g.setGeometryHints)
            return nullptr;
        return &g;
    }
};

} // namespace

// A free area of 1366 by 768 gives 1318 by 696. On a very small one the floors of 320 and 240 win,
// and the result can be larger than the area.
QSize DesktopDialogSize::fitting(const QRect& available) {
    // A frame and title bar of a window manager around it, and a margin to the screen's edges.
    return QSize(std::max(320, available.width() - 48), std::max(240, available.height() - 72));
}

bool DesktopDialogSize::fitGtkFileChoosers(const QRect& available) {
    const Gtk* gtk = Gtk::loaded();
    if (!gtk || available.isEmpty()) return false;
    const QSize most = fitting(available);
    bool fitted = false;
    GList* windows = gtk->listToplevels();
    for (GList* w = windows; w; w = w->next) {
        const char* type = gtk->typeName(w->data);
        if (!type || std::strcmp(type, "GtkFileChooserDialog") != 0) continue;
        // Only the maximum is filled in; the mask passed with it tells GTK to ignore the other
        // fields.
        GdkGeometry hints{};
        hints.maxWidth = most.width();
        hints.maxHeight = most.height();
        gtk->setGeometryHints(w->data, nullptr, &hints, hintMaxSize);
        int width = 0, height = 0;
        gtk->getSize(w->data, &width, &height);
        // With a limit of 1318 by 696, a chooser of 1124 by 822 becomes 1124 by 696; one within
        // both limits is not resized.
        if (width > most.width() || height > most.height())
            gtk->resize(w->data, std::min(width, most.width()), std::min(height, most.height()));
        fitted = true;
    }
    // Frees the list's links only; the windows still belong to GTK.
    gtk->listFree(windows);
    return fitted;
}

} // namespace brindle
