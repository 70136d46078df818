// The name index inside the user's index: where it narrows a query, the
// answers it gives (unchecked, and checked against the folders' stamps)
// are those of reading every name; an index file of an earlier layout is
// built anew, never read as it is.
#include "index/index.h"
#include "search/job.h"
#include "search/listings.h"
#include "search/namegrams.h"
#include "search/stamps.h"
#include "tests/common/tree.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <memory>

using namespace kestrune;
using namespace kestrune::test;

namespace {

// A scan searching on the way: with `sources`, from the index (`once`: as
// kestrune search checks a root); without, a fresh walk. The hits.
PathList scanned(const QByteArray &root, const SearchQuery &query, bool sources, bool once = false)
{
    ScanRequest request;
    request.root = root;
    request.query = query;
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
    waitForWrites();
    return job->answer().hits;
}

// As kestrune search --no-verify: the index's answer, streamed.
PathList unchecked(const QByteArray &root, const SearchQuery &query, QStringList *notes = nullptr)
{
    ScanRequest request;
    request.root = root;
    request.query = query;
    request.verify = false;
    request.rememberForSourcesOnly = true;
    request.keepFolders = false;
    request.checkOnce = true;
    PathList hits;
    const std::shared_ptr<Job> job =
        startScan(request, [&](QByteArrayView hit) { hits.append(hit.toByteArray()); });
    while (!job->wait(1000)) {
    }
    waitForWrites();
    if (notes)
        *notes = job->notes();
    return hits;
}

void newSession()
{
    waitForWrites();
    forgetListings();
    forgetSourceState();
}

std::int64_t userVersion(const QByteArray &path)
{
    sqlite3 *db = nullptr;
    std::int64_t version = -1;
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            version = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return version;
}

} // namespace

class TestNameIndex : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void sameHitsAsEveryName_data();
    void sameHitsAsEveryName();
    void earlierLayout_data();
    void earlierLayout();

private:
    QTemporaryDir m_cache;
    QByteArray m_indexPath;
    std::unique_ptr<Tree> m_tree;
};

void TestNameIndex::initTestCase()
{
    QVERIFY(m_cache.isValid());
    m_tree = std::make_unique<Tree>();
    m_tree->add({"a/plan1.dwg", "a/PLAN2.DWG", "a/other.dwg", "a/b/Plan a_b.dwg", "a/b/50% plan.dxf", "a/b/plan.txt",
                 "c/\xe5\xb9\xb3\xe9\x9d\xa2\xe5\x9b\xbe" "2.dwg", "c/" + kGbkPlan + ".dwg",
                 "c/d/e/\xe5\xb9\xb3\xe9\x9d\xa2\xe5\xb8\x83\xe7\xbd\xae.dwg", "c/d/planning.dwg",
                 "f/x%_y.dwg", "f/ab_c.dwg", "f/abxc.dwg", "z/Zplan.dwg", "z/link plan.dwg -> ../a/plan1.dwg",
                 "z/dangling plan.dwg -> nowhere", "B/plan b.dwg", "b/plan.dwg", "\xc3\x89/plan \xc3\xa9.dwg",
                 "plan.dwg/plan3.dwg", "empty/"});
    // Past the racy window (the clock moved, not waited for): a check then
    // trusts the stamps alone.
    folders::detail::setClockOffsetForTests(folders::kRacyNs + 1'000'000'000);
}

void TestNameIndex::cleanupTestCase()
{
    folders::detail::setClockOffsetForTests(0);
}

void TestNameIndex::init()
{
    m_indexPath = QFile::encodeName(m_cache.path()) + "/kestrune/index.sqlite";
    QDir(QFile::decodeName(QFile::encodeName(m_cache.path()) + "/kestrune")).removeRecursively();
    setListingSources({std::make_shared<DiskIndex>(m_indexPath)});
    newSession();
}

void TestNameIndex::cleanup()
{
    newSession();
    setListingSources({});
}

void TestNameIndex::sameHitsAsEveryName_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("extensions");
    QTest::addColumn<bool>("pinyin");
    QTest::addColumn<bool>("narrows"); // the name index is asked
    QTest::addColumn<int>("hits");     // of a fresh walk
    QTest::newRow("plain") << "plan" << "dwg" << false << true << 10;
    QTest::newRow("other case") << "PLAN" << "dwg" << false << true << 10;
    QTest::newRow("several extensions") << "plan" << "dwg;dxf" << false << true << 11;
    QTest::newRow("Chinese, UTF-8 and GBK names") << QString::fromUtf8("平面图") << "dwg" << false << true << 2;
    QTest::newRow("accented, folded") << QString::fromUtf8("AN É") << "dwg" << false << true << 1;
    QTest::newRow("two characters") << QString::fromUtf8("平面") << "dwg" << false << false << 3;
    QTest::newRow("one character") << "p" << "dwg" << false << false << 10;
    QTest::newRow("star, short runs") << "pl*n" << "dwg" << false << false << 10;
    QTest::newRow("star, a run of three") << "pla*1" << "dwg" << false << true << 1;
    QTest::newRow("question mark") << "pla?" << "dwg" << false << true << 10;
    QTest::newRow("question mark, short runs") << "p?an" << "dwg" << false << false << 10;
    QTest::newRow("underscore") << "b_c" << "dwg" << false << true << 1;
    QTest::newRow("percent") << "50%" << "dxf" << false << true << 1;
    QTest::newRow("percent and underscore") << "%_y" << "dwg" << false << true << 1;
    QTest::newRow("no hit") << "nowhere at all" << "dwg" << false << true << 0;
    QTest::newRow("pinyin initials") << "pmt" << "dwg" << true << false << 2;
    QTest::newRow("pinyin syllables") << "pingmian" << "dwg" << true << false << 3;
}

