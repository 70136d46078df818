// The user's index on disk and the jobs that answer from it first: after any
// change, a new session's checked answer is a fresh walk's and its first
// answer the indexed state; a damaged or foreign index file is set aside.
#include "index/index.h"
#include "search/job.h"
#include "search/listings.h"
#include "search/scan.h"
#include "search/stamps.h"
#include "tests/common/coarsefolders.h"
#include "tests/common/tree.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace kestrune;
using namespace kestrune::test;

namespace {

const SearchQuery kPlan{QStringLiteral("plan"), {QStringLiteral("dwg")}};

// A scan with the search on the way; without `sources`, a fresh walk.
// `once`: as kestrune search checks a root, reading the index folder by
// folder (no first answer).
JobAnswer runScan(const QByteArray &root, std::shared_ptr<FolderSystem> fs, bool sources, JobAnswer *first = nullptr,
                  bool once = false)
{
    ScanRequest request;
    request.root = root;
    request.fs = std::move(fs);
    request.query = kPlan;
    request.useSources = sources;
    request.remember = sources;
    if (once) {
        request.firstAnswer = false;
        request.rememberForSourcesOnly = true;
        request.checkOnce = true;
    }
    const std::shared_ptr<Job> job = startScan(request);
    while (!job->wait(1000)) {
    }
    if (first) {
        *first = job->hasFirst() ? job->first() : JobAnswer{};
    }
    waitForWrites();
    return job->answer();
}

// As the dialog: a scan from the index, its first folder list searched
// joining the scan's check, and the checked list searched again when it
// differs. The checked hits.
PathList dialogHits(const QByteArray &root, std::shared_ptr<FolderSystem> fs, bool cancelCheck = false)
{
    ScanRequest scanning;
    scanning.root = root;
    scanning.fs = fs;
    const std::shared_ptr<Job> scan = startScan(scanning);
    while (!scan->done() && !scan->hasFirst())
        scan->wait(1000);
    if (cancelCheck)
        scan->cancel();
    SearchRequest searching;
    searching.folders = scan->done() ? scan->answer().folders : scan->first().folders;
    searching.query = kPlan;
    searching.root = root;
    searching.fs = fs;
    searching.check = scan;
    auto searched = [&] {
        const std::shared_ptr<Job> job = startSearch(searching);
        while (!job->wait(1000)) {
        }
        return job->answer().hits;
    };
    PathList hits = searched();
    while (!scan->wait(1000)) {
    }
    if (!cancelCheck && scan->answer().folders != searching.folders) {
        searching.folders = scan->answer().folders;
        hits = searched();
    }
    waitForWrites();
    return hits;
}

// As kestrune search --no-verify: the index's answer as it is, streamed;
// the job has ended.
std::shared_ptr<Job> streamUnchecked(const QByteArray &root, PathList *streamed)
{
    ScanRequest request;
    request.root = root;
    request.query = kPlan;
    request.verify = false;
    request.rememberForSourcesOnly = true;
    request.keepFolders = false;
    request.checkOnce = true;
    const std::shared_ptr<Job> job = startScan(request, [=](QByteArrayView hit) { streamed->append(hit.toByteArray()); });
    while (!job->wait(1000)) {
    }
    return job;
}

// What a new process knows: nothing but the index.
void newSession()
{
    waitForWrites();
    forgetListings();
    forgetSourceState();
}

void removeAll(const QByteArray &path)
{
    ::nftw(path.constData(), [](const char *p, const struct stat *, int, FTW *) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
}

void makeFile(const QByteArray &path)
{
    QFile f(QFile::decodeName(path));
    QVERIFY(f.open(QIODevice::WriteOnly));
}

// Each kind of change to a tree that was indexed.
void change(const QByteArray &kind, const Tree &t)
{
    if (kind == "file added") {
        makeFile(t.at("a/plan9.dwg"));
    } else if (kind == "file removed") {
        QVERIFY(::unlink(t.at("a/plan1.dwg").constData()) == 0);
    } else if (kind == "file renamed") {
        QVERIFY(::rename(t.at("a/plan1.dwg").constData(), t.at("a/plan0.dwg").constData()) == 0);
    } else if (kind == "folder added") {
        QVERIFY(::mkdir(t.at("b/new").constData(), 0755) == 0);
        makeFile(t.at("b/new/plan5.dwg"));
    } else if (kind == "folder removed") {
        removeAll(t.at("c"));
    } else if (kind == "folder renamed") {
        QVERIFY(::rename(t.at("c").constData(), t.at("d").constData()) == 0);
    } else if (kind == "file replaced by a folder") {
        QVERIFY(::unlink(t.at("a/plan1.dwg").constData()) == 0);
        QVERIFY(::mkdir(t.at("a/plan1.dwg").constData(), 0755) == 0);
        makeFile(t.at("a/plan1.dwg/plan6.dwg"));
    } else if (kind == "folder replaced by a file") {
        removeAll(t.at("b/plan8.dwg"));
        makeFile(t.at("b/plan8.dwg"));
    } else if (kind == "deep file added") {
        makeFile(t.at("c/c1/c2/plan7.dwg"));
    } else {
        QFAIL(kind.constData());
    }
}

// The real folders, every stamp waiting until released: the checks of
// first answers stay under way, and nothing they read replaces a listing.
class HeldStamps : public FolderSystem {
public:
    bool listSubfolders(const QByteArray &path, QList<QByteArray> *names) override
    {
        return m_real->listSubfolders(path, names);
    }
    bool stamp(const QByteArray &path, FolderStamp *out) override
    {
        {
            std::unique_lock lock(m_mutex);
            m_released.wait(lock, [this] { return m_free; });
        }
        return FolderSystem::stamp(path, out);
    }
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_free = true;
        }
        m_released.notify_all();
    }

private:
    std::unique_ptr<FolderSystem> m_real = makeRealFolderSystem();
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_free = false;
};

