#include "preview/preview.h"

#include "platform/objects.h"
#include "preview/facts.h"

#include <QDir>
#include <QFile>
#include <QMetaMethod>
#include <QRandomGenerator>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace kestrune::preview {

namespace {

// Owns the private folder for the life of the process; its destructor runs
// at exit (the library is never unloaded before that).
class PrivateFolder {
public:
    ~PrivateFolder() { remove(); }

    const QByteArray &path()
    {
        if (m_path.isEmpty())
            make();
        return m_path;
    }

private:
    void make()
    {
        // mkdtemp creates the folder with mode 0700 under a name nobody could
        // have prepared.
        QByteArray pattern = QFile::encodeName(QDir::tempPath()) + "/kestrune-preview-XXXXXX";
        if (::mkdtemp(pattern.data()))
            m_path = pattern;
    }

    void remove()
    {
        if (m_path.isEmpty())
            return;
        if (DIR *dir = ::opendir(m_path.constData())) {
            while (const dirent *entry = ::readdir(dir)) {
                const QByteArray name(entry->d_name);
                if (name == "." || name == "..")
                    continue;
                ::unlink((m_path + '/' + name).constData());
            }
            ::closedir(dir);
        }
        ::rmdir(m_path.constData());
        m_path.clear();
    }

    QByteArray m_path;
};

PrivateFolder &folder()
{
    static PrivateFolder f;
    return f;
}

bool isRegularFile(const QByteArray &path)
{
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

QByteArray privateFolder()
{
    return folder().path();
}

QByteArray temporaryBitmapPath()
{
    const QByteArray dir = privateFolder();
    if (dir.isEmpty())
        return {};
    const quint32 n = QRandomGenerator::global()->bounded(1000u);
    return dir + "/a" + QByteArray::number(n) + ".bmp";
}

bool insidePrivateFolder(const QByteArray &path)
{
    const QByteArray dir = privateFolder();
    if (dir.isEmpty() || !path.startsWith(dir + '/'))
        return false;
    const QByteArray name = path.mid(dir.size() + 1);
    return !name.isEmpty() && !name.contains('/') && name != "." && name != "..";
}

bool countsAsTrue(const QVariant &result)
{
    switch (result.typeId()) {
    case QMetaType::Bool:
        return result.toBool();
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::SChar:
        return result.toLongLong() == -1;
    default:
        return false;
    }
}

namespace {

// Whether the component takes the size of the picture too.
bool takesSize(const QObject *component)
{
    const QMetaObject *meta = component->metaObject();
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod m = meta->method(i);
        if (m.name() == "GetDrawingPreview" && m.parameterCount() == 4)
            return true;
    }
    return false;
}

Outcome fetchPicture(const QByteArray &drawingPath, QSize size);

// A picture drawn at the size asked for in one colour alone: its drawing
// had nothing to draw.
bool oneColour(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    const QRgb first = rgb.pixel(0, 0);
    for (int y = 0; y < rgb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x)
            if (line[x] != first)
                return false;
    }
    return true;
}

} // namespace

Outcome fetch(const QByteArray &drawingPath, QSize size)
{
    Outcome out = fetchPicture(drawingPath, size);
    const DrawingFacts facts = readFacts(drawingPath);
    out.facts = factsText(facts);
    const bool sized = size.isValid() && !size.isEmpty();
    // A file that cannot be read, an empty file, a drawing with nothing in
    // it: said in words, not a blank box that looks like one still loading.
    QString note;
    if (out.picture != Outcome::Picture::Loaded)
        note = fileNote(facts);
    else if (out.image.size() == size && oneColour(out.image))
        note = emptyDrawingNote();
    if (!note.isEmpty() && sized) {
        out.picture = Outcome::Picture::Loaded;
        out.image = notePicture(facts, note, size);
        out.note = note;
        return out;
    }
    if (out.picture != Outcome::Picture::Loaded && facts.dwg && sized) {
        out.picture = Outcome::Picture::Loaded;
        out.image = factsPicture(facts, size);
    }
    return out;
}

namespace {

Outcome fetchPicture(const QByteArray &drawingPath, QSize size)
{
    Outcome out;
    QByteArray bitmap = temporaryBitmapPath();
    if (bitmap.isEmpty())
        return out; // no safe place for the bitmap: no preview at all

    ObjectPtr component = CreateObject(QString::fromLatin1(kPreviewProgId));
    // A call that cannot be made or fails goes on like a True answer: the
    // component may still have left a picture at the path.
    bool ready = true;
    if (component) {
        QVariantList args{QVariant(drawingPath), QVariant(bitmap)};
        if (size.isValid() && !size.isEmpty() && takesSize(component.get()))
            args << size.width() << size.height();
        try {
            const CallResult r = callByName(component.get(), "GetDrawingPreview", args);
            if (r.ok) {
                ready = countsAsTrue(r.value);
                bitmap = args[1].toByteArray(); // the bitmap path comes back by reference
            }
        } catch (...) {
            // The component's error ends the call and nothing more.
        }
    }
    if (!ready) {
        out.picture = Outcome::Picture::Cleared;
        return out;
    }

    // Whatever path came back, we touch it only inside our own folder.
    if (insidePrivateFolder(bitmap)) {
        QImage image;
        if (isRegularFile(bitmap) && image.load(QFile::decodeName(bitmap)) && !image.isNull()) {
            out.picture = Outcome::Picture::Loaded;
            out.image = std::move(image);
        }
        ::unlink(bitmap.constData());
    }
    return out;
}

} // namespace

} // namespace kestrune::preview
