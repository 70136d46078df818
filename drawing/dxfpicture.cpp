// DXF, ASCII and binary: the THUMBNAILIMAGE section.
//
//   0 SECTION / 2 THUMBNAILIMAGE / 90 byte count / 310 data ... / 0 ENDSEC
//
// The section comes after the drawing's data, so the file is read up to it
// through a fixed buffer (a binary DXF tag by tag, an ASCII one searched for
// the section's name) and no further than the section's end.
#include "drawing/pictures.h"

#include <cstring>

#include "drawing/dxftags.h"

namespace kestrune::drawing {

namespace {

using namespace dxf;

// The largest thumbnail section (kMaxImageBytes as hex, with its group codes
// and line ends) fits in this many bytes at a drawing's end.
constexpr qint64 kTailWindow = 40 * 1024 * 1024;

// Walks the tags up to the thumbnail section and reads it.
template <typename Tags>
Preview scan(Tags &tags, Stream &stream, bool binary)
{
    Tag tag;
    auto broken = [&](const QString &why) {
        return failure(stream.failed() ? Outcome::Unreadable : Outcome::Damaged, why);
    };
    // At the top level only "0 SECTION", "2 name" and "0 EOF" matter; values
    // are kept only where they are looked at.
    bool sawSection = false;
    bool afterSectionStart = false;
    for (;;) {
        const Next n = tags.next(tag);
        if (n != Next::Tag && stream.failed())
            return failure(Outcome::Unreadable, QStringLiteral("cannot read the file"));
        if (n == Next::End)
            return sawSection ? failure(Outcome::NoPicture, QStringLiteral("no THUMBNAILIMAGE section"))
                              : failure(Outcome::NotADrawing, QStringLiteral("empty"));
        if (n == Next::Broken)
            return sawSection ? broken(QStringLiteral("DXF tags break off"))
                              : failure(Outcome::NotADrawing, QStringLiteral("not a DXF"));
        if (!sawSection) {
            // What a DXF starts with: comments, then the first section.
            if (tag.code == 999)
                continue;
            if (tag.code != 0 || tag.value != "SECTION")
                return failure(Outcome::NotADrawing, QStringLiteral("not a DXF"));
            sawSection = true;
            afterSectionStart = true;
            continue;
        }
        if (afterSectionStart) {
            afterSectionStart = false;
            if (tag.code == 2 && tag.value == "THUMBNAILIMAGE")
                break;
            const bool jumped = stream.jumpToTail(kTailWindow);
            if (binary && !jumped)
                continue; // walked on, tag by tag
            if (binary) {
                // Its start as bytes: "0 SECTION", then "2 THUMBNAILIMAGE".
                static const char wideStart[] = "\0\0SECTION\0\x02\0THUMBNAILIMAGE";
                static const char narrowStart[] = "\0SECTION\0\x02THUMBNAILIMAGE";
                // Each with its string's closing NUL.
                static const QByteArray wide(wideStart, sizeof wideStart);
                static const QByteArray narrow(narrowStart, sizeof narrowStart);
                if (!stream.skipPast(tags.wide() ? wide : narrow))
                    return stream.failed()
                               ? broken(QStringLiteral("cannot read the DXF"))
                               : failure(Outcome::NoPicture, QStringLiteral("no THUMBNAILIMAGE section"));
                break;
            }
            // Past the first section, an ASCII DXF is searched, not walked.
            if (!stream.skipToThumbnailSection())
                return stream.failed()
                           ? broken(QStringLiteral("cannot read the DXF"))
                           : failure(Outcome::NoPicture, QStringLiteral("no THUMBNAILIMAGE section"));
            break;
        }
        if (tag.code == 0) {
            if (tag.value == "SECTION")
                afterSectionStart = true;
            else if (tag.value == "EOF")
                return failure(Outcome::NoPicture, QStringLiteral("no THUMBNAILIMAGE section"));
        }
    }

    // The thumbnail section: group 90 gives the byte count, groups 310 the data.
    qint64 count = -1;
    QByteArray data;
    for (;;) {
        const Next n = tags.next(tag);
        if (n != Next::Tag)
            return broken(QStringLiteral("THUMBNAILIMAGE section breaks off"));
        if (tag.code == 0) {
            if (tag.value != "ENDSEC")
                return broken(QStringLiteral("THUMBNAILIMAGE section breaks off"));
            break;
        }
        if (tag.code == 90) {
            if (!binary && !parseInt(tag.value, &tag.integer))
                return broken(QStringLiteral("THUMBNAILIMAGE byte count unreadable"));
            if (count >= 0 || tag.integer <= 0 || tag.integer > kMaxImageBytes)
                return broken(QStringLiteral("THUMBNAILIMAGE byte count %1").arg(tag.integer));
            count = tag.integer;
            data.reserve(count);
        } else if (tag.code == 310) {
            if (count < 0)
                return broken(QStringLiteral("THUMBNAILIMAGE data before its byte count"));
            if (binary)
                data.append(tag.value);
            else if (!AsciiTags::appendHex(tag.value, data))
                return broken(QStringLiteral("THUMBNAILIMAGE data is not hexadecimal"));
            if (data.size() > count)
                return broken(QStringLiteral("THUMBNAILIMAGE holds more than %1 bytes").arg(count));
        }
    }
    if (count < 0)
        return failure(Outcome::NoPicture, QStringLiteral("empty THUMBNAILIMAGE section"));
    if (data.size() != count)
        return broken(QStringLiteral("THUMBNAILIMAGE says %1 bytes but holds %2").arg(count).arg(data.size()));

    const bool png = data.startsWith("\x89PNG");
    Preview result = png ? bmpFromPng(data) : bmpFromDib(data);
    if (result.ok())
        result.origin = png ? Origin::DxfPng : Origin::DxfBmp;
    return result;
}

} // namespace

bool looksLikeBinaryDxf(const QByteArray &head)
{
    return head.size() >= kBinarySentinelSize
           && std::memcmp(head.constData(), kBinarySentinel, kBinarySentinelSize) == 0;
}

Preview readDxfPicture(QIODevice &device)
{
    Stream stream(device);
    if (stream.fill(kBinarySentinelSize + 2) >= kBinarySentinelSize
        && std::memcmp(stream.data(), kBinarySentinel, kBinarySentinelSize) == 0) {
        stream.skip(kBinarySentinelSize);
        // The first tag is "0 SECTION": 00 00 'S' with two-byte codes, 00 'S' with one.
        const bool wide = stream.fill(2) >= 2 && stream.data()[0] == 0 && stream.data()[1] == 0;
        BinaryTags tags(stream, wide);
        return scan(tags, stream, true);
    }
    // A byte order mark some writers put first.
    if (stream.fill(3) >= 3 && std::memcmp(stream.data(), "\xEF\xBB\xBF", 3) == 0)
        stream.skip(3);
    AsciiTags tags(stream);
    return scan(tags, stream, false);
}

} // namespace kestrune::drawing
