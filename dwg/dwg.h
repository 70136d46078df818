// A reader of DWG drawings: the file's layers, blocks and model-space
// entities with their geometry and texts, for drawing a preview and for
// listing a drawing's texts.
//
// R13 to R2018 (AC1012..AC1032). Whatever the file holds, the work stays
// within Limits; a file that lies or is cut gives what could be read before
// the fault with Status::Partial and an error text, never a crash or a hang.
#pragma once

#include "dwg/model.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <string_view>

namespace kestrune::dwg {

struct Limits {
    qint64 readBytes = 128ll * 1024 * 1024;       // of the file, from its start
    qint64 objects = 1'000'000;                   // objects and entities parsed
    qint64 pageBytes = 4 * 1024 * 1024;           // one decompressed page
    // All sections together, and never more than 16 times the file's size
    // and 8 MiB: real drawings compress by far less.
    qint64 decompressedBytes = 512ll * 1024 * 1024;
    qint64 vertices = 400'000;                    // of one entity
    qint64 totalVertices = 4'000'000;             // points of all entities together
    int nesting = 16;                             // blocks inside blocks, for texts()
    int milliseconds = 2500;                      // reading, all of it
};

// The drawing held in bytes (a whole file, or its start when cut).
Drawing read(QByteArrayView bytes, const Limits &limits = {});

// The file at path, of which at most limits.readBytes are read.
Drawing readFile(const QString &path, const Limits &limits = {});

// The texts a reader of the drawing sees: TEXT, MTEXT (as plain text, its
// paragraphs on lines of their own), the values of ATTRIBs (after the texts
// of the block they go with); those of model space in file order, each
// inserted block's (dimensions' pictures too) where it is first inserted and
// only there, nested up to limits.nesting deep. Blank texts are left out.
QStringList texts(const Drawing &drawing, const Limits &limits = {});

// MTEXT's format codes taken out: \P (and \N, \X, ^J) end a line, braces
// and font, height and colour switches go, stacked fractions read "1/2",
// \~ is a non-breaking space. Used for DXF drawings too.
QString plainMText(const QString &mtext);

// Bytes of a drawing before R2007 as text: its code page (DWGCODEPAGE as
// stored in the file), with the \U+XXXX and \M+NXXXX escapes the format uses
// for characters outside it.
QString decodeText(std::string_view bytes, int codePage);

// The name of a code page as the format numbers it ("ANSI_936"); empty when
// unknown.
QString codePageName(int codePage);

} // namespace kestrune::dwg
