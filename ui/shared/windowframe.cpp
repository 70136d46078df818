/*
 * Measures a window's frame margins. Under X11 it asks the server directly, first for the
 * manager's _NET_FRAME_EXTENTS property and then for the geometry of the ancestor window just
 * below the root. Both X answers are in device pixels and are converted to logical ones. When X11
 * is absent, the window is hidden or has no handle, or neither answer is usable, the margins come
 * from Qt's frame and client geometry.
 */
#include "ui/shared/windowframe.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

#ifdef KESTRUNE_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace kestrune {

namespace {

QMargins marginsFromQt(const QWidget *window)
{
    // Qt's frame geometry minus its client geometry, which is zero on every side until Qt has
    // learned of the frame.
    const QRect outer = window->frameGeometry();
    const QRect inner = window->geometry();
    return QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                    outer.bottom() - inner.bottom());
}

#ifdef KESTRUNE_HAVE_XCB
// xcb replies are allocated with malloc, so they are released with free; the unique_ptr does this
// on every return path.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> reply(T *r)
{
    return Reply<T>(r, &std::free);
}

// The EWMH property that a manager sets on the client: left, right, top, bottom.
std::optional<QMargins> frameExtents(xcb_connection_t *c, xcb_window_t client)
{
    // Looked up once per connection: this runs on every move and resize.
    static xcb_connection_t *knownFor = nullptr;
    static xcb_atom_t atom = XCB_ATOM_NONE;
    if (knownFor != c) {
        static const char name[] = "_NET_FRAME_EXTENTS";
        const auto r = reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr));
        // A failed lookup caches XCB_ATOM_NONE for this connection, so the property is not asked
        // for again until the connection changes.
        atom = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        knownFor = c;
    }
    if (atom == XCB_ATOM_NONE)
        return std::nullopt;
    const auto prop = reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, client, atom, XCB_ATOM_CARDINAL, 0, 4), nullptr));
    // Exactly four 32-bit values, which is 16 bytes, are expected; anything else counts as having
    // no property.
    if (!prop || prop->format != 32 || xcb_get_property_value_length(prop.get()) != 16)
        return std::nullopt;
    const auto *v = static_cast<const uint32_t *>(xcb_get_property_value(prop.get()));
    // The property lists left, right, top, bottom, while QMargins takes left, top, right, bottom,
    // hence indices 0, 2, 1, 3.
    return QMargins(int(v[0]), int(v[2]), int(v[1]), int(v[3]));
}

// A manager without the property (twm): the window that holds the client
// below the root is its frame.
std::optional<QMargins> frameWindow(xcb_connection_t *c, xcb_window_t client)
{
    xcb_window_t top = client;
    // Climbs at most 16 parents and stops at the ancestor whose parent is the root, which is taken
    // as the frame.
    for (int depth = 0; depth < 16; ++depth) {
        const auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr));
        if (!tree)
            return std::nullopt;
        if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE)
            break;
        top = tree->parent;
    }
    // A client whose parent is already the root has no frame, so the margins are zero.
    if (top == client)
        return QMargins();
    const auto frame = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, top), nullptr));
    const auto inner = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, client), nullptr));
    const auto at = reply(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, client, top, 0, 0),
                                                          nullptr));
    if (!frame || !inner || !at)
        return std::nullopt;
    const int border = frame->border_width;
    // The client's offset inside the frame gives left and top, and what is left past its width or
    // height gives right and bottom; the border adds on each side. Example: frame width 810,
    // client at x 5 with width 800 and border 0, gives 5 left and 5 right.
    return QMargins(at->dst_x + border, at->dst_y + border,
                    frame->width - at->dst_x - inner->width + border,
                    frame->height - at->dst_y - inner->height + border);
}
#endif

} // namespace

QMargins frameMargins(const QWidget *window)
{
#ifdef KESTRUNE_HAVE_XCB
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // Only a visible window with a native handle is asked; any other window falls through to Qt's
    // values.
    if (x11 && x11->connection() && window->isVisible() && window->windowHandle()) {
        xcb_connection_t *c = x11->connection();
        const auto client = xcb_window_t(window->windowHandle()->winId());
        std::optional<QMargins> m = frameExtents(c, client);
        if (!m)
            m = frameWindow(c, client);
        // Any negative side rejects the answer, and Qt's values are used instead.
        if (m && m->left() >= 0 && m->top() >= 0 && m->right() >= 0 && m->bottom() >= 0) {
            // The window system counts device pixels.
            const qreal ratio = window->devicePixelRatioF();
            // With a ratio of 2, a frame of 30 device pixels becomes 15 logical pixels.
            const auto logical = [ratio](int px) { return int(std::lround(px / ratio)); };
            return QMargins(logical(m->left()), logical(m->top()), logical(m->right()), logical(m->bottom()));
        }
    }
#endif
    return marginsFromQt(window);
}

} // namespace kestrune
