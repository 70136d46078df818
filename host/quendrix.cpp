#include "host/quendrix.h"

#include "host/module3.h"
#include "search/index.h"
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
        std::fputs("kestrune: the search window cannot be shown here (no QApplication on this "
                   "thread); returning no path\n",
                   stderr);
        return resultString();
    }
    try {
        // Every showing starts from the user's index, where it has the root.
        useUserIndex();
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
