// Starting a desktop program (xdg-open) that may outlive us.
#pragma once

#include <QByteArray>

namespace kestrune {

// Runs `program argument` in a session of its own, so that it and the
// application it may start outlive us, and waits up to `waitMs` for it to
// end. -1: still running then; 127: it could not be run; else its exit status.
// Blocks: never on the window's thread.
int runDetached(const QByteArray &program, const QByteArray &argument, int waitMs);

} // namespace kestrune
