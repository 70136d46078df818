// Timing the preview reader: every sample drawing, and the same drawings padded
// to 50 MB, against reading each whole file.
//
//   kestrune-preview-bench [--rounds N] [--pad-mb M] --scratch DIR SAMPLES_DIR
//
// Warm: the file in the page cache. Cold: its pages dropped before each run
// (posix_fadvise DONTNEED), so the time includes what the disk delivers.
#include "drawing/preview.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace kestrune::drawing;

namespace {

// A file that counts what is read from it.
class CountingFile : public QFile {
public:
    using QFile::QFile;
    // Sum of the bytes each readData call returned; zero and error returns (-1) add nothing.
    qint64 bytesRead = 0;

protected:
    // main opens the file Unbuffered, so each call here is a read the preview reader asked for,
    // not QIODevice's read-ahead.
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = QFile::readData(data, maxSize);
        if (n > 0)
            bytesRead += n;
        return n;
    }
};

// Evicts the file's pages from the page cache so the next read comes from disk. DONTNEED leaves
// dirty pages in place, and the padded scratch files were just written, so fdatasync goes first. A
// file that cannot be opened is left as it is.
void dropFromCache(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// The whole file through read(2), as any tool that loads a drawing must.
qint64 readWhole(const QByteArray &path)
{
    // One 1 MiB buffer kept across calls, so no timed run allocates after the first. The bytes are
    // discarded and only their count returned: -1 when the file does not open, and the total so
    // far when a read fails.
    static std::vector<char> buffer(1 << 20);
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    qint64 total = 0;
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
        total += n;
    ::close(fd);
    return total;
}

// Returns the middle of the sorted times in microseconds: with 101 rounds, index 50 of 101
// entries. main keeps rounds at 3 or more, so the vector is never empty. In cold mode the cache
// drop comes before the timer starts and is not counted.
double medianMicros(int rounds, bool cold, const QByteArray &path, const std::function<void()> &run)
{
    std::vector<double> times;
    run(); // warm-up, not counted
    for (int i = 0; i < rounds; ++i) {
        if (cold)
            dropFromCache(path);
        QElapsedTimer t;
        t.start();
        run();
        times.push_back(double(t.nsecsElapsed()) / 1000.0);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

QByteArray padding(qint64 size)
{
    QByteArray pad(size, Qt::Uninitialized);
    // Fixed seed 7, so every run pads with the same bytes. fillRange writes size / 4 words, and
    // main passes whole MiB, so every byte is set.
    QRandomGenerator random(7);
    random.fillRange(reinterpret_cast<quint32 *>(pad.data()), size / 4);
    return pad;
}

quint32 le32(const QByteArray &b, qsizetype at)
{
    const auto *p = reinterpret_cast<const uchar *>(b.constData() + at);
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

void setLe32(QByteArray &b, qsizetype at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char(v >> (8 * i));
}

// The drawing data after the image block grows.
QByteArray padAfter(const QByteArray &dwg, qint64 size)
{
    return dwg + padding(size);
}

// The drawing data before the image block grows: the block and its entries move.
QByteArray padBefore(const QByteArray &dwg, qint64 size)
{
    // The little-endian 32-bit value at 0x0D is used as the image block's byte position. The
    // padding goes in just before it, and that value is raised by size: 0x2000 with 50 MB becomes
    // 0x2000 + 52428800. At moved + 20 sits a one-byte entry count. Entries are 9 bytes from moved
    // + 21, and the 32-bit field one byte into each is raised by size as well.
    const qsizetype block = le32(dwg, 0x0D);
    QByteArray out = dwg.left(block) + padding(size) + dwg.mid(block);
    setLe32(out, 0x0D, quint32(block + size));
    const qsizetype moved = block + size;
    const int count = uchar(out[moved + 20]);
    for (int i = 0; i < count; ++i)
        setLe32(out, moved + 21 + 9 * i + 1, le32(out, moved + 21 + 9 * i + 1) + quint32(size));
    return out;
}

// More entities in a DXF, before its thumbnail section.
QByteArray padDxf(const QByteArray &dxf, qint64 size)
{
    // lineStart is the start of the "  0" group-code line that opens the ENDSEC closing ENTITIES.
    // Inserting there keeps code/value lines paired and the new entities inside the section, with
    // the file's own line ending.
    const qsizetype entities = dxf.indexOf("ENTITIES");
    const qsizetype at = dxf.indexOf("ENDSEC", entities);
    const qsizetype lineStart = dxf.lastIndexOf("\n", dxf.lastIndexOf("\n", at - 1) - 1) + 1;
    const QByteArray eol = dxf.contains("\r\n") ? "\r\n" : "\n";
    QByteArray line;
    for (const char *part : {"  0", "LINE", "  5", "1F4", "  8", "0", " 10", "12.5", " 20", "7.25", " 30",
                             "0.0", " 11", "112.5", " 21", "57.25", " 31", "0.0"})
        line += QByteArray(part) + eol;
    QByteArray pad;
    pad.reserve(size + line.size());
    // Whole LINE entities until size is reached, so the padding overshoots by less than one
    // entity.
    while (pad.size() < size)
        pad += line;
    return dxf.left(lineStart) + pad + dxf.mid(lineStart);
}

bool writeBytes(const QByteArray &path, const QByteArray &bytes)
{
    QFile f(QFile::decodeName(path));
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Defaults: 101 rounds, 50 MiB. Any non-option argument becomes the samples folder, the last
    // one winning. --rounds below 3 and --pad-mb below 1, including unparsable values that atoi
    // makes 0, are raised to those minimums.
    int rounds = 101;
    qint64 padMb = 50;
    QByteArray scratch;
    QByteArray samples;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(3, atoi(argv[++i]));
        else if (a == "--pad-mb" && i + 1 < argc)
            padMb = std::max(1, atoi(argv[++i]));
        else if (a == "--scratch" && i + 1 < argc)
            scratch = argv[++i];
        else
            samples = a;
    }
    if (samples.isEmpty() || scratch.isEmpty()) {
        std::fputs("usage: kestrune-preview-bench [--rounds N] [--pad-mb M] --scratch DIR SAMPLES_DIR\n", stderr);
        return 2;
    }
    QDir().mkpath(QFile::decodeName(scratch));

    QList<QByteArray> files;
    for (const QString &name : QDir(QFile::decodeName(samples)).entryList({"*.dwg", "*.dxf"}, QDir::Files, QDir::Name))
        files.append(samples + "/" + QFile::encodeName(name));

    auto load = [&](const char *name) {
        QFile f(QFile::decodeName(samples + "/" + name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const qint64 pad = padMb * 1024 * 1024;
    const struct {
        const char *sample;
        const char *suffix;
        QByteArray (*make)(const QByteArray &, qint64);
    } padded[] = {
        {"example_2010.dwg", "after", padAfter},
        {"example_2004.dwg", "before", padBefore},
        {"example_2013.dwg", "after", padAfter},
        {"text_fonts.dxf", "entities", padDxf},
    };
    // A missing or empty sample is skipped, and a copy that cannot be written ends the run with 1.
    // Example: example_2010.dwg at 50 MB becomes SCRATCH/example_2010_dwg+50MB-after.dwg, listed
    // after the plain samples.
    for (const auto &p : padded) {
        const QByteArray bytes = load(p.sample);
        if (bytes.isEmpty())
            continue;
        const QByteArray path = scratch + "/" + QByteArray(p.sample).replace('.', '_') + "+" +
                                QByteArray::number(padMb) + "MB-" + p.suffix +
                                (QByteArray(p.sample).endsWith(".dxf") ? ".dxf" : ".dwg");
        if (!writeBytes(path, p.make(bytes, pad)))
            return 1;
        files.append(path);
    }

    std::printf("%d runs per figure (median), after one warm-up run\n", rounds);
    std::printf("%-40s %9s %-8s %9s | %9s %9s %6s | %9s %9s %6s | %9s\n", "drawing", "bytes", "result",
                "read by", "warm us", "whole us", "ratio", "cold us", "whole us", "ratio", "+write us");
    const QByteArray out = scratch + "/out.bmp";
    for (const QByteArray &path : files) {
        const QFileInfo info(QFile::decodeName(path));
        // One untimed read, for the result and "read by" columns only.
        CountingFile counted(info.filePath());
        counted.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        const Preview p = readPreview(counted);
        counted.close();
        // PNG when the preview came from a PNG in a DWG or DXF, BMP for any other picture, none
        // when no preview was read.
        const char *result = p.ok() ? (p.origin == Origin::DwgPng || p.origin == Origin::DxfPng ? "PNG" : "BMP")
                                    : "none";
        // A 50 MB DXF is read whole in any case: fewer runs.
        const int n = info.size() > 10 * 1024 * 1024 && path.endsWith(".dxf") ? std::max(3, rounds / 10) : rounds;
        const double warm = medianMicros(n, false, path, [&] { readPreviewFile(path); });
        const double warmWhole = medianMicros(n, false, path, [&] { readWhole(path); });
        // Each cold run reads from disk, so there are fewer: n 101 gives 20, n 10 gives 3.
        const int coldRounds = std::max(3, n / 5);
        const double cold = medianMicros(coldRounds, true, path, [&] { readPreviewFile(path); });
        const double coldWhole = medianMicros(coldRounds, true, path, [&] { readWhole(path); });
        // Warm read plus writing the BMP to out.bmp; nothing is written when no preview is found.
        const double written = medianMicros(n, false, path, [&] {
            const Preview q = readPreviewFile(path);
            if (q.ok())
                writeFileWhole(out, q.bmp);
        });
        std::printf("%-40s %9lld %-8s %9lld | %9.1f %9.1f %6.3f | %9.1f %9.1f %6.3f | %9.1f\n",
                    info.fileName().toLocal8Bit().constData(), static_cast<long long>(info.size()), result,
                    static_cast<long long>(counted.bytesRead), warm, warmWhole, warm / warmWhole, cold,
                    coldWhole, cold / coldWhole, written);
    }
    ::unlink(out.constData());
    std::puts("read by: bytes the reader took from the file; ratio: ours / reading the whole file.");
    return 0;
}
