// What the main window tests stand on: folder trees on disk, the settings
// file, the sets file, and the message boxes answered through the seam.
#pragma once

#include "host/module3.h"
#include "platform/dialogs.h"
#include "sets/setsfile.h"
#include "settings/settings.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace kestrune::test {

// "平面图1" as GBK, the way archives from Simplified Chinese Windows name files.
inline const QByteArray kGbkPlan = QByteArray("\xc6\xbd\xc3\xe6\xcd\xbc" "1");

// A folder tree under a temporary folder, from byte paths: "a/b/" a folder,
// "a/b.dwg" an empty file; parents are made as needed.
class Tree {
public:
    Tree() { QVERIFY(m_dir.isValid()); }
    // Removed by bytes: QDir cannot remove names that are not valid UTF-8.
    ~Tree()
    {
        ::nftw(root().constData(),
               [](const char *path, const struct stat *, int, FTW *) { return ::remove(path); }, 16,
               FTW_DEPTH | FTW_PHYS);
    }

    // The folder as the root folder editor lists it: with a trailing "/".
    QString rootText() const { return m_dir.path() + QLatin1Char('/'); }
    QByteArray root() const { return QFile::encodeName(m_dir.path()); }
    QByteArray at(const QByteArray &relative) const { return root() + '/' + relative; }

    void add(const QList<QByteArray> &entries)
    {
        for (const QByteArray &entry : entries) {
            if (entry.endsWith('/')) {
                const QByteArray folder = at(entry.chopped(1));
                makeParents(folder);
                QVERIFY2(::mkdir(folder.constData(), 0755) == 0 || errno == EEXIST, entry.constData());
            } else {
                const QByteArray file = at(entry);
                makeParents(file);
                const int fd = ::open(file.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                QVERIFY2(fd >= 0, entry.constData());
                ::close(fd);
            }
        }
    }

private:
    static void makeParents(const QByteArray &path)
    {
        for (qsizetype slash = path.indexOf('/', 1); slash > 0; slash = path.indexOf('/', slash + 1))
            ::mkdir(path.left(slash).constData(), 0755);
    }

    QTemporaryDir m_dir;
};

// Message boxes answered OK and recorded; `onMessage` sees each one as it opens.
class Messages {
public:
    Messages()
    {
        setMessageHook([this](const MessageRequest &request) {
            requests.append(request);
            if (onMessage)
                onMessage(request);
            return MsgAnswer::Ok;
        });
    }
    ~Messages() { setMessageHook({}); }
    Messages(const Messages &) = delete;
    Messages &operator=(const Messages &) = delete;

    QStringList texts() const
    {
        QStringList t;
        for (const MessageRequest &r : requests)
            t.append(r.text);
        return t;
    }

    QList<MessageRequest> requests;
    std::function<void(const MessageRequest &)> onMessage;
};

inline void setRoots(const QStringList &roots)
{
    settings::save(QStringLiteral("Dwgpath"), settings::writeRootList(roots));
}

inline QString setting(const QString &key)
{
    return settings::get(key, QStringLiteral("<missing>"));
}

// The sets file as the checklist window writes it: fields in double quotes,
// one per line, CR LF; each set is "begin", its name, its folders.
inline void writeSets(const QList<QPair<QString, QStringList>> &sets)
{
    QByteArray text;
    for (const auto &[name, folders] : sets) {
        text += "\"begin\"\r\n\"" + name.toUtf8() + "\"\r\n";
        for (const QString &folder : folders)
            text += '"' + folder.toUtf8() + "\"\r\n";
    }
    QFile file(QFile::decodeName(SetsFile::standard().path()));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

inline void removeSets()
{
    QFile::remove(QFile::decodeName(SetsFile::standard().path()));
}

// Settings, shared variables and the sets file as a fresh user has them.
inline void freshState()
{
    QFile::remove(settings::filePath(settings::kApp));
    removeSets();
    resetModule3ForTests();
}

} // namespace kestrune::test
