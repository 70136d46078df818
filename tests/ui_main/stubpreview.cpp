// A stand-in for the preview component, serving "Thumbcraft.Glimmerpane".
// What GetDrawingPreview does is read at each call from the environment:
//   KESTRUNE_STUB_PREVIEW  true | false | one | minus1 | error | missing |
//                          outside | link | notpicture | absent (serves no class) |
//                          bydrawing (KESTRUNE_STUB_DELAY_MS for drawings named
//                          "slow", logging "done" after each call)
//   KESTRUNE_STUB_OUTSIDE  the path "outside" writes to and hands back, and
//                          that "link" puts a picture at and links to
//   KESTRUNE_STUB_LOG      a file that gets one line per call: drawing TAB bitmap
#include "kestrune/component.h"

#include <QByteArray>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QObject>
#include <QThread>
#include <QVariant>

#include <cstring>
#include <stdexcept>

namespace {

int g_live = 0;

QByteArray mode()
{
    return qgetenv("KESTRUNE_STUB_PREVIEW");
}

// A small picture in the colour that tells which mode wrote it.
void writePicture(const QByteArray &path, QColor colour)
{
    QImage image(8, 6, QImage::Format_RGB32);
    image.fill(colour);
    image.save(QFile::decodeName(path), "BMP");
}

class StubPreview : public QObject {
    Q_OBJECT
public:
    StubPreview() { ++g_live; }
    ~StubPreview() override { --g_live; }

    Q_INVOKABLE QVariant GetDrawingPreview(const QByteArray &drawing, QByteArray &bitmap)
    {
        const QByteArray log = qgetenv("KESTRUNE_STUB_LOG");
        if (!log.isEmpty()) {
            QFile f(QFile::decodeName(log));
            if (f.open(QIODevice::Append))
                f.write(drawing + '\t' + bitmap + '\n');
        }
        const QByteArray m = mode();
        if (m == "bydrawing") {
            // A slow drawing answers late, in red; any other at once, in green.
            const bool slow = drawing.contains("slow");
            if (slow)
                QThread::msleep(qEnvironmentVariableIntValue("KESTRUNE_STUB_DELAY_MS"));
            writePicture(bitmap, slow ? QColor(Qt::red) : QColor(Qt::green));
            if (!log.isEmpty()) {
                QFile f(QFile::decodeName(log));
                if (f.open(QIODevice::Append))
                    f.write("done\n");
            }
            return QVariant(true);
        }
        if (m == "true") {
            writePicture(bitmap, Qt::red);
            return QVariant(true);
        }
        if (m == "false") {
            writePicture(bitmap, Qt::red);
            return QVariant(false);
        }
        if (m == "one") {
            writePicture(bitmap, Qt::red);
            return QVariant(1);
        }
        if (m == "minus1") {
            writePicture(bitmap, Qt::green);
            return QVariant(-1);
        }
        if (m == "error") {
            writePicture(bitmap, Qt::blue);
            throw std::runtime_error("preview failed");
        }
        if (m == "outside") {
            bitmap = qgetenv("KESTRUNE_STUB_OUTSIDE");
            writePicture(bitmap, Qt::yellow);
            return QVariant(true);
        }
        if (m == "link") {
            const QByteArray target = qgetenv("KESTRUNE_STUB_OUTSIDE");
            writePicture(target, Qt::yellow);
            QFile::link(QFile::decodeName(target), QFile::decodeName(bitmap));
            return QVariant(true);
        }
        if (m == "notpicture") {
            QFile f(QFile::decodeName(bitmap));
            if (f.open(QIODevice::WriteOnly))
                f.write("not a picture");
            return QVariant(true);
        }
        return QVariant(true); // "missing": says yes, writes nothing
    }
};

QObject *make()
{
    return new StubPreview;
}

} // namespace

extern "C" {

int DllRegisterServer(void)
{
    return 0;
}

int DllUnregisterServer(void)
{
    return 0;
}

int DllCanUnloadNow(void)
{
    return g_live == 0 ? 0 : 1;
}

int DllGetClassObject(const char *progid, KestruneFactory *factory)
{
    if (!progid || !factory || std::strcmp(progid, "Thumbcraft.Glimmerpane") != 0 || mode() == "absent")
        return 1;
    *factory = &make;
    return 0;
}

} // extern "C"

#include "stubpreview.moc"
