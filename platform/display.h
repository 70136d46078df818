// Whether a window can be shown, asked before any application object exists.
#pragma once

#include <QByteArray>

namespace kestrune::display {

// The platform a QApplication can start with, as Qt would choose it (from
// QT_QPA_PLATFORM, WAYLAND_DISPLAY, DISPLAY), or empty when none can: Qt
// ends the whole process when its platform fails to start.
QByteArray usablePlatform();

// For a program of our own, before it makes its application object: sets
// QT_QPA_PLATFORM to the usable platform, or says on stderr that there is
// no usable display and returns false.
bool chooseForThisProcess();

} // namespace kestrune::display
