// The hit list's model: what it shows of the engine's list, and how an
// update in place keeps a view's selection.
#include "ui/main/hitmodel.h"

#include <QAbstractItemModelTester>
#include <QItemSelectionModel>
#include <QListView>
#include <QSignalSpy>
#include <QTest>

using namespace kestrune;

namespace {

// "周边平面图.dwg" as GBK bytes: not UTF-8.
const QByteArray kGbkName = QByteArray::fromHex("d6dcb1dfc6bdc3e6cdbc") + ".dwg";

// Checks HitModel against Qt's model tester. setHits replaces the rows with the list's non-empty
// entries and shows each one as text, while BytesRole, bytesAt and rowOf keep the raw bytes. The
// model holds the caller's list by sharing it, not by copying it. updateHits is checked with a
// QListView attached: when the surviving entries keep their order it returns true and emits only
// runs of row removals and insertions, so a persistent index on the selected hit moves with it;
// when their order changes it returns false and resets.
PathList paths(const QList<const char *> &names)
{
    PathList list;
    for (const char *name : names)
        list.append(QByteArray(name));
    return list;
}

QStringList shown(const HitModel &model)
{
    QStringList rows;
    for (int row = 0; row < model.rowCount(); ++row)
        rows.append(model.index(row).data().toString());
    return rows;
}

} // namespace

class TestHitModel : public QObject {
    Q_OBJECT
private slots:
    void set_data();
    void set();
    void sharedNotCopied();
    void update_data();
    void update();
};

void TestHitModel::set_data()
{
    QTest::addColumn<PathList>("hits");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<PathList>("bytes");

    QTest::newRow("none") << PathList{} << QStringList{} << PathList{};
    QTest::newRow("utf-8") << paths({"/r/a.dwg", "/r/平面图.dwg"}) << QStringList{"/r/a.dwg", "/r/平面图.dwg"}
                           << paths({"/r/a.dwg", "/r/平面图.dwg"});
    // Empty entries produce no row, so these six entries give two rows, and row numbers count only
    // the non-empty ones.
    QTest::newRow("empty entries skipped") << paths({"", "/r/a.dwg", "", "", "/r/b.dwg", ""})
                                           << QStringList{"/r/a.dwg", "/r/b.dwg"}
                                           << paths({"/r/a.dwg", "/r/b.dwg"});
    // Shown in its readable form; the role gives the bytes as they are.
    QTest::newRow("gbk name") << PathList{"/r/" + kGbkName} << QStringList{"/r/周边平面图.dwg"}
                              << PathList{"/r/" + kGbkName};
}

void TestHitModel::set()
{
    QFETCH(PathList, hits);
    QFETCH(QStringList, rows);
    QFETCH(PathList, bytes);
    HitModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Filling the model with another list first makes the second setHits a replacement, so the
    // tester also sees the old rows go, even when the new list is empty.
    model.setHits(paths({"/old/x.dwg"}));
    model.setHits(hits);
    QCOMPARE(shown(model), rows);
    for (int row = 0; row < model.rowCount(); ++row) {
        QCOMPARE(model.index(row).data(HitModel::BytesRole).toByteArray(), bytes.at(row));
        QCOMPARE(model.bytesAt(row), bytes.at(row));
        QCOMPARE(model.rowOf(bytes.at(row)), row);
    }
    // One past the last row is out of range: bytesAt returns an empty array, and the index there
    // is invalid, so BytesRole yields no value.
    QCOMPARE(model.bytesAt(model.rowCount()), QByteArray());
    QVERIFY(!model.index(model.rowCount()).data(HitModel::BytesRole).isValid());
}

void TestHitModel::sharedNotCopied()
{
    PathList hits = paths({"/r/a.dwg", "/r/b.dwg"});
    HitModel model;
    model.setHits(hits);
    // isSharedWith is true only when both lists use one implicitly shared buffer, so this shows
    // setHits made no deep copy.
    QVERIFY(model.hits().isSharedWith(hits));
    // The caller's list changing later leaves the rows as they were.
    hits[0] = "/r/z.dwg";
    // Writing to hits detaches the caller's copy, so the model's buffer keeps the old first entry.
    QCOMPARE(model.bytesAt(0), QByteArray("/r/a.dwg"));
}

