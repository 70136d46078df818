// Handing the chosen drawing to the desktop: the URL the application gets,
// the read-only copy, and what happens when nothing can open it.
#include "app/opening.h"
#include "ui/shared/dialogs.h"

#include "../glimmerpane/bytepaths.h"

#include <QApplication>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace kestrune;
using bytepaths::readFile;
using bytepaths::writeFile;

// Checks opening::fileUrl, opening::handOver and opening::launchWithDesktop; except in
// desktopLauncher, every launch goes through recorder(), so nothing is really opened.
class TestOpen : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void fileUrl_data();
    void fileUrl();
    void handOver_data();
    void handOver();
    void readOnlyCopyIsPrivate();
    void nothingCanOpenIt();
    void desktopLauncher_data();
    void desktopLauncher();

private:
    // Opens nothing; notes what it was asked to open.
    opening::Launcher recorder(bool succeed = true)
    {
        // The lambda captures this, so each launch it is handed appends to this test's m_opened.
        return [this, succeed](const QUrl &url, QString *why) {
            m_opened.append(url);
            // why may be null; a reason is written only when the launch is made to fail.
            if (!succeed && why)
                *why = QStringLiteral("no application for it");
            return succeed;
        };
    }
    // The bytes of the file a recorded file URL names.
    static QByteArray pathOf(const QUrl &url)
    {
        const QByteArray encoded = url.toEncoded();
        return encoded.startsWith("file://") ? QByteArray::fromPercentEncoding(encoded.mid(7)) : QByteArray();
    }

    // One folder for the whole run; it holds the drawings and, under tmp, the read-only copies.
    bytepaths::TempDir m_dir;
    QList<QUrl> m_opened;
    // Filled by the hook installed in initTestCase instead of showing a dialog.
    QList<MessageRequest> m_messages;
};

void TestOpen::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // TMPDIR must point inside m_dir before any handOver call, so that handOver can check that
    // each read-only copy lands under m_dir/tmp.
    qputenv("TMPDIR", m_dir.path() + "/tmp");
    QCOMPARE(::mkdir(m_dir.path() + "/tmp", 0755), 0);
    // Every message is recorded and answered Ok, so no dialog can stop the test.
    setMessageHook([this](const MessageRequest &r) {
        m_messages.append(r);
        return MsgAnswer::Ok;
    });
}

void TestOpen::cleanup()
{
    // cleanup runs after each test function and after each data row, so every row starts with both
    // lists empty.
    m_opened.clear();
    m_messages.clear();
}

void TestOpen::fileUrl_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("plain") << QByteArray("/d/a.dwg") << QByteArray("file:///d/a.dwg");
    QTest::newRow("UTF-8") << QByteArray("/d/\xE5\x9B\xBE.dwg") << QByteArray("file:///d/%E5%9B%BE.dwg");
    QTest::newRow("GBK, not UTF-8") << QByteArray("/d/\xCD\xBC\xD6\xBD.dwg")
                                    << QByteArray("file:///d/%CD%BC%D6%BD.dwg");
    // Characters that mean something in a URL are percent-encoded, '%' included, so the literal
    // "%20" in the name becomes "%2520" and decodes back to "%20".
    QTest::newRow("URL characters") << QByteArray("/d/a #1?%20&b.dwg")
                                    << QByteArray("file:///d/a%20%231%3F%2520%26b.dwg");
    QTest::newRow("line break") << QByteArray("/d/a\nb.dwg") << QByteArray("file:///d/a%0Ab.dwg");
}

void TestOpen::fileUrl()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, encoded);
    const QUrl url = opening::fileUrl(path);
    QVERIFY(url.isValid());
    QVERIFY(url.isLocalFile());
    QCOMPARE(url.toEncoded(), encoded);
    // The URL must decode back to exactly the bytes it was made from.
    QCOMPARE(pathOf(url), path);
}

void TestOpen::handOver_data()
{
    QTest::addColumn<QByteArray>("name"); // a drawing below the test's folder; empty: none chosen
    // The read-only answer, given as the text "True" or "False".
    QTest::addColumn<QByteArray>("flag");
    // 0 once a drawing is handed over, 1 when none was chosen.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("copied");

    QTest::newRow("opened") << QByteArray("a.dwg") << QByteArray("False") << 0 << false;
    QTest::newRow("GBK name") << QByteArray("\xCD\xBC\xD6\xBD.dwg") << QByteArray("False") << 0 << false;
    QTest::newRow("read-only") << QByteArray("b.dwg") << QByteArray("True") << 0 << true;
    QTest::newRow("read-only, GBK name") << QByteArray("\xD4\xA4 \xC0\xC0.dwg") << QByteArray("True") << 0 << true;
    QTest::newRow("closed without a drawing") << QByteArray() << QByteArray("False") << 1 << false;
}

