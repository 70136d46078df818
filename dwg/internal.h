// Between the reader's parts: the file's sections as found by the container
// code, and the budget every part draws on.
#pragma once

#include "dwg/dwg.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <deque>

namespace kestrune::dwg::detail {

struct Budget {
    const Limits &limits;
    QElapsedTimer timer;
    qint64 decompressed = 0;
    qint64 maxDecompressed = 0; // of this file, set from its size
    QString limit; // the first limit reached, English

    Budget(const Limits &l, qint64 fileSize)
        : limits(l), maxDecompressed(std::min(l.decompressedBytes, fileSize * 16 + 8 * 1024 * 1024))
    {
        timer.start();
    }
    bool timeUp()
    {
        if (timer.elapsed() <= limits.milliseconds)
            return false;
        if (limit.isEmpty())
            limit = QStringLiteral("time limit reached");
        return true;
    }
    void hit(const QString &what)
    {
        if (limit.isEmpty())
            limit = what;
    }
};

struct Sections {
    Version version = Version::Unknown;
    int maintenance = 0;
    int codePage = 0;
    QByteArrayView header;  // header variables, from their sentinel on
    QByteArrayView classes; // from the sentinel on
    QByteArrayView handles; // the object map
    QByteArrayView objects; // what the object map's offsets count from
    std::deque<QByteArray> store; // decompressed sections the views point into
    QString error;                // a fault met on the way, English
};

// Finds the sections of the file; false with s.error when none can be read.
bool readSections(QByteArrayView file, Budget &budget, Sections &s);

// Everything readable from the sections into d.
void readObjects(const Sections &s, Budget &budget, Drawing &d);

// The R2004 page compression; false when the input is damaged or the output
// would not fit, `produced` telling how much was made.
bool decompress2004(const std::uint8_t *src, std::size_t srcSize, std::uint8_t *dst, std::size_t dstSize,
                    std::size_t &produced);

// R2007's containers: its file header, page and section maps, data pages.
bool readPaged2007(QByteArrayView file, Budget &budget, Sections &s);

// The R2007 page compression, as decompress2004.
bool decompress2007(const std::uint8_t *src, std::size_t srcSize, std::uint8_t *dst, std::size_t dstSize,
                    std::size_t &produced);

// Texts from R2007 on are UTF-16 but may still hold \U+XXXX escapes.
QString resolveEscapes(const QString &s);

} // namespace kestrune::dwg::detail
