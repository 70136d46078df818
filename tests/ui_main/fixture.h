// What the main window tests stand on: folder trees on disk, the settings
// file, the sets file, and the message boxes answered through the seam.
#pragma once

#include "ui/shared/module3.h"
#include "ui/shared/dialogs.h"
#include "sets/setsfile.h"
#include "settings/settings.h"
#include "tests/common/tree.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QListView>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace kestrune::test {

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

// The hit list (List1, a view over its model), row by row.
inline int rowCount(const QListView *list)
{
    return list->model()->rowCount();
}

inline QString rowText(const QListView *list, int row)
{
    return list->model()->index(row, 0).data().toString();
}

inline QModelIndex rowIndex(const QListView *list, int row)
{
    return list->model()->index(row, 0);
}

// As a click on the row does: current and selected.
inline void selectRow(QListView *list, int row)
{
    list->setCurrentIndex(rowIndex(list, row));
}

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
