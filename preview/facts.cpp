/*
 * Gathers a drawing file's status and header facts and turns them into text or a picture.
 * readFacts opens the file without blocking and takes its size and modification time from fstat.
 * It then reads up to 64 KiB from offset 0 to tell a DWG (a six-byte "AC" signature at the very
 * start) from a DXF (the version after $ACADVER). factLines feeds both factsText, for the tooltip,
 * and notePicture, which appends a note line and fits every line into the requested size.
 */
#include "preview/facts.h"

#include <QCoreApplication>
#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::preview {

namespace {

// The texts the user sees, all in one place, in the user's language when read.
namespace texts {
// Only the untranslated source is stored; translation happens at each conversion, so the language
// in force when the text is read is used.
struct Text {
    const char *source;
    operator QString() const { return QCoreApplication::translate("kestrune::preview", source); }
    QString arg(const QString &a) const { return QString(*this).arg(a); }
    QString arg(qint64 a) const { return QString(*this).arg(a); }
};
const Text kFormat{QT_TRANSLATE_NOOP("kestrune::preview", "格式：%1")};
const Text kSize{QT_TRANSLATE_NOOP("kestrune::preview", "大小：%1")};
const Text kModified{QT_TRANSLATE_NOOP("kestrune::preview", "修改时间：%1")};
const Text kNoPreview{QT_TRANSLATE_NOOP("kestrune::preview", "图形中没有保存预览图像")};
const Text kBytes{QT_TRANSLATE_NOOP("kestrune::preview", "%1 字节")};
const Text kUnreadable{QT_TRANSLATE_NOOP("kestrune::preview", "无法读取该图形文件")};
const Text kEmptyFile{QT_TRANSLATE_NOOP("kestrune::preview", "文件为空（0 字节），不是有效的图形")};
const Text kEmptyDrawing{QT_TRANSLATE_NOOP("kestrune::preview", "图形为空：模型空间中没有图元")};
} // namespace texts

constexpr qint64 kHeadBytes = 64 * 1024;

// Each unit starts at 1024 of the one below, shown with one decimal: 1536 gives "1.5 KB", while
// 1023 gives the byte text with 1023.
QString sizeText(qint64 bytes)
{
    if (bytes < 1024)
        return texts::kBytes.arg(bytes);
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KB").arg(double(bytes) / 1024, 0, 'f', 1);
    if (bytes < 1024LL * 1024 * 1024)
        return QStringLiteral("%1 MB").arg(double(bytes) / (1024 * 1024), 0, 'f', 1);
    return QStringLiteral("%1 GB").arg(double(bytes) / (1024.0 * 1024 * 1024), 0, 'f', 1);
}

QStringList factLines(const DrawingFacts &facts)
{
    QStringList lines;
    // Unknown facts give no lines, so factsText returns an empty string and notePicture draws the
    // note alone.
    if (!facts.known)
        return lines;
    if (!facts.format.isEmpty())
        lines << texts::kFormat.arg(facts.format);
    lines << texts::kSize.arg(sizeText(facts.bytes));
    if (facts.modified.isValid())
        lines << texts::kModified.arg(facts.modified.toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    return lines;
}

// "AC1xxx" as the header of a DXF names it: the value after $ACADVER.
QByteArray dxfVersion(const QByteArray &head)
{
    const qsizetype at = head.indexOf("$ACADVER");
    if (at < 0)
        return {};
    // The version must start within 48 bytes of the end of the 8-byte tag: "$ACADVER\n  1\nAC1015"
    // finds AC 13 bytes after the tag's start and returns "AC1015". Near the end of head, mid may
    // return fewer than six bytes.
    const qsizetype version = head.indexOf("AC", at + 8);
    if (version < 0 || version > at + 8 + 48)
        return {};
    return head.mid(version, 6);
}

} // namespace

QString releaseName(const QByteArray &version)
{
    static const struct {
        const char *version;
        const char *release;
    } releases[] = {
        {"AC1002", "2.5"},  {"AC1003", "2.6"},  {"AC1004", "R9"},   {"AC1006", "R10"},
        {"AC1009", "R12"},  {"AC1012", "R13"},  {"AC1014", "R14"},  {"AC1015", "2000"},
        {"AC1018", "2004"}, {"AC1021", "2007"}, {"AC1024", "2010"}, {"AC1027", "2013"},
        {"AC1032", "2018"},
    };
    for (const auto &r : releases)
        if (version == r.version)
            return QString::fromLatin1(r.release);
    // Only printable ASCII of it: a damaged header must not put junk in the text.
    QString shown;
    // An unlisted version such as "AC1099" comes back as itself, minus spaces and control bytes.
    for (char c : version)
        if (c > ' ' && c < 127)
            shown.append(QLatin1Char(c));
    return shown;
}

DrawingFacts readFacts(const QByteArray &path)
{
    DrawingFacts facts;
    // O_NONBLOCK: a FIFO must not hold the worker.
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return facts;
    struct stat st {};
    // Anything but a regular file (directory, FIFO, device) leaves known false, so fileNote
    // reports it as unreadable.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return facts;
    }
    facts.known = true;
    facts.bytes = st.st_size;
    // Nanoseconds are truncated to whole milliseconds.
    facts.modified = QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
    QByteArray head(kHeadBytes, '\0');
    const ssize_t got = ::pread(fd, head.data(), size_t(head.size()), 0);
    ::close(fd);
    // A failed read (-1) or an empty file leaves head empty, so neither test below matches and
    // format stays empty while the facts stay known.
    head.resize(got > 0 ? qsizetype(got) : 0);
    const QByteArray start = head.left(6);
    // A file shorter than six bytes that starts with "AC" is not taken as a DWG and falls through
    // to the DXF search.
    if (start.startsWith("AC") && start.size() == 6) {
        facts.dwg = true;
        facts.format = QStringLiteral("DWG ") + releaseName(start);
        return facts;
    }
    const QByteArray version = dxfVersion(head);
    if (!version.isEmpty())
        facts.format = QStringLiteral("DXF ") + releaseName(version);
    return facts;
}

