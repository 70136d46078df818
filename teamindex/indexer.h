// Keeps the team index of some roots equal to their folders: one walk into
// the database, then the changes, by file system events where the files
// are local, else by asking each folder's stamp again on a period.
#pragma once

#include "teamindex/database.h"
#include "teamindex/store.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace kestrune::teamindex {

struct IndexerOptions {
    QByteArray database;
    QList<QByteArray> roots; // absolute, cleaned
    enum class Follow { None, Auto, Events, Poll } follow = Follow::None;
    int pollSeconds = 60;
    int batchFolders = 2000;
    std::function<bool()> stopRequested;      // checked often
    std::function<void(const QString &)> log; // progress and trouble, one line each
};

class Indexer {
public:
    explicit Indexer(IndexerOptions options);
    ~Indexer();

    // Connects, creates the schema, brings every root up to date; false and
    // error() when that failed.
    bool start();
    // Then follows changes until stopRequested (or a failure: false). A
    // database that goes away is waited for, with a growing pause.
    bool follow();

    QString error() const { return m_error; }

    struct Totals {
        qint64 listed = 0;    // folders read
        qint64 unchanged = 0; // folders whose stamp said nothing changed
        qint64 written = 0;   // folders whose rows were written
        qint64 writeMs = 0;   // time spent writing them
    };
    Totals totals() const { return m_totals; }

private:
    struct Root;
    bool connect(bool first);
    bool lost() const;
    bool reconnect();
    bool syncAll(bool report);
    bool sync(Root &root, const QList<QByteArray> &starts, bool force, bool everything);
    struct Pending;
    bool flush(Root &root, Batch &batch, bool last);
    bool finishWrite();
    void watch(Root &root, const QByteArray &path);
    bool followEvents();
    bool followPoll();

    IndexerOptions m_options;
    Connection m_db;
    std::vector<std::unique_ptr<Root>> m_roots;
    std::unique_ptr<Pending> m_pending;
    int m_inotify = -1;
    Totals m_totals;
    QString m_error;
};

} // namespace kestrune::teamindex
