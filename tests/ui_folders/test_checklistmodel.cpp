// The checklist's model without a window: its rows over the folder list,
// the marks, the filter and the bytes role, under Qt's model tester.
#include "ui/folders/checklistmodel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

using namespace kestrune;

namespace {

// The bytes are not valid UTF-8. rowsAndRoles expects the display text "/r/测试", while BytesRole
// returns the bytes unchanged.
const QByteArray kGbk("/r/\xb2\xe2\xca\xd4"); // "测试" in GBK, not UTF-8

// Rows are read through BytesRole, so GBK rows compare as exact bytes with no decoding.
QList<QByteArray> rowBytes(const ChecklistModel &model)
{
    QList<QByteArray> rows;
    for (int i = 0; i < model.rowCount(); ++i)
        rows.append(model.index(i).data(ChecklistModel::BytesRole).toByteArray());
    return rows;
}

QString rowMarks(const ChecklistModel &model)
{
    QString marks;
    for (int i = 0; i < model.rowCount(); ++i)
        marks += model.index(i).data(Qt::CheckStateRole).value<Qt::CheckState>() == Qt::Checked ? u'1' : u'0';
    return marks;
}

} // namespace

class TestChecklistModel : public QObject {
    Q_OBJECT
private slots:
    void table_data();
    void table();
    void rowsAndRoles();
    void whoSetTheMark();
};

void TestChecklistModel::table_data()
{
    // Steps: "filter:TEXT" and "pinyin:TEXT" filter; "user:R:M" sets row R's
    // mark as the user does, "mark:R:M" as the window does; "all:M" marks
    // every row shown; "folder:F:M" marks folder F, shown or not.
    QTest::addColumn<PathList>("folders");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QList<QByteArray>>("rows"); // shown at the end, exact bytes
    QTest::addColumn<QString>("marks");          // of those rows
    QTest::addColumn<PathList>("checked");       // every checked folder

    // Seven folders: case variants of struct, CJK names for pinyin, an accented name, and the GBK
    // name.
    const PathList tree{"/r", "/r/Struct", "/r/struct/beams", "/r/建筑", "/r/建筑/平面", "/r/Étude", kGbk};
    QTest::newRow("every folder a checked row") << tree << QStringList{} << QList<QByteArray>(tree) << "1111111"
                                               << tree;
    QTest::newRow("empty entries are no rows")
        << PathList{"", "/r", "", "/r/a", ""} << QStringList{"user:1:0"} << QList<QByteArray>{"/r", "/r/a"} << "10"
        << PathList{"/r"};
    QTest::newRow("empty list") << PathList{} << QStringList{"filter:a", "all:0"} << QList<QByteArray>{} << ""
                                << PathList{};
    QTest::newRow("case folded") << tree << QStringList{"filter:STRUCT"}
                                 << QList<QByteArray>{"/r/Struct", "/r/struct/beams"} << "11" << tree;
    QTest::newRow("beyond ASCII, case folded")
        << tree << QStringList{"filter:éTUDE"} << QList<QByteArray>{"/r/Étude"} << "1" << tree;
    QTest::newRow("a GBK name by its text") << tree << QStringList{"filter:测试"} << QList<QByteArray>{kGbk} << "1"
                                            << tree;
    QTest::newRow("wildcards as the search has them")
        << tree << QStringList{"filter:r/*/b"} << QList<QByteArray>{"/r/struct/beams"} << "1" << tree;
    QTest::newRow("pinyin only when asked") << tree << QStringList{"filter:jz"} << QList<QByteArray>{} << "" << tree;
    QTest::newRow("pinyin") << tree << QStringList{"pinyin:pm"} << QList<QByteArray>{"/r/建筑/平面"} << "1"
                            << tree;
    QTest::newRow("pinyin of a GBK name") << tree << QStringList{"pinyin:cs"} << QList<QByteArray>{kGbk} << "1"
                                          << tree;
    QTest::newRow("narrowed by typing, wider again")
        << tree << QStringList{"filter:s", "filter:st", "filter:str", "filter:s"}
        << QList<QByteArray>{"/r/Struct", "/r/struct/beams"} << "11" << tree;
    QTest::newRow("pinyin switched off keeps the text")
        << tree << QStringList{"pinyin:jz", "filter:jz"} << QList<QByteArray>{} << "" << tree;
    QTest::newRow("a hidden folder keeps its mark")
        << tree << QStringList{"user:3:0", "filter:struct", "user:0:0", "filter:"}
        << QList<QByteArray>(tree) << "1010111" << PathList{"/r", "/r/struct/beams", "/r/建筑/平面", "/r/Étude", kGbk};
    QTest::newRow("all and none: the rows shown only")
        << tree << QStringList{"all:0", "filter:建筑", "all:1"} << QList<QByteArray>{"/r/建筑", "/r/建筑/平面"}
        << "11" << PathList{"/r/建筑", "/r/建筑/平面"};
    QTest::newRow("a hidden folder marked by the window")
        << tree << QStringList{"filter:struct", "folder:0:0", "folder:1:0", "mark:1:0"}
        << QList<QByteArray>{"/r/Struct", "/r/struct/beams"} << "00"
        << PathList{"/r/建筑", "/r/建筑/平面", "/r/Étude", kGbk};
    QTest::newRow("new folders: every one shown and checked")
        << tree << QStringList{"filter:struct", "all:0", "load"} << QList<QByteArray>(tree) << "1111111" << tree;
}

