// kestrune text: the texts of drawings, one per line (or NUL-separated), in UTF-8.
#include "app/cli.h"
#include "app/options.h"

#include "drawing/texts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestrune::cli {

namespace {

const char kTextUsage[] = "Usage: kestrune text [--null] DRAWING...\n";

// Writes all of bytes to stdout; the errno of the first failure, else 0.
int put(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return 0;
    errno = 0;
    if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) != size_t(bytes.size()))
        return errno ? errno : EIO;
    return 0;
}

} // namespace

int text(const Args &args)
{
    const ParsedArgs parsed = readOptions(args, {{"--null"}});
    if (!parsed.error.isEmpty()) {
        std::fprintf(stderr, "kestrune: text: %s\n%s", parsed.error.constData(), kTextUsage);
        return Usage;
    }
    const bool null = parsed.has("--null");
    const Args &drawings = parsed.operands;
    if (drawings.isEmpty()) {
        std::fputs(kTextUsage, stderr);
        return Usage;
    }
    int status = Ok;
    for (const QByteArray &path : drawings) {
        const drawing::DrawingTexts found = drawing::readTexts(path);
        if (found.outcome != drawing::DrawingTexts::Outcome::Read) {
            std::fprintf(stderr, "kestrune: text: %s: %s\n", path.constData(),
                         found.outcome == drawing::DrawingTexts::Outcome::Unreadable
                             ? qPrintable(QStringLiteral("cannot be read: ") + found.message)
                             : qPrintable(found.message));
            status = Nothing;
            continue;
        }
        QByteArray out;
        for (QString t : found.texts) {
            // One text, one record: a NUL inside would split it; with lines,
            // its own line breaks become spaces.
            t.remove(QChar(0));
            if (!null)
                t.replace(QLatin1String("\r\n"), QLatin1String(" ")).replace(u'\n', u' ').replace(u'\r', u' ');
            out += t.toUtf8();
            out += null ? '\0' : '\n';
        }
        if (const int error = put(out)) {
            std::fprintf(stderr, "kestrune: text: cannot write the texts: %s\n", std::strerror(error));
            return Nothing;
        }
        if (!found.message.isEmpty())
            std::fprintf(stderr, "kestrune: text: %s: %s\n", path.constData(), qPrintable(found.message));
    }
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "kestrune: text: cannot write the texts: %s\n", std::strerror(errno));
        return Nothing;
    }
    return status;
}

} // namespace kestrune::cli