void TestHitModel::update_data()
{
    QTest::addColumn<PathList>("before");
    QTest::addColumn<PathList>("after");
    QTest::addColumn<QByteArray>("selected");
    QTest::addColumn<bool>("inPlace");
    QTest::addColumn<int>("removes"); // runs of rows removed
    QTest::addColumn<int>("inserts"); // runs of rows inserted

    const PathList abcde = paths({"/a", "/b", "/c", "/d", "/e"});
    QTest::newRow("the same") << abcde << abcde << QByteArray("/c") << true << 0 << 0;
    // Removing /c leaves a single gap, so there is one rowsRemoved, and the selected /d moves up
    // from row 3 to row 2.
    QTest::newRow("one gone") << abcde << paths({"/a", "/b", "/d", "/e"}) << QByteArray("/d") << true << 1 << 0;
    // Only /c survives; /a,/b before it and /d,/e after it are separate runs, so there are two
    // removals.
    QTest::newRow("runs gone") << abcde << paths({"/c"}) << QByteArray("/c") << true << 2 << 0;
    // Three inserted runs: /a before /b, then /c and /c2 together between /b and /d, then /e and
    // /f after /d.
    QTest::newRow("runs come") << paths({"/b", "/d"}) << paths({"/a", "/b", "/c", "/c2", "/d", "/e", "/f"})
                               << QByteArray("/d") << true << 0 << 3;
    // /b and /d go as two runs, /x,/y and /z arrive as two runs, and the empty entry is dropped
    // without counting in either.
    QTest::newRow("gone and come") << abcde << paths({"/a", "/x", "/y", "/c", "", "/e", "/z"}) << QByteArray("/e")
                                   << true << 2 << 2;
    // With nothing in common the update still counts as in place: one removal of both rows, one
    // insertion, and the selected /a disappears.
    QTest::newRow("all replaced") << paths({"/a", "/b"}) << paths({"/x", "/y"}) << QByteArray("/a") << true << 1
                                  << 1;
    // The GBK name is matched by its bytes and moves from row 0 to row 1; /r/b is removed and /r/a
    // is inserted before it.
    QTest::newRow("gbk kept") << PathList{"/r/" + kGbkName, "/r/b"} << PathList{"/r/a", "/r/" + kGbkName}
                              << "/r/" + kGbkName << true << 1 << 1;
    // The rows that stay in another order: listed anew.
    QTest::newRow("reordered") << abcde << paths({"/e", "/d", "/c"}) << QByteArray("/d") << false << 0 << 0;
}

void TestHitModel::update()
{
    QFETCH(PathList, before);
    QFETCH(PathList, after);
    QFETCH(QByteArray, selected);
    QFETCH(bool, inPlace);
    QFETCH(int, removes);
    QFETCH(int, inserts);

    HitModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QListView view;
    view.setModel(&model);
    model.setHits(before);
    // rowOf gives the selected hit's row in before; making it current selects it, and the
    // persistent index taken from it must follow the hit through the update.
    view.setCurrentIndex(model.index(model.rowOf(selected)));
    const QPersistentModelIndex kept(view.currentIndex());
    // The spies are made after the first fill, so they count only what updateHits emits.
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    QCOMPARE(model.updateHits(after), inPlace);

    // The expected rows are after without its empty entries, the same rule setHits follows.
    PathList rows;
    for (const QByteArray &hit : std::as_const(after))
        if (!hit.isEmpty())
            rows.append(hit);
    QCOMPARE(model.rowCount(), rows.size());
    for (int row = 0; row < model.rowCount(); ++row)
        QCOMPARE(model.index(row).data(HitModel::BytesRole).toByteArray(), rows.at(row));
    QCOMPARE(removed.size(), removes);
    QCOMPARE(inserted.size(), inserts);
    // An in-place update never resets, and a reorder resets exactly once.
    QCOMPARE(reset.size(), inPlace ? 0 : 1);
    // A reset invalidates persistent indexes, so the selection checks apply only to in-place
    // updates.
    if (!inPlace)
        return;
    // Like setHits, an in-place update takes after by sharing it.
    QVERIFY(model.hits().isSharedWith(after));
    if (rows.contains(selected)) {
        // The selected row stayed where its hit went, still selected.
        QVERIFY(kept.isValid());
        QCOMPARE(view.currentIndex(), QModelIndex(kept));
        QVERIFY(view.selectionModel()->isSelected(kept));
        QCOMPARE(kept.data(HitModel::BytesRole).toByteArray(), selected);
    } else {
        // When the selected hit is removed, its persistent index becomes invalid and the view is
        // left with no selection.
        QVERIFY(!kept.isValid());
        QVERIFY(!view.selectionModel()->hasSelection());
    }
}

QTEST_MAIN(TestHitModel)
#include "test_hitmodel.moc"
