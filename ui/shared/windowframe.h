// The frame a window manager puts around a top-level window.
#pragma once

#include <QMargins>

class QWidget;

namespace kestrune {

// The frame's width on each side of `window`'s client area, in its pixels,
// asked of the window system afresh on every call. Under X11 Qt learns a
// frame only at the window's next configure event, and a manager that frames
// the window a moment after it shows sends none: the answer here does not
// wait for one. Null margins where there is no frame (yet).
QMargins frameMargins(const QWidget *window);

} // namespace kestrune
