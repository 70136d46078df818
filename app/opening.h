// kestrune open: handing the drawing the user chose to the desktop's default
// application. The launcher is a parameter so that tests see what would open.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>

namespace kestrune::opening {

// Opens url with the default application for its type; false, with why, when
// none could be started for it.
using Launcher = std::function<bool(const QUrl &url, QString *why)>;

// The file URL of a path given as its exact bytes; bytes that are no UTF-8
// stay percent-encoded as they are.
QUrl fileUrl(const QByteArray &path);

// The desktop's own way: xdg-open, given waitMs to say whether it found an
// application (still running by then: it runs the application itself);
// QDesktopServices where there is no xdg-open.
bool launchWithDesktop(const QUrl &url, QString *why, int waitMs = 10000);

// A copy of the drawing, mode 0444, in a new private folder (mode 0700) below
// $TMPDIR: what the application saves cannot reach the original. Empty with
// *error set on failure.
QByteArray readOnlyCopy(const QByteArray &path, QString *error);

// Opens what the dialog's result string names (path, CR LF, True when
// read-only): 0 opened, 1 no drawing chosen, 2 none could be opened (said in
// a message box and on stderr).
int handOver(const QByteArray &result, const Launcher &launch);

} // namespace kestrune::opening
