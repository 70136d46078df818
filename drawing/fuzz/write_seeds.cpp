// Writes the tests' small drawings into a folder, as seeds for the fuzz target
// beside the sample drawings.
#include "drawings.h"

#include <QDir>
#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    // Anything other than exactly one folder argument is a usage error, exit status 2.
    if (argc != 2) {
        std::fputs("usage: write_seeds FOLDER\n", stderr);
        return 2;
    }
    using namespace testdrawings;
    const QString dir = QString::fromLocal8Bit(argv[1]);
    // The folder and its parents are created if missing; a failure here shows up as a failed open
    // below.
    QDir().mkpath(dir);
    const Entry header{HeaderData, headerEntry()};
    // Each pair is a file name and the bytes written to it. The builders and their arguments come
    // from the tests' drawings.
    const QList<QPair<QString, QByteArray>> seeds = {
        {"bmp8.dwg", dwg("AC1015", {header, {Bmp, dib(9, 5, 8)}}, 0xDC, 16).bytes},
        {"bmp24.dwg", dwg("AC1021", {header, {Bmp, dib(7, 3, 24)}, {Bmp, dib(3, 2, 8)}}, 0x40, 0).bytes},
        {"bmp4.dwg", dwg("AC1018", {{Bmp, dib(5, 4, 4, 3)}}, 0x20, 0).bytes},
        {"png.dwg", dwg("AC1032", {header, {Png, png(6, 4)}}, 0x20, 0).bytes},
        {"wmf.dwg", dwg("AC1015", {{Wmf, QByteArray(40, 'w')}}, 0x20, 0).bytes},
        {"empty.dwg", dwg("AC1015", {}, 0x20, 0).bytes},
        {"ascii.dxf", asciiDxf(dib(5, 3, 8))},
        {"crlf.dxf", asciiDxf(dib(4, 2, 24), kOwnSize, "\r\n")},
        {"png.dxf", asciiDxf(png(3, 2))},
        {"binary.dxf", binaryDxf(dib(4, 2, 24))},
        {"none.dxf", binaryDxf(QByteArray())},
    };
    for (const auto &[name, bytes] : seeds) {
        QFile f(dir + QLatin1Char('/') + name);
        // Stops with status 1 on the first file that cannot be opened or is written short; files
        // written before it stay in the folder.
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return 1;
    }
    return 0;
}
