/*
 * Tests the Quendrix component as a host uses it, through state shared in module3(): its starting
 * values, the result string built from Resultfile and Openreadonly, Showform ending on Exit,
 * Savesearchpath keeping the last values, a call from a non-GUI thread, and how translators behave
 * around the dialog. init() resets module3 before each test, so values set by one test do not
 * carry into the next. The tests that show the dialog start a 20 ms polling timer before calling
 * Showform; the timer finds the visible Form1 and clicks its Cmdexit button, and the call returns
 * after that.
 */
#include "ui/shared/module3.h"
#include "host/quendrix.h"

#include <QAbstractButton>
#include <QApplication>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

using namespace kestrune;

class TestHost : public QObject {
    Q_OBJECT
private slots:
    void init();

    void startValues();
    void resultString_data();
    void resultString();
    void showformReturnsModeOfEarlierOpen();
    void savesearchpathKeepsLastValues();
    void showformFromAnotherThreadReturnsAtOnce();
    void hostTranslatorsKept_data();
    void hostTranslatorsKept();

private:
    // Presses Exit in the dialog as soon as it shows.
    void pressExitWhenShown();
};

void TestHost::init()
{
    // Runs before every test, so each one starts from the values startValues() checks.
    resetModule3ForTests();
}

void TestHost::startValues()
{
    const Module3 &m = module3();
    QVERIFY(m.Resultfile.isEmpty());
    QVERIFY(!m.Openreadonly);
    QVERIFY(m.Folderlist.isEmpty() && m.Checklist.isEmpty());
    QVERIFY(!m.Scandone);
    QVERIFY(m.Keptpathg.isEmpty() && m.Keptinst.isEmpty() && m.Keptfilt.isEmpty());
}

void TestHost::resultString_data()
{
    QTest::addColumn<QByteArray>("resultfile");
    QTest::addColumn<bool>("readonly");
    QTest::addColumn<QByteArray>("expected");
    // The result is the path, CRLF, then True or False from Openreadonly; with no path it is just
    // CRLF and the flag.
    QTest::newRow("exit, first call")    << QByteArray()                   << false << QByteArray("\r\nFalse");
    QTest::newRow("exit after read-only") << QByteArray()                  << true  << QByteArray("\r\nTrue");
    QTest::newRow("open")                << QByteArray("/d/plan.dwg")      << false << QByteArray("/d/plan.dwg\r\nFalse");
    QTest::newRow("open read-only")      << QByteArray("/d/plan.dwg")      << true  << QByteArray("/d/plan.dwg\r\nTrue");
    // Path bytes go out unchanged, with no re-encoding.
    QTest::newRow("GBK bytes kept")      << QByteArray("/d/\xc6\xbd\xc3\xe6.dwg") << false << QByteArray("/d/\xc6\xbd\xc3\xe6.dwg\r\nFalse");
}

void TestHost::resultString()
{
    QFETCH(QByteArray, resultfile);
    QFETCH(bool, readonly);
    QFETCH(QByteArray, expected);
    module3().Resultfile = resultfile;
    module3().Openreadonly = readonly;
    QCOMPARE(kestrune::resultString(), expected);
}

void TestHost::pressExitWhenShown()
{
    // Parented to the test object; it deletes itself after the one click, and until the dialog and
    // its button appear it keeps polling.
    auto *poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, [poll] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->objectName() == QLatin1String("Form1") && w->isVisible()) {
                if (auto *exit = w->findChild<QAbstractButton *>(QStringLiteral("Cmdexit"))) {
                    poll->deleteLater();
                    exit->click();
                    return;
                }
            }
        }
    });
    poll->start(20);
}

void TestHost::showformReturnsModeOfEarlierOpen()
{
    Quendrix q;
    QVariant obj = QStringLiteral("the host's object");

    // Exit clears the path but keeps the mode of an earlier open.
    module3().Resultfile = "/left/over.dwg";
    module3().Openreadonly = true;
    pressExitWhenShown();
    // Exit drops the leftover path but keeps Openreadonly set earlier, and the host's object
    // passed in is left unchanged.
    QCOMPARE(q.Showform(obj), QByteArray("\r\nTrue"));
    QCOMPARE(obj, QVariant(QStringLiteral("the host's object")));

    module3().Openreadonly = false;
    pressExitWhenShown();
    QVariant none;
    QCOMPARE(q.Showform(none), QByteArray("\r\nFalse"));
    // Exiting without a search leaves Scandone false.
    QVERIFY(!module3().Scandone);
}