JobAnswer firstOf(Job &job)
{
    while (!job.done() && !job.hasFirst())
        job.wait(1000, true);
    return job.hasFirst() ? job.first() : JobAnswer{};
}

const QList<QByteArray> kChanges = {"file added",   "file removed",   "file renamed",
                                    "folder added", "folder removed", "folder renamed",
                                    "file replaced by a folder", "folder replaced by a file",
                                    "deep file added"};

} // namespace

class TestIndex : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void afterChange_data();
    void afterChange();
    void searchJoiningACancelledCheck();
    void unchangedTreeAnswersFromIndex();
    void firstSearchOfTheFirstFolderList();
    void uncheckedStreamedAsTheWalk_data();
    void uncheckedStreamedAsTheWalk();
    void damagedFile_data();
    void damagedFile();
    void sizeBound();
    void forgetAndUnused();
    void noIndexNoListingsKept();
    void writtenInParts_data();
    void writtenInParts();
    void unfinishedWriteNeverTrusted_data();
    void unfinishedWriteNeverTrusted();
    void hostileRows_data();
    void hostileRows();
    void emptiedRootKept_data();
    void emptiedRootKept();

private:
    // The folders the index holds of `root`, as full paths.
    QSet<QByteArray> heldFolders(const QByteArray &root);
    // Rows of the roots table: a write in parts leaves none behind.
    int rootRows();
    QTemporaryDir m_cache;
    QByteArray m_indexPath;
};

namespace {
void fill(Tree &t)
{
    t.add({"a/plan1.dwg", "a/other.txt", "b/plan2.dwg", "b/plan8.dwg/plan3.dwg", "c/c1/c2/plan4.dwg", "c/plan5.DWG"});
}
} // namespace

void TestIndex::initTestCase()
{
    QVERIFY(m_cache.isValid());
}

void TestIndex::init()
{
    m_indexPath = QFile::encodeName(m_cache.path()) + "/kestrune/index.sqlite";
    QFile::remove(QFile::decodeName(m_indexPath));
    setListingSources({std::make_shared<DiskIndex>(m_indexPath)});
    newSession();
}

void TestIndex::cleanup()
{
    newSession();
    setListingSources({});
    setWritePartFolders(0);
    folders::detail::setClockOffsetForTests(0);
}

QSet<QByteArray> TestIndex::heldFolders(const QByteArray &root)
{
    DiskIndex index(m_indexPath);
    StoredRoot stored;
    QString note;
    QSet<QByteArray> held;
    if (!index.load(root, &stored, &note))
        return held;
    for (std::size_t i = 0; i < stored.count(); ++i) {
        const QByteArrayView below = stored.below(stored.folder(i));
        held.insert(below.isEmpty() ? root : root + '/' + below.toByteArray());
    }
    return held;
}

int TestIndex::rootRows()
{
    sqlite3 *db = nullptr;
    int rows = -1;
    if (sqlite3_open_v2(m_indexPath.constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *count = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM roots", -1, &count, nullptr) == SQLITE_OK
            && sqlite3_step(count) == SQLITE_ROW)
            rows = sqlite3_column_int(count, 0);
        sqlite3_finalize(count);
    }
    sqlite3_close(db);
    return rows;
}

void TestIndex::afterChange_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<bool>("sameSecond");
    QTest::addColumn<bool>("once");
    QTest::addColumn<bool>("dialog");
    for (const QByteArray &kind : kChanges) {
        QTest::newRow(("in the same second: " + kind).constData()) << kind << true << false << false;
        QTest::newRow(("later: " + kind).constData()) << kind << false << false << false;
        // Checked by a command, the index read folder by folder.
        QTest::newRow(("command, in the same second: " + kind).constData()) << kind << true << true << false;
        QTest::newRow(("command, later: " + kind).constData()) << kind << false << true << false;
        // The dialog's search, taking what the scan's check confirmed.
        QTest::newRow(("dialog, in the same second: " + kind).constData()) << kind << true << false << true;
        QTest::newRow(("dialog, later: " + kind).constData()) << kind << false << false << true;
    }
}

