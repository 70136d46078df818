#include "host/quendrix.h"

#include "ui/shared/module3.h"
#include "index/index.h"
#include "teamindex/source.h"
#include "ui/folders/folderwindowsimpl.h"
#include "ui/main/form1.h"

#include <QApplication>
#include <QThread>

#include <atomic>
#include <cstdio>

namespace kestrune {

namespace {
std::atomic<int> g_live{0};
}

Quendrix::Quendrix()
{
    setObjectName(QStringLiteral("Quendrix"));
    ++g_live;
}

Quendrix::~Quendrix()
{
    --g_live;
}

int Quendrix::liveObjects()
{
    return g_live.load();
}

bool canShowWindows()
{
    return qobject_cast<QApplication *>(QCoreApplication::instance())
           && QThread::currentThread() == QCoreApplication::instance()->thread();
}

QByteArray Quendrix::Showform(QVariant &)
{
    module3().Resultfile.clear();
    if (!canShowWindows()) {
        // A host that made no QApplication had no display it could use (the C
        // interface makes only the core one then).
        if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
            std::fprintf(stderr,
                         "kestrune: no usable display (DISPLAY=%s, WAYLAND_DISPLAY=%s, QT_QPA_PLATFORM=%s); "
                         "the search window cannot be shown, returning no path\n",
                         qgetenv("DISPLAY").constData(), qgetenv("WAYLAND_DISPLAY").constData(),
                         qgetenv("QT_QPA_PLATFORM").constData());
        else
            std::fputs("kestrune: the search window cannot be shown from this thread, only from the "
                       "application's; returning no path\n",
                       stderr);
        return resultString();
    }
    try {
        // Every showing starts from the user's index, where it has the root;
        // an archive with a team index is asked there first.
        useUserIndex();
        teamindex::useTeamIndex();
        FolderWindowsImpl folderWindows;
        Form1 form(&folderWindows);
        form.showModalAndWait();
    } catch (...) {
        // Nothing may reach the host; the result string still goes back.
    }
    return resultString();
}

bool Quendrix::Savesearchpath(const QString &Pathg, const QString &Inst, const QString &Filt)
{
    Module3 &m = module3();
    m.Keptpathg = Pathg;
    m.Keptinst = Inst;
    m.Keptfilt = Filt;
    return true;
}

} // namespace kestrune