void TestHost::savesearchpathKeepsLastValues()
{
    Quendrix q;
    // Empty strings are accepted and stored empty.
    QVERIFY(q.Savesearchpath(QString(), QString(), QString()));
    QVERIFY(module3().Keptpathg.isEmpty());
    QVERIFY(q.Savesearchpath(QStringLiteral("/a"), QStringLiteral("图"), QStringLiteral("*.dwg")));
    // Each call overwrites all three values, an empty one included, as the checks below show.
    QVERIFY(q.Savesearchpath(QStringLiteral("/b"), QString(), QStringLiteral("x")));
    QCOMPARE(module3().Keptpathg, QStringLiteral("/b"));
    QCOMPARE(module3().Keptinst, QString());
    QCOMPARE(module3().Keptfilt, QStringLiteral("x"));
}

void TestHost::showformFromAnotherThreadReturnsAtOnce()
{
    // A window can only be shown on the GUI thread; elsewhere the call must not hang.
    module3().Openreadonly = true;
    QByteArray result;
    // The Quendrix is created and called on the worker thread; wait() with 10000 ms turns a hang
    // into a test failure.
    QThread *t = QThread::create([&result] {
        Quendrix q;
        QVariant obj;
        result = q.Showform(obj);
    });
    t->start();
    QVERIFY(t->wait(10000));
    delete t;
    // No dialog showed, yet the result still carries the current read-only flag.
    QCOMPARE(result, QByteArray("\r\nTrue"));
}

namespace {

// A host's own translator: its texts, in its contexts.
class HostTranslator : public QTranslator {
public:
    // Reports not empty, so Qt asks this translator.
    bool isEmpty() const override { return false; }
    QString translate(const char *context, const char *source, const char *, int) const override
    {
        // Only one context and source pair is translated; an empty return is taken as no
        // translation.
        if (qstrcmp(context, "HostWindow") == 0 && qstrcmp(source, "Open") == 0)
            return QStringLiteral("Öffnen");
        return QString();
    }
};

QString componentText()
{
    // Asks in the dialog's context; after Showform has returned this must give back the
    // untranslated source.
    return QCoreApplication::translate("kestrune::Form1", "查找图形");
}

} // namespace

void TestHost::hostTranslatorsKept_data()
{
    QTest::addColumn<QByteArray>("lang");
    QTest::addColumn<QString>("title");
    QTest::newRow("Chinese") << QByteArray("zh") << QStringLiteral("查找图形");
    QTest::newRow("English") << QByteArray("en") << QStringLiteral("Find Drawings");
}

void TestHost::hostTranslatorsKept()
{
    QFETCH(QByteArray, lang);
    QFETCH(QString, title);
    // Chooses the dialog's language for this row; the scope guard unsets it however the test ends.
    qputenv("KESTRUNE_LANG", lang);
    const auto restore = qScopeGuard([] { qunsetenv("KESTRUNE_LANG"); });
    HostTranslator host;
    QVERIFY(QCoreApplication::installTranslator(&host));
    const auto hostText = [] { return QCoreApplication::translate("HostWindow", "Open"); };

    // While the dialog shows: its own texts in the chosen language, the
    // host's as the host translates them, the host's contexts untouched.
    QString shownTitle;
    QString hostWhileShown;
    QString sameSourceInHostContext;
    auto *poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, [&, poll] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->objectName() != QLatin1String("Form1") || !w->isVisible())
                continue;
            shownTitle = w->windowTitle();
            hostWhileShown = hostText();
            // The component's source text asked in the host's context must stay untranslated: the
            // component's translations must not reach other contexts.
            sameSourceInHostContext = QCoreApplication::translate("HostWindow", "查找图形");
            poll->deleteLater();
            // Read while the dialog is still visible, then Exit ends Showform.
            w->findChild<QAbstractButton *>(QStringLiteral("Cmdexit"))->click();
            return;
        }
    });
    poll->start(20);
    Quendrix q;
    QVariant obj;
    q.Showform(obj);
    QCOMPARE(shownTitle, title);
    QCOMPARE(hostWhileShown, QStringLiteral("Öffnen"));
    QCOMPARE(sameSourceInHostContext, QStringLiteral("查找图形"));

    // Unloaded: the component's translator is gone, the host's stays.
    QCOMPARE(componentText(), QStringLiteral("查找图形"));
    QCOMPARE(hostText(), QStringLiteral("Öffnen"));
    // Removing the host's translator is what turns "Open" back to the source text.
    QVERIFY(QCoreApplication::removeTranslator(&host));
    QCOMPARE(hostText(), QStringLiteral("Open"));
}

QTEST_MAIN(TestHost)
#include "test_host.moc"