void TestIndex::afterChange()
{
    QFETCH(QByteArray, kind);
    QFETCH(bool, sameSecond);
    QFETCH(bool, once);
    QFETCH(bool, dialog);
    Tree fresh;
    Tree *t = &fresh;
    fill(fresh);
    std::shared_ptr<FolderSystem> fs;
    if (sameSecond) {
        fs = std::make_shared<CoarseFolders>();
    } else {
        // Indexed later: the clock past the racy window of the tree just
        // made, so that its stamps alone tell a change.
        folders::detail::setClockOffsetForTests(folders::kRacyNs + 1'000'000'000);
    }
    const JobAnswer indexed = runScan(t->root(), fs, true);
    QVERIFY(indexed.hits.size() >= 4);
    change(kind, *t);

    newSession();
    if (dialog) {
        const PathList hits = dialogHits(t->root(), fs);
        QCOMPARE(hits, runScan(t->root(), nullptr, false).hits);
        QVERIFY(hits != indexed.hits);
        return;
    }
    JobAnswer first;
    const JobAnswer checked = runScan(t->root(), fs, true, &first, once);
    const JobAnswer walked = runScan(t->root(), nullptr, false);
    // The first answer is the index's, the checked one a fresh walk's.
    if (!once) {
        QCOMPARE(first.folders, indexed.folders);
        QCOMPARE(first.hits, indexed.hits);
    }
    QCOMPARE(checked.folders, walked.folders);
    QCOMPARE(checked.hits, walked.hits);
    QVERIFY(checked.hits != indexed.hits || checked.folders != indexed.folders);
    if (once) {
        // What is gone went from the index too, not only out of reach.
        QCOMPARE(heldFolders(t->root()), QSet<QByteArray>(walked.folders.cbegin(), walked.folders.cend()));
    }

    // The check went back to the index: the next session starts from it.
    newSession();
    runScan(t->root(), fs, true, &first);
    QCOMPARE(first.folders, walked.folders);
    QCOMPARE(first.hits, walked.hits);
}

// A check that ends early confirms only some folders: the search reads the
// others itself and gives what a search of the folder list gives.
void TestIndex::searchJoiningACancelledCheck()
{
    Tree t;
    fill(t);
    const JobAnswer indexed = runScan(t.root(), nullptr, true);
    change("folder removed", t);
    change("file added", t);
    newSession();
    const PathList hits = dialogHits(t.root(), nullptr, true);
    QCOMPARE(hits, Findinfolders(indexed.folders, kPlan).hits);
}

void TestIndex::unchangedTreeAnswersFromIndex()
{
    Tree t;
    fill(t);
    t.add({"a/link.dwg -> plan1.dwg", "a/planlink.dwg -> ../b", "a/plandangling.dwg -> nowhere"});
    const JobAnswer indexed = runScan(t.root(), nullptr, true);
    newSession();
    std::int64_t asOf = 0;
    QStringList notes;
    QVERIFY(seedFromSources(t.root(), &asOf, &notes));
    QVERIFY(asOf > 0);
    QVERIFY(notes.isEmpty());
    JobAnswer answer;
    QVERIFY(answerFromListings(t.root() + "/", &kPlan, &answer));
    QCOMPARE(answer.folders, indexed.folders);
    QCOMPARE(answer.hits, indexed.hits); // links to files only, as the walk
    QVERIFY(!answerFromListings(t.at("elsewhere"), &kPlan, &answer));
}

// The dialog searches the folder list the index's first answer gave: its
// folders are read where they were loaded, and one listed anew since is read
// from its new listing, as for any other list.
void TestIndex::firstSearchOfTheFirstFolderList()
{
    Tree t;
    fill(t);
    runScan(t.root(), nullptr, true);
    newSession();
    auto fs = std::make_shared<HeldStamps>();
    std::vector<std::shared_ptr<Job>> jobs;
    const auto finish = qScopeGuard([&] {
        fs->release();
        for (const std::shared_ptr<Job> &job : jobs)
            while (!job->wait(1000)) {
            }
    });
    ScanRequest scan;
    scan.root = t.root();
    scan.fs = fs;
    jobs.push_back(startScan(scan));
    const PathList folders = firstOf(*jobs.back()).folders;
    QVERIFY(folders.contains(t.at("b")));

    // b listed anew: plan0.dwg instead of its two names.
    folders::Listing listing;
    listing.add("plan0.dwg");
    listing.files = 1;
    folders::Store::instance().put(t.at("b"), listing);

    auto firstHits = [&](const PathList &list) {
        SearchRequest search;
        search.folders = list;
        search.query = kPlan;
        search.root = t.root();
        search.fs = fs;
        jobs.push_back(startSearch(search));
        return firstOf(*jobs.back()).hits;
    };
    const PathList same = firstHits(folders);
    const PathList copied = firstHits(PathList(folders.cbegin(), folders.cend()));
    QCOMPARE(same, copied);
    QVERIFY(same.contains(t.at("b/plan0.dwg")));
    QVERIFY(!same.contains(t.at("b/plan2.dwg")));
    QVERIFY(same.contains(t.at("b/plan8.dwg/plan3.dwg")));
    QVERIFY(same.contains(t.at("c/c1/c2/plan4.dwg")));
    PathList without = folders;
    without.removeAll(t.at("c/c1/c2"));
    const PathList fewer = firstHits(without);
    QCOMPARE(fewer.size(), same.size() - 1);
    QVERIFY(!fewer.contains(t.at("c/c1/c2/plan4.dwg")));
}

void TestIndex::uncheckedStreamedAsTheWalk_data()
{
    QTest::addColumn<QByteArray>("held");
    QTest::newRow("as the walk stored it") << QByteArray();
    // Subfolders in another order than the walk's (as an older version
    // stored them), a folder no longer held, a row its parent no longer lists.
    QTest::newRow("subfolders out of order") << QByteArray("reversed");
    QTest::newRow("a folder not held") << QByteArray("without c/c1");
    QTest::newRow("a row out of reach") << QByteArray("with x/y");
}

// kestrune search --no-verify: the index's answer streamed in the walk's
// order, the same as the answer of its listings loaded whole.
void TestIndex::uncheckedStreamedAsTheWalk()
{
    QFETCH(QByteArray, held);
    Tree t;
    fill(t);
    t.add({"B/plan b.dwg", "b/Plan a.dwg", "a_/plan.dwg", "aB/PLAN.DWG", "\xc3\x89/plan \xc3\xa9.dwg", "e/plan.dwg",
           "e/" + kGbkPlan + ".dwg", "[/plan.dwg", "a_/link plan.dwg -> plan.dwg", "a_/plan dangling.dwg -> nowhere",
           "a_/plan folder.dwg -> ../b", "d/"});
    const JobAnswer indexed = runScan(t.root(), nullptr, true);
    QVERIFY(indexed.hits.size() >= 10);
    if (!held.isEmpty()) {
        DiskIndex index(m_indexPath);
        StoredRoot stored;
        QString note;
        QVERIFY(index.load(t.root(), &stored, &note));
        RootChanges changes;
        changes.root = t.root();
        changes.walkedNs = stored.writtenNs;
        changes.whole = true;
        for (std::size_t i = 0; i < stored.count(); ++i) {
            const StoredRoot::Folder &f = stored.folder(i);
            const QByteArray below = stored.below(f).toByteArray();
            if (held == "without c/c1" && below == "c/c1")
                continue;
            StoredFolder folder{below.isEmpty() ? t.root() : t.root() + '/' + below, f.stamp, f.takenNs,
                                f.subfolders, f.files, f.links, stored.names(f).toByteArray()};
            if (held == "reversed") {
                QList<QByteArray> names;
                folders::forEachName(folder.names.constData(), f.subfolders, 0, 0, [&](QByteArrayView name, int) {
                    names.prepend(name.toByteArray());
                });
                QByteArray reordered;
                for (const QByteArray &name : std::as_const(names))
                    reordered += char(name.size()) + name;
                folder.names = reordered + folder.names.mid(reordered.size());
            }
            changes.changed.push_back(folder);
        }
        if (held == "with x/y")
            changes.changed.push_back(StoredFolder{t.root() + "/x/y", {}, 0, 0, 1, 0, QByteArray("\x08plan.dwg")});
        QVERIFY(index.store(changes, &note));
    }

    newSession();
    std::int64_t asOf = 0;
    QVERIFY(seedFromSources(t.root(), &asOf, nullptr));
    JobAnswer whole;
    QVERIFY(answerFromListings(t.root(), &kPlan, &whole));
    if (held == "without c/c1") {
        QCOMPARE(whole.unreadable, 1);
        QVERIFY(whole.hits.size() < indexed.hits.size());
    } else {
        QCOMPARE(whole.hits, indexed.hits);
        QCOMPARE(whole.unreadable, 0);
    }

    newSession();
    PathList streamed;
    const std::shared_ptr<Job> job = streamUnchecked(t.root(), &streamed);
    QCOMPARE(streamed, whole.hits);
    QCOMPARE(job->answer().unreadable, whole.unreadable);
    QCOMPARE(job->answer().asOfNs, asOf);
    // Nothing of it is kept in the process.
    QCOMPARE(rememberedListings().folders, 0);
}

void TestIndex::damagedFile_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::newRow("truncated") << QByteArray("truncated");
    QTest::newRow("garbage") << QByteArray("garbage");
    QTest::newRow("another user's") << QByteArray("foreign");
    QTest::newRow("a FIFO") << QByteArray("fifo");
    QTest::newRow("a folder") << QByteArray("folder");
    QTest::newRow("another program's SQLite file") << QByteArray("sqlite");
}