void TestChecklistModel::table()
{
    QFETCH(PathList, folders);
    QFETCH(QStringList, steps);
    QFETCH(QList<QByteArray>, rows);
    QFETCH(QString, marks);
    QFETCH(PathList, checked);

    ChecklistModel model;
    // The tester checks the model's consistency after each change and reports any breach as a
    // failure of the current row.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setFolders(folders);
    for (const QString &step : steps) {
        const QStringList part = step.split(u':');
        // Only the text "1" checks a row. Any other value, or a missing part, gives Unchecked.
        const auto mark = [&](int i) { return part.value(i) == u"1" ? Qt::Checked : Qt::Unchecked; };
        // mid(7) skips "filter:" and "pinyin:", both seven characters, so the filter text itself
        // may contain colons.
        if (part[0] == u"filter")
            model.setFilter(step.mid(7), false);
        else if (part[0] == u"pinyin")
            model.setFilter(step.mid(7), true);
        else if (part[0] == u"user")
            QVERIFY(model.setData(model.index(part[1].toInt()), mark(2), Qt::CheckStateRole));
        else if (part[0] == u"mark")
            model.setMark(part[1].toInt(), mark(2));
        else if (part[0] == u"all")
            model.setAllMarks(mark(1));
        else if (part[0] == u"folder")
            model.setFolderMark(part[1].toInt(), mark(2));
        else if (part[0] == u"load")
            model.setFolders(folders);
        else
            QFAIL(qPrintable(step));
    }
    QCOMPARE(rowBytes(model), rows);
    QCOMPARE(rowMarks(model), marks);
    QCOMPARE(model.checkedFolders(), checked);
    // Rows and folders map both ways.
    for (int row = 0; row < model.rowCount(); ++row) {
        QCOMPARE(model.rowOfFolder(model.folderOfRow(row)), row);
        QCOMPARE(model.folder(model.folderOfRow(row)), rows[row]);
    }
}

void TestChecklistModel::rowsAndRoles()
{
    ChecklistModel model;
    model.setFolders({"/r", kGbk, "/r/b"});
    QCOMPARE(model.index(1).data().toString(), QStringLiteral("/r/测试"));
    QCOMPARE(model.index(1).data(ChecklistModel::BytesRole).toByteArray(), kGbk);
    QVERIFY(model.flags(model.index(0)).testFlag(Qt::ItemIsUserCheckable));
    // With three folders the valid rows are 0 to 2.
    QVERIFY(!model.index(3).isValid());
    // folderAt returns empty bytes for an index past the end.
    QCOMPARE(model.folderAt(7), QByteArray());
    QVERIFY(!model.setData(model.index(0), QStringLiteral("x"), Qt::EditRole));
    // Only "/r/b" contains a b in its text; the GBK row matches by its decoded text, not by its
    // raw bytes.
    model.setFilter(QStringLiteral("b"), false);
    QCOMPARE(model.rowCount(), 1);
    QVERIFY(model.isFiltered());
    // A hidden folder has row -1, and a row past the end has folder -1.
    QCOMPARE(model.rowOfFolder(0), -1);
    QCOMPARE(model.folderOfRow(0), 2);
    QCOMPARE(model.folderOfRow(1), -1);
}

void TestChecklistModel::whoSetTheMark()
{
    ChecklistModel model;
    model.setFolders({"/r", "/r/a", "/r/b"});
    // "/r" has no trailing slash and is hidden, so rows 0 and 1 are /r/a and /r/b.
    model.setFilter(QStringLiteral("/r/"), false);
    QSignalSpy toggled(&model, &ChecklistModel::markToggled);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // The user's change is told; the window's and an unchanged one are not.
    QVERIFY(model.setData(model.index(1), Qt::Unchecked, Qt::CheckStateRole));
    // Setting the same mark again returns true but emits nothing.
    QVERIFY(model.setData(model.index(1), Qt::Unchecked, Qt::CheckStateRole));
    // The window's setMark changes row 0, which emits dataChanged but not markToggled.
    model.setMark(0, Qt::Unchecked);
    QCOMPARE(toggled.size(), 1);
    // The argument is the row, 1; /r/b's folder index is 2.
    QCOMPARE(toggled.at(0).at(0).toInt(), 1);
    QCOMPARE(changed.size(), 2);
    // A hidden folder's mark changes no row.
    model.setFolderMark(0, Qt::Unchecked);
    QCOMPARE(changed.size(), 2);
    QCOMPARE(model.folderMark(0), Qt::Unchecked);
}

QTEST_GUILESS_MAIN(TestChecklistModel)
#include "test_checklistmodel.moc"
