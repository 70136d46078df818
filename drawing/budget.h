// The limits of one reading and drawing, checked as the work goes.
#pragma once

#include "drawing/render.h"

#include <QElapsedTimer>

namespace kestrune::drawing {

struct Budget {
    QElapsedTimer clock;
    DrawReport *report = nullptr;
    bool stop = false;

    explicit Budget(DrawReport *r) : report(r) { clock.start(); }

    // Stops all further work; always false, for `return budget.limit(…)`.
    bool limit(const char *which)
    {
        if (!stop) {
            stop = true;
            report->limited = true;
            report->limit = QString::fromLatin1(which);
        }
        return false;
    }
    // A limit reached in one place: what lies beyond it is left out, the rest drawn.
    void note(const char *which)
    {
        if (!report->limited) {
            report->limited = true;
            report->limit = QString::fromLatin1(which);
        }
    }
    bool timeLeft()
    {
        if (stop)
            return false;
        return clock.elapsed() < limits::kMilliseconds || limit("time");
    }
};

} // namespace kestrune::drawing