void TestIndex::damagedFile()
{
    QFETCH(QByteArray, kind);
    Tree t;
    for (int i = 0; i < 300; ++i)
        t.add({"f" + QByteArray::number(i) + "/plan" + QByteArray::number(i) + "-a-rather-long-name.dwg"});
    const JobAnswer indexed = runScan(t.root(), nullptr, true);
    newSession();
    setListingSources({}); // the index file is closed
    const QByteArray path = m_indexPath;
    if (kind == "truncated") {
        struct stat st;
        QVERIFY(::stat(path.constData(), &st) == 0);
        QVERIFY(st.st_size > 8192);
        QVERIFY(::truncate(path.constData(), st.st_size / 2) == 0);
    } else if (kind == "garbage") {
        QFile f(QFile::decodeName(path));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QByteArray junk;
        for (int i = 0; i < 20000; ++i)
            junk.append(char(i * 7919 % 251));
        f.write(junk);
    } else if (kind == "foreign") {
        if (::chown(path.constData(), 4242, 4242) != 0)
            QSKIP("files can be given to another user only as root");
    } else if (kind == "fifo") {
        QVERIFY(::unlink(path.constData()) == 0);
        QVERIFY(::mkfifo(path.constData(), 0600) == 0);
    } else if (kind == "folder") {
        QVERIFY(::unlink(path.constData()) == 0);
        QVERIFY(::mkdir(path.constData(), 0700) == 0);
    } else {
        QVERIFY(::unlink(path.constData()) == 0);
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(path.constData(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    // The next session works, says what it set aside, and builds anew.
    auto index = std::make_shared<DiskIndex>(path);
    setListingSources({index});
    StoredRoot stored;
    QString note;
    QVERIFY(!index->load(t.root(), &stored, &note));
    QVERIFY2(note.contains(QLatin1String("set aside")), qPrintable(note));
    QVERIFY(!index->setAsidePath().isEmpty());
    QVERIFY(QFileInfo::exists(QFile::decodeName(index->setAsidePath())));
    const JobAnswer checked = runScan(t.root(), nullptr, true);
    QCOMPARE(checked.folders, indexed.folders);
    QCOMPARE(checked.hits, indexed.hits);
    struct stat st;
    QVERIFY(::lstat(path.constData(), &st) == 0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(st.st_uid, ::geteuid());
    QCOMPARE(st.st_mode & 0777, 0600u);
    newSession();
    JobAnswer first;
    runScan(t.root(), nullptr, true, &first);
    QCOMPARE(first.hits, indexed.hits);
    if (kind == "folder")
        removeAll(index->setAsidePath());
}

void TestIndex::sizeBound()
{
    Tree t;
    QList<QByteArray> entries;
    for (int f = 0; f < 1000; ++f) {
        const QByteArray folder = "d" + QByteArray::number(f / 50) + "/folder-" + QByteArray::number(f);
        for (int n = 0; n < 10; ++n)
            entries.append(folder + "/drawing-" + QByteArray::number(n) + "-of-this-folder.dwg");
    }
    t.add(entries);
    const JobAnswer walked = runScan(t.root(), nullptr, true);
    qint64 nameBytes = 0;
    for (const QByteArray &folder : walked.folders)
        nameBytes += folder.size() - folder.lastIndexOf('/') - 1;
    for (const QByteArray &e : std::as_const(entries))
        nameBytes += e.size() - e.lastIndexOf('/') - 1;
    newSession();
    setListingSources({}); // closed: the journal is folded into the file
    const qint64 size = QFileInfo(QFile::decodeName(m_indexPath)).size();
    const qint64 bound = 2 * nameBytes + 64 * walked.folders.size();
    QVERIFY2(size <= bound, qPrintable(QStringLiteral("%1 bytes, at most %2").arg(size).arg(bound)));
}

void TestIndex::forgetAndUnused()
{
    Tree t1, t2;
    fill(t1);
    fill(t2);
    runScan(t1.root(), nullptr, true);
    runScan(t2.root(), nullptr, true);
    newSession();
    setListingSources({});
    {
        DiskIndex index(m_indexPath);
        QString note;
        QVERIFY(index.forget(t1.root(), &note));
        QVERIFY(!index.forget(t1.root(), &note));
        StoredRoot stored;
        QVERIFY(!index.load(t1.root(), &stored, &note));
        QVERIFY(index.load(t2.root(), &stored, &note));
    }
    // A root no one used for 90 days goes when the file is next opened.
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(m_indexPath.constData(), &db), SQLITE_OK);
    const std::int64_t old = folders::nowNs() - DiskIndex::kUnusedNs - 1'000'000'000;
    const QByteArray sql = "UPDATE roots SET used = " + QByteArray::number(qint64(old));
    QCOMPARE(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    DiskIndex index(m_indexPath);
    StoredRoot stored;
    QString note;
    QVERIFY(!index.load(t2.root(), &stored, &note));
}

// A command keeps listings only to write them to the index: where none can
// be made, the walk keeps nothing, and answers as a fresh walk.
void TestIndex::noIndexNoListingsKept()
{
    Tree t;
    fill(t);
    const QByteArray notAFolder = t.at("a/other.txt");
    setListingSources({std::make_shared<DiskIndex>(notAFolder + "/kestrune/index.sqlite")});
    ScanRequest request;
    request.root = t.root();
    request.query = kPlan;
    request.firstAnswer = false;
    request.rememberForSourcesOnly = true;
    const std::shared_ptr<Job> job = startScan(request);
    while (!job->wait(1000)) {
    }
    waitForWrites();
    QCOMPARE(rememberedListings().folders, 0);
    const JobAnswer walked = runScan(t.root(), nullptr, false);
    QCOMPARE(job->answer().folders, walked.folders);
    QCOMPARE(job->answer().hits, walked.hits);
    QVERIFY(!job->notes().isEmpty()); // says the index cannot be used
}

void TestIndex::writtenInParts_data()
{
    QTest::addColumn<QByteArray>("how");
    QTest::addColumn<int>("partFolders");
    for (const int part : {1, 3}) {
        const QByteArray size = " in parts of " + QByteArray::number(part);
        for (const char *how : {"scanned by the dialog", "built by a command", "changed, then checked by a command"})
            QTest::newRow((how + size).constData()) << QByteArray(how) << part;
    }
}

// A write too large for one part is written part by part; once it ends the
// index holds exactly what a walk finds, and nothing of the parts is left.
void TestIndex::writtenInParts()
{
    QFETCH(QByteArray, how);
    QFETCH(int, partFolders);
    setWritePartFolders(std::size_t(partFolders));
    Tree t;
    fill(t);
    const bool command = how != "scanned by the dialog";
    runScan(t.root(), nullptr, true, nullptr, command);
    if (how.startsWith("changed")) {
        change("deep file added", t);
        change("folder added", t);
        change("file removed", t);
        t.add({"a/more/plan10.dwg", "a/more/deeper/plan11.dwg"});
        newSession();
        runScan(t.root(), nullptr, true, nullptr, true);
    }
    const JobAnswer walked = runScan(t.root(), nullptr, false);
    QCOMPARE(heldFolders(t.root()), QSet<QByteArray>(walked.folders.cbegin(), walked.folders.cend()));
    QCOMPARE(rootRows(), 1);
    newSession();
    JobAnswer first;
    runScan(t.root(), nullptr, true, &first);
    QCOMPARE(first.folders, walked.folders);
    QCOMPARE(first.hits, walked.hits);
}

void TestIndex::unfinishedWriteNeverTrusted_data()
{
    QTest::addColumn<bool>("whole");
    QTest::addColumn<bool>("once");
    QTest::newRow("first write, then the dialog") << true << false;
    QTest::newRow("first write, then a command") << true << true;
    QTest::newRow("changes to a held root, then the dialog") << false << false;
    QTest::newRow("changes to a held root, then a command") << false << true;
}

// A write in parts that never ended (its process killed) leaves a root no
// one answers from: the next run walks, answers what the folders hold, and
// writes the root whole.
void TestIndex::unfinishedWriteNeverTrusted()
{
    QFETCH(bool, whole);
    QFETCH(bool, once);
    Tree t;
    fill(t);
    if (!whole) {
        runScan(t.root(), nullptr, true, nullptr, true);
        QVERIFY(!heldFolders(t.root()).isEmpty());
    }
    {
        // A part that would be believed if it were read: the root's own
        // stamp, listed long after its last change, naming a drawing that is
        // not there.
        DiskIndex index(m_indexPath);
        QString note;
        std::unique_ptr<RootWriter> writer = index.writeInParts(t.root(), whole, folders::nowNs(), &note);
        QVERIFY2(writer, qPrintable(note));
        struct stat st;
        QVERIFY(::stat(t.root().constData(), &st) == 0);
        StoredFolder ghost;
        ghost.path = t.root();
        ghost.stamp = FolderStamp{std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                                  std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
                                  std::uint64_t(st.st_ino), std::uint64_t(st.st_dev)};
        ghost.takenNs = folders::nowNs() + 3600LL * 1'000'000'000;
        ghost.files = 1;
        ghost.names = QByteArray("\x0e" "plan-ghost.dwg");
        RootChanges part;
        part.changed.push_back(ghost);
        QVERIFY2(writer->add(part, &note), qPrintable(note));
    } // never finished
    QVERIFY(heldFolders(t.root()).isEmpty());
    newSession();
    std::int64_t asOf = 0;
    QVERIFY(!seedFromSources(t.root(), &asOf, nullptr));
    newSession();
    JobAnswer first;
    const JobAnswer checked = runScan(t.root(), nullptr, true, &first, once);
    QVERIFY(!first.hits.contains(t.at("plan-ghost.dwg")));
    const JobAnswer walked = runScan(t.root(), nullptr, false);
    QCOMPARE(checked.folders, walked.folders);
    QCOMPARE(checked.hits, walked.hits);
    // Written whole by that run, and the unfinished write is gone.
    QCOMPARE(heldFolders(t.root()), QSet<QByteArray>(walked.folders.cbegin(), walked.folders.cend()));
    QCOMPARE(rootRows(), 1);
}

QTEST_GUILESS_MAIN(TestIndex)
#include "test_index.moc"

namespace {

// Each name as the index keeps it: a length byte, then the name.
QByteArray stored(const QList<QByteArray> &names)
{
    QByteArray out;
    for (const QByteArray &name : names)
        out += char(name.size()) + name;
    return out;
}

} // namespace

void TestIndex::hostileRows_data()
{
    QTest::addColumn<QByteArray>("below"); // the row changed
    QTest::addColumn<QList<QByteArray>>("subfolders");
    QTest::addColumn<QList<QByteArray>>("files");
    QTest::addColumn<int>("repeat"); // each subfolder this many times, four levels down
    const QList<QByteArray> none;
    const QList<QByteArray> top{"a", "b", "d"};
    QTest::newRow("file up and out") << QByteArray() << top << QList<QByteArray>{"../outside/plan_secret.dwg"} << 1;
    QTest::newRow("absolute file") << QByteArray() << top << QList<QByteArray>{"/tmp/plan_abs.dwg"} << 1;
    QTest::newRow("file with NUL") << QByteArray() << top << QList<QByteArray>{QByteArray("plan\0x.dwg", 10)} << 1;
    QTest::newRow("file named ..") << QByteArray("a") << none << QList<QByteArray>{"..", "plan1.dwg"} << 1;
    QTest::newRow("subfolder ..") << QByteArray() << QList<QByteArray>{"a", "b", "d", ".."} << none << 1;
    QTest::newRow("subfolder .") << QByteArray() << QList<QByteArray>{"a", ".", "b", "d"} << none << 1;
    QTest::newRow("subfolder a/../..") << QByteArray() << QList<QByteArray>{"a", "b", "d", "a/../.."} << none << 1;
    QTest::newRow("row below ..") << QByteArray("../outside") << none << QList<QByteArray>{"plan_secret.dwg"} << 1;
    QTest::newRow("row with an empty part") << QByteArray("a//") << none << QList<QByteArray>{"plan9.dwg"} << 1;
    QTest::newRow("subfolders repeated") << QByteArray() << none << none << 200;
}

// Rows of the index file that name what no folder holds ("..", a "/", a
// NUL, the same subfolder again and again) never lead a search out of its
// root or round and round: every kind of answer is the fresh walk's.
void TestIndex::hostileRows()
{
    QFETCH(QByteArray, below);
    QFETCH(QList<QByteArray>, subfolders);
    QFETCH(QList<QByteArray>, files);
    QFETCH(int, repeat);
    Tree t;
    t.add({"outside/plan_secret.dwg", "r/a/plan1.dwg", "r/b/plan2.dwg", "r/d/e/f/g/plan3.dwg"});
    const QByteArray root = t.at("r");
    const JobAnswer walked = runScan(root, nullptr, false);
    QCOMPARE(walked.hits.size(), 3);
    runScan(root, nullptr, true);

    // The rows rewritten as stored long after their folders last changed,
    // so that a check trusts them.
    {
        DiskIndex index(m_indexPath);
        StoredRoot held;
        QString note;
        QVERIFY(index.load(root, &held, &note));
        RootChanges changes;
        changes.root = root;
        changes.walkedNs = held.writtenNs;
        changes.whole = true;
        for (std::size_t i = 0; i < held.count(); ++i) {
            const StoredRoot::Folder &f = held.folder(i);
            const QByteArray rel = held.below(f).toByteArray();
            StoredFolder folder{rel.isEmpty() ? root : root + '/' + rel, f.stamp,
                                std::max(f.stamp.mtimeNs, f.stamp.ctimeNs) + 10 * folders::kRacyNs,
                                f.subfolders, f.files, f.links, held.names(f).toByteArray()};
            if (repeat > 1 && f.subfolders > 0) {
                // d, d/e, d/e/f and d/e/f/g: each level names the next one `repeat` times.
                const QByteArray next = rel.isEmpty() ? "d" : QByteArray(1, char(rel.back() + 1));
                QList<QByteArray> names;
                qsizetype bytes = 0;
                folders::forEachName(folder.names.constData(), f.subfolders, 0, 0, [&](QByteArrayView name, int) {
                    bytes += 1 + name.size();
                    for (int k = 0; k < (name == next ? repeat : 1); ++k)
                        names.append(name.toByteArray());
                });
                folder.subfolders = std::uint32_t(names.size());
                folder.names = stored(names) + folder.names.mid(bytes);
            } else if (rel == below && !(subfolders.isEmpty() && files.isEmpty())) {
                folder.subfolders = std::uint32_t(subfolders.size());
                folder.files = std::uint32_t(files.size());
                folder.links = 0;
                folder.names = stored(subfolders + files);
            }
            changes.changed.push_back(folder);
        }
        // Rows no subfolder name leads to.
        if (below.startsWith("..") || below == "a//")
            changes.changed.push_back(StoredFolder{root + '/' + below, {}, 0, 0, 1, 0, stored(files)});
        QVERIFY(index.store(changes, &note));
    }

    auto inRoot = [&](const PathList &hits) {
        for (const QByteArray &hit : hits) {
            if (!hit.startsWith(root + '/') || hit.contains("/../") || hit.contains('\0') || hit.contains("//"))
                return false;
        }
        return true;
    };

    // The dialog: the listings loaded whole answer first, then the check.
    newSession();
    std::int64_t asOf = 0;
    QStringList notes;
    QVERIFY(seedFromSources(root, &asOf, &notes) || below.isEmpty());
    if (repeat == 1)
        QVERIFY2(notes.join('\n').contains("names no folder can hold"), qPrintable(notes.join('\n')));
    JobAnswer first;
    answerFromListings(root, &kPlan, &first);
    QVERIFY2(inRoot(first.hits), qPrintable(first.hits.join(' ')));
    QVERIFY(first.hits.size() <= walked.hits.size());
    newSession();
    QCOMPARE(runScan(root, nullptr, true).hits, walked.hits);

    // kestrune search: checked folder by folder.
    newSession();
    QCOMPARE(runScan(root, nullptr, true, nullptr, true).hits, walked.hits);

    // kestrune search --no-verify: the rows as they are.
    newSession();
    PathList streamed;
    streamUnchecked(root, &streamed);
    QVERIFY2(inRoot(streamed), qPrintable(streamed.join(' ')));
    // The first answers wrote back what they read afresh.
    QCOMPARE(streamed, walked.hits);
}

void TestIndex::emptiedRootKept_data()
{
    QTest::addColumn<bool>("once"); // as kestrune search checks it, else as the dialog
    QTest::newRow("dialog") << false;
    QTest::newRow("command") << true;
}

// A share that is not mounted shows its mount point, an empty folder: the
// index keeps what it held and says so, and once the share is back it
// answers from what it kept.
void TestIndex::emptiedRootKept()
{
    QFETCH(bool, once);
    Tree t;
    t.add({"share/a/plan1.dwg", "share/b/c/plan2.dwg"});
    const QByteArray root = t.at("share");
    const JobAnswer indexed = runScan(root, nullptr, true, nullptr, once);
    QCOMPARE(indexed.hits.size(), 2);
    const QSet<QByteArray> held = heldFolders(root);
    QCOMPARE(held.size(), 4);

    QVERIFY(::rename(root.constData(), t.at("away").constData()) == 0);
    QVERIFY(::mkdir(root.constData(), 0755) == 0);
    newSession();
    ScanRequest request;
    request.root = root;
    request.query = kPlan;
    request.useSources = request.remember = true;
    if (once) {
        request.firstAnswer = false;
        request.rememberForSourcesOnly = true;
        request.checkOnce = true;
    }
    const std::shared_ptr<Job> job = startScan(request);
    while (!job->wait(1000)) {
    }
    waitForWrites();
    QVERIFY(job->answer().hits.isEmpty()); // the folders decide
    QCOMPARE(job->answer().emptiedFrom, 4);
    QVERIFY2(job->notes().join('\n').contains("is empty now (it held 4 folders"), qPrintable(job->notes().join('\n')));
    QCOMPARE(heldFolders(root), held);

    // The share back: the next session answers from what was kept.
    QVERIFY(::rmdir(root.constData()) == 0);
    QVERIFY(::rename(t.at("away").constData(), root.constData()) == 0);
    newSession();
    JobAnswer first;
    QCOMPARE(runScan(root, nullptr, true, &first).hits, indexed.hits);
    QCOMPARE(first.hits, indexed.hits);
}
