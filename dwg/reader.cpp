/*
 * Reads a DWG from memory or from a file into a Drawing. The file's first six bytes pick the
 * version, the sections are then located, and the objects are read. The outcome is summed up in
 * status and error: Failed when no entity, block or layer came through, Partial when something was
 * read but a limit or error message was left, and Ok otherwise. readFile only opens the file and
 * passes at most limits.readBytes bytes to read.
 */
#include "dwg/internal.h"

#include <QFile>

namespace kestrune::dwg {

namespace {

// Compares the six magic bytes against the table. Any code not listed, even one starting with
// "AC10", gives Unknown.
Version versionOf(QByteArrayView magic)
{
    static const struct {
        const char *name;
        Version version;
    } known[] = {
        {"AC1012", Version::R13},   {"AC1014", Version::R14},   {"AC1015", Version::R2000},
        {"AC1018", Version::R2004}, {"AC1021", Version::R2007}, {"AC1024", Version::R2010},
        {"AC1027", Version::R2013}, {"AC1032", Version::R2018},
    };
    for (const auto &k : known)
        if (magic == QByteArrayView(k.name, 6))
            return k.version;
    return Version::Unknown;
}

} // namespace

Drawing read(QByteArrayView bytes, const Limits &limits)
{
    Drawing d;
    // Every later step, including the Budget's byte count, sees only this shortened view.
    if (bytes.size() > limits.readBytes)
        bytes = bytes.first(qsizetype(limits.readBytes));
    // Anything without the "AC10" prefix is NotDwg. A prefixed but unlisted version is reported
    // separately as Unsupported below.
    if (bytes.size() < 6 || !bytes.startsWith("AC10")) {
        d.status = Status::NotDwg;
        d.error = QStringLiteral("not a DWG file");
        return d;
    }
    d.versionName = QString::fromLatin1(bytes.first(6));
    d.version = versionOf(bytes.first(6));
    if (d.version == Version::Unknown) {
        d.status = Status::Unsupported;
        d.error = QStringLiteral("DWG version %1 is not supported").arg(d.versionName);
        return d;
    }
    detail::Budget budget(limits, bytes.size());
    detail::Sections s;
    s.version = d.version;
    const bool found = detail::readSections(bytes, budget, s);
    d.codePage = s.codePage;
    if (!found) {
        d.status = Status::Failed;
        d.error = s.error.isEmpty() ? QStringLiteral("the file's sections cannot be found") : s.error;
        return d;
    }
    detail::readObjects(s, budget, d);
    // A budget limit message wins over whatever readObjects wrote into d.error. The sections' own
    // error is used only when nothing else was recorded.
    if (!budget.limit.isEmpty())
        d.error = budget.limit;
    else if (d.error.isEmpty())
        d.error = s.error;
    // An error message with some content read gives Partial, not Failed.
    if (d.entities.empty() && d.blocks.empty() && d.layers.empty())
        d.status = Status::Failed;
    else
        d.status = d.error.isEmpty() ? Status::Ok : Status::Partial;
    if (d.status == Status::Failed && d.error.isEmpty())
        d.error = QStringLiteral("no objects could be read");
    return d;
}

Drawing readFile(const QString &path, const Limits &limits)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        Drawing d;
        d.status = Status::Failed;
        d.error = QStringLiteral("cannot open the file: %1").arg(f.errorString());
        return d;
    }
    // Reads no more than the limit, so a larger file is never loaded whole; read then treats the
    // cut bytes as the drawing.
    const QByteArray bytes = f.read(limits.readBytes);
    return read(bytes, limits);
}

} // namespace kestrune::dwg