void TestOpen::handOver()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, flag);
    QFETCH(int, exitCode);
    QFETCH(bool, copied);

    // The name appended to the content makes each row's content distinct, so a copy can be matched
    // to its own source.
    const QByteArray content = "drawing bytes \x00\xff " + name;
    const QByteArray drawing = name.isEmpty() ? QByteArray() : m_dir.path() + "/" + name;
    if (!drawing.isEmpty()) {
        QVERIFY(writeFile(drawing, content));
        // The mode is set explicitly so that the check on the original's mode can tell whether
        // making the copy changed it.
        QCOMPARE(::chmod(drawing.constData(), 0664), 0);
    }
    // handOver takes the drawing path and the read-only flag separated by CR LF; with no drawing
    // chosen the input is just "\r\nFalse".
    QCOMPARE(opening::handOver(drawing + "\r\n" + flag, recorder()), exitCode);
    // No row, not even the one with nothing chosen, may show a message.
    QVERIFY(m_messages.isEmpty());
    if (exitCode != 0) {
        QVERIFY(m_opened.isEmpty());
        return;
    }
    QCOMPARE(m_opened.size(), 1);
    const QByteArray opened = pathOf(m_opened.first());
    if (!copied) {
        QCOMPARE(opened, drawing);
        return;
    }
    // A copy of the same name and bytes, read-only, in a private folder of its own.
    QVERIFY(opened != drawing);
    // The copy lies under the TMPDIR set in initTestCase.
    QVERIFY(opened.startsWith(m_dir.path() + "/tmp/"));
    QVERIFY(opened.endsWith("/" + name));
    QCOMPARE(readFile(opened), content);
    struct stat st {};
    QCOMPARE(::stat(opened.constData(), &st), 0);
    // The 07777 mask also covers the setuid, setgid and sticky bits, so the copy must be exactly
    // 0444.
    QCOMPARE(st.st_mode & 07777, mode_t(0444));
    const QByteArray folder = opened.left(opened.lastIndexOf('/'));
    QCOMPARE(::stat(folder.constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0700));
    // The private folder holds the copy and nothing else.
    QCOMPARE(bytepaths::namesIn(folder), QList<QByteArray>{name});
    // The original keeps its mode and bytes.
    QCOMPARE(::stat(drawing.constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0664));
    QCOMPARE(readFile(drawing), content);
}

// Two read-only openings of one drawing get two copies; neither overwrites.
void TestOpen::readOnlyCopyIsPrivate()
{
    const QByteArray drawing = m_dir.path() + "/twice.dwg";
    QVERIFY(writeFile(drawing, "first"));
    // The original is rewritten between the two calls, so each copy's content shows which call
    // made it and that the second did not overwrite the first.
    QCOMPARE(opening::handOver(drawing + "\r\nTrue", recorder()), 0);
    QVERIFY(writeFile(drawing, "second"));
    QCOMPARE(opening::handOver(drawing + "\r\nTrue", recorder()), 0);
    QCOMPARE(m_opened.size(), 2);
    QVERIFY(pathOf(m_opened[0]) != pathOf(m_opened[1]));
    QCOMPARE(readFile(pathOf(m_opened[0])), QByteArray("first"));
    QCOMPARE(readFile(pathOf(m_opened[1])), QByteArray("second"));
}

// Exit 2 with a message box; a copy that cannot be made opens nothing.
void TestOpen::nothingCanOpenIt()
{
    const QByteArray drawing = m_dir.path() + "/\xCD\xBC.dwg";
    QVERIFY(writeFile(drawing, "x"));
    // recorder(false) refuses to launch and gives a reason; handOver then returns 2 and shows one
    // message with a Stop icon.
    QCOMPARE(opening::handOver(drawing + "\r\nFalse", recorder(false)), 2);
    QCOMPARE(m_messages.size(), 1);
    // The message is recognised by a fragment of its text.
    QVERIFY(m_messages[0].text.contains(QStringLiteral("没有可以打开图形")));
    QCOMPARE(m_messages[0].icon, MsgIcon::Stop);

    m_messages.clear();
    m_opened.clear();
    // gone.dwg was never written, so no read-only copy can be made; m_opened staying empty shows
    // that the launcher was never called.
    QCOMPARE(opening::handOver(m_dir.path() + "/gone.dwg\r\nTrue", recorder()), 2);
    QVERIFY(m_opened.isEmpty());
    QCOMPARE(m_messages.size(), 1);
    QVERIFY(m_messages[0].text.contains(QStringLiteral("只读副本")));
}

// The real launcher against a stand-in xdg-open that notes its argument.
void TestOpen::desktopLauncher_data()
{
    QTest::addColumn<QByteArray>("script"); // what the stand-in does after noting its argument
    QTest::addColumn<bool>("opened");
    QTest::newRow("an application opened it") << QByteArray("exit 0") << true;
    QTest::newRow("no application for the type") << QByteArray("exit 3") << false;
    // Waited for, it would hold the test to its time limit.
    QTest::newRow("xdg-open runs the application itself") << QByteArray("exec sleep 120 >/dev/null 2>&1") << true;
}

void TestOpen::desktopLauncher()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, opened);
    bytepaths::TempDir bin;
    QVERIFY(bin.isValid());
    const QByteArray note = bin.path() + "/argument";
    QVERIFY(writeFile(bin.path() + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + note + "'\n" + script + "\n"));
    QCOMPARE(::chmod(bin.path() + "/xdg-open", 0755), 0);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.path() + ":/usr/bin:/bin");
    const QByteArray drawing = "/d/\xCD\xBC #.dwg";
    QString why;
    const bool ok = opening::launchWithDesktop(opening::fileUrl(drawing), &why, 1000);
    // PATH is restored before any QCOMPARE, because a failed comparison returns from the function
    // and would otherwise leave PATH changed for the tests after it.
    qputenv("PATH", path);
    QCOMPARE(ok, opened);
    QCOMPARE(readFile(note), QByteArray("file:///d/%CD%BC%20%23.dwg"));
    if (!opened)
        QVERIFY2(why.contains(QStringLiteral("no application")), qPrintable(why));
}

QTEST_MAIN(TestOpen)
#include "test_open.moc"