// Unchecked and checked, from the index, the hits are a fresh walk's; the
// index is asked where the text has three characters in a row.
void TestNameIndex::sameHitsAsEveryName()
{
    QFETCH(QString, text);
    QFETCH(QString, extensions);
    QFETCH(bool, pinyin);
    QFETCH(bool, narrows);
    QFETCH(int, hits);
    const QByteArray root = m_tree->root();
    const SearchQuery query{text, extensionsFromText(extensions), pinyin};
    const PathList walked = scanned(root, query, false);
    QCOMPARE(walked.size(), hits);
    scanned(root, query, true); // indexed

    newSession();
    QCOMPARE(unchecked(root, query), walked);
    newSession();
    QCOMPARE(scanned(root, query, true, true), walked);

    // What the index itself gives: every folder with a hit, each once.
    DiskIndex index(m_indexPath);
    QSet<QByteArray> given;
    qsizetype unheld = -1;
    QString note;
    const int got = index.eachCandidate(root, namegrams::of(query), nullptr, &unheld,
                                        [&](const FolderRow &row) { given.insert(row.below.toByteArray()); }, &note);
    QCOMPARE(got, narrows ? 1 : -1);
    if (narrows) {
        QCOMPARE(unheld, 0);
        for (const QByteArray &hit : walked) {
            const QByteArray folder = hit.left(hit.lastIndexOf('/'));
            QVERIFY2(given.contains(folder == root ? QByteArray() : folder.mid(root.size() + 1)), hit.constData());
        }
    }
}

void TestNameIndex::earlierLayout_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("setAside"); // else removed: ours, of a layout before this one
    QTest::newRow("the first layout") << 1 << false;
    QTest::newRow("a later layout") << 3 << true;
}

// A file of another layout is never read as this one: an earlier one of
// ours is built anew, a later one set aside; the answers are a fresh walk's.
void TestNameIndex::earlierLayout()
{
    QFETCH(int, version);
    QFETCH(bool, setAside);
    const QByteArray root = m_tree->root();
    const SearchQuery query{QStringLiteral("plan"), {QStringLiteral("dwg")}};
    const PathList walked = scanned(root, query, false);
    {
        QVERIFY(QDir().mkpath(QFile::decodeName(m_indexPath.left(m_indexPath.lastIndexOf('/')))));
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(m_indexPath.constData(), &db), SQLITE_OK);
        // The first layout, holding the root with a hit that is not there.
        const QByteArray sql =
            "PRAGMA application_id=" + QByteArray::number(0x4b535458) + ";PRAGMA user_version="
            + QByteArray::number(version)
            + ";CREATE TABLE roots(id INTEGER PRIMARY KEY, path BLOB NOT NULL UNIQUE, written INTEGER NOT NULL,"
              " used INTEGER NOT NULL);"
              "CREATE TABLE folders(root INTEGER NOT NULL, path BLOB NOT NULL, mtime INTEGER NOT NULL,"
              " ctime INTEGER NOT NULL, inode INTEGER NOT NULL, device INTEGER NOT NULL, taken INTEGER NOT NULL,"
              " subfolders INTEGER NOT NULL, files INTEGER NOT NULL, links INTEGER NOT NULL, names BLOB NOT NULL,"
              " PRIMARY KEY(root, path)) WITHOUT ROWID;"
              "INSERT INTO roots VALUES(1, CAST('" + root + "' AS BLOB), 1, 9e18);"
              "INSERT INTO folders VALUES(1, x'', 0, 0, 0, 0, 0, 0, 1, 0, CAST(x'0c' || CAST('plan_old.dwg' AS BLOB) AS BLOB));";
        QCOMPARE(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    newSession();
    setListingSources({std::make_shared<DiskIndex>(m_indexPath)});
    QStringList notes;
    QCOMPARE(unchecked(root, query, &notes), walked);
    QVERIFY2(notes.join('\n').contains(setAside ? "another layout" : "earlier layout"), qPrintable(notes.join('\n')));
    const QStringList aside =
        QDir(QFile::decodeName(m_indexPath.left(m_indexPath.lastIndexOf('/')))).entryList({"*set-aside*"}, QDir::Files);
    QCOMPARE(!aside.isEmpty(), setAside);
    QCOMPARE(userVersion(m_indexPath), 2);
    // Built anew by that walk: the next answer comes from it.
    newSession();
    QCOMPARE(unchecked(root, query), walked);
}

QTEST_GUILESS_MAIN(TestNameIndex)
#include "test_nameindex.moc"