QString factsText(const DrawingFacts &facts)
{
    return factLines(facts).join(u'\n');
}

QString fileNote(const DrawingFacts &facts)
{
    if (!facts.known)
        return texts::kUnreadable;
    // Checked after known: an unreadable file also has bytes 0 but must be called unreadable.
    if (facts.bytes == 0)
        return texts::kEmptyFile;
    return {};
}

QString emptyDrawingNote()
{
    return texts::kEmptyDrawing;
}

QImage factsPicture(const DrawingFacts &facts, QSize size)
{
    return notePicture(facts, texts::kNoPreview, size);
}

QImage notePicture(const DrawingFacts &facts, const QString &note, QSize size)
{
    if (size.isEmpty())
        return {};
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(0, 0, 0));
    QStringList lines = factLines(facts);
    lines << note;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    // As large as fits: all lines in the height, the longest in the width.
    const double margin = std::max(2.0, size.height() * 0.06);
    QFont font;
    // Each line is budgeted 1.35 times its pixel size in height: height 100, margin 6, 3 lines
    // gives 88 / 4.05 ≈ 21.7, so 21 px.
    double pixels = (size.height() - 2 * margin) / (lines.size() * 1.35);
    for (int attempt = 0; attempt < 8; ++attempt) {
        font.setPixelSize(std::max(6, int(pixels)));
        const QFontMetricsF metrics(font);
        double widest = 0;
        for (const QString &line : lines)
            widest = std::max(widest, metrics.horizontalAdvance(line));
        if (widest <= size.width() - 2 * margin || pixels <= 6)
            break;
        // Shrinks in proportion to the overflow; repeated because integer pixel sizes and font
        // metrics do not scale exactly, and it stops at 6 px even if still too wide.
        pixels *= (size.width() - 2 * margin) / widest;
    }
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    const double step = (size.height() - 2 * margin) / lines.size();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // The note in the drawings' own grey, the facts in white.
        painter.setPen(i + 1 == lines.size() ? QColor(160, 160, 160) : QColor(230, 230, 230));
        // Lines get equal bands, and each baseline centres the ascent-to-descent box within its
        // band.
        const double baseline = margin + step * double(i) + (step + metrics.ascent() - metrics.descent()) / 2;
        painter.drawText(QPointF(margin, baseline), lines[i]);
    }
    return image;
}

} // namespace kestrune::preview
