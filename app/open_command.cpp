// kestrune open: the finder as a desktop application. The dialog chooses a
// drawing; the desktop's default application for its type opens it.
#include "app/cli.h"
#include "app/opening.h"
#include "app/showform.h"

#include "i18n/language.h"
#include "posix/errors.h"
#include "posix/fd.h"
#include "ui/shared/dialogs.h"
#include "platform/display.h"
#include "platform/launch.h"
#include "platform/objects.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace kestrune {

namespace opening {

namespace {

} // namespace

QUrl fileUrl(const QByteArray &path)
{
    // QUrl::fromLocalFile would take a QString, which cannot hold every byte.
    return QUrl::fromEncoded("file://" + path.toPercentEncoding("/"), QUrl::StrictMode);
}

bool launchWithDesktop(const QUrl &url, QString *why, int waitMs)
{
    // QDesktopServices starts xdg-open and forgets it, so it cannot tell when
    // no application handles the type; xdg-open's exit status can.
    const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    // Without xdg-open the fallback can only report failure when openUrl itself returns false; no
    // type-specific reason is available.
    if (xdgOpen.isEmpty()) {
        if (QDesktopServices::openUrl(url))
            return true;
        if (why)
            *why = QStringLiteral("no program to open files with (xdg-open is not installed)");
        return false;
    }
    const int status = runDetached(QFile::encodeName(xdgOpen), url.toEncoded(), waitMs);
    // A status of zero or below counts as opened. Any positive exit status is a failure, and
    // status 3 gets its own message about the file type.
    if (status <= 0)
        return true;
    if (why)
        *why = status == 3 ? QStringLiteral("no application is set to open this type of file")
                           : QStringLiteral("xdg-open failed (exit status %1)").arg(status);
    return false;
}

QByteArray readOnlyCopy(const QByteArray &path, QString *error)
{
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return QByteArray();
    };
    // O_NONBLOCK keeps the open from waiting on a FIFO or device before the regular-file check
    // below turns it away.
    const Fd in(::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in)
        return fail(systemError(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        return fail(systemError(errno));
    // Directories, FIFOs, sockets and devices are refused here, before any temporary folder is
    // made.
    if (!S_ISREG(st.st_mode))
        return fail(QStringLiteral("not a regular file"));

    // mkdtemp replaces the XXXXXX in this buffer in place, which is why folder is passed through
    // data().
    QByteArray folder = QFile::encodeName(QDir::tempPath()) + "/kestrune-readonly-XXXXXX";
    if (!::mkdtemp(folder.data())) // made with mode 0700
        return fail(systemError(errno));
    // The copy keeps the original's file name, e.g. /work/plan.dwg becomes FOLDER/plan.dwg; a path
    // without a slash gives lastIndexOf -1, so mid(0) keeps it whole.
    const QByteArray copy = folder + '/' + path.mid(path.lastIndexOf('/') + 1);
    // O_EXCL inside the fresh folder means nothing already there is reused; the descriptor stays
    // writable despite mode 0400.
    Fd out(::open(copy.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0400));
    if (!out) {
        const int e = errno;
        ::rmdir(folder.constData());
        return fail(systemError(e));
    }
    // Once the file exists, every later failure removes both the file and its folder, so nothing
    // is left behind in the temporary directory.
    auto abandon = [&](int e) {
        ::unlink(copy.constData());
        ::rmdir(folder.constData());
        return fail(systemError(e));
    };
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return abandon(errno);
        if (n == 0)
            break;
        // A short write is resumed from where it stopped; a write that returns 0 would otherwise
        // loop forever, so it is reported as ENOSPC.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return abandon(w < 0 ? errno : ENOSPC);
            done += w;
        }
    }
    // The original's time, so the application shows when the drawing changed.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.get(), times);
    // Write permission is dropped only after the contents and times are set; a failure here also
    // abandons the copy.
    if (::fchmod(out.get(), 0444) != 0)
        return abandon(errno);
    if (!out.close())
        return abandon(errno);
    return copy;
}

// Parses the dialog's result: "PATH\r\nTrue" gives PATH opened read-only, while a result without
// CR LF is the whole path, opened in place.
int handOver(const QByteArray &result, const Launcher &launch)
{
    const qsizetype crlf = result.indexOf("\r\n");
    const QByteArray path = crlf < 0 ? result : result.left(crlf);
    // trimmed() lets "True\n" count as read-only; any other word, such as "False", means the
    // original is opened.
    const bool readOnly = crlf >= 0 && result.mid(crlf + 2).trimmed() == "True";
    if (path.isEmpty())
        return cli::Nothing;
    // The box speaks the dialog's language.
    const i18n::TranslationScope translation;

    // The line on stderr for scripts, the box for the user who chose it.
    auto failed = [&](const QString &why, const QString &shown) {
        std::fprintf(stderr, "kestrune: %s: no application could open it: %s\n", path.constData(),
                     why.toLocal8Bit().constData());
        messageBox(nullptr, shown.arg(QFile::decodeName(path)), MsgIcon::Stop);
        return int(cli::Usage);
    };
    // When read-only, the launcher is given the copy and never the original path.
    QByteArray target = path;
    if (readOnly) {
        QString error;
        target = readOnlyCopy(path, &error);
        if (target.isEmpty())
            return failed(QStringLiteral("its read-only copy could not be made (%1)").arg(error),
                          QCoreApplication::translate("kestrune::cli", "无法为图形“%1”建立只读副本，图形没有打开。"));
    }
    QString why;
    // The launcher is passed in, so the default application's failure text arrives through why and
    // is shown both on stderr and in the box.
    if (!launch(fileUrl(target), &why))
        return failed(why,
                      QCoreApplication::translate("kestrune::cli", "没有可以打开图形“%1”的应用程序。"));
    return cli::Ok;
}

} // namespace opening

namespace cli {

// No usable display, or a dialog that yields no result, gives 2; a result whose path is empty
// gives 1, from handOver.
int open(int &argc, char **argv)
{
    if (!display::chooseForThisProcess())
        return Usage;
    QApplication app(argc, argv);
    const std::optional<QByteArray> result = runShowform();
    if (!result)
        return Usage;
    // The lambda fixes launchWithDesktop's default wait so that it matches the two-argument
    // Launcher signature.
    return leaveComponent(opening::handOver(*result, [](const QUrl &url, QString *why) {
        return opening::launchWithDesktop(url, why);
    }));
}

} // namespace cli

} // namespace kestrune
