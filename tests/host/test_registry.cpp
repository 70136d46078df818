// The class registry of the user and the one of every user: which file names
// a class, and `kestrune register --system` writing the system one.
#include "platform/objects.h"

#include "../glimmerpane/run.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace kestrune;

namespace {

void writeRegistry(const QString &file, const QString &progid, const QString &library)
{
    QDir().mkpath(QFileInfo(file).absolutePath());
    QSettings s(file, QSettings::IniFormat);
    s.setValue(progid + QStringLiteral("/library"), library);
}

QString registryIn(const QString &dir)
{
    return dir + QStringLiteral("/kestrune/classes.ini");
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Which file stands there and when it was last written.
struct FileStamp {
    ino_t inode = 0;
    timespec modified{};
    bool operator==(const FileStamp &o) const
    {
        return inode == o.inode && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
};

FileStamp stampOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return {st.st_ino, st.st_mtim};
}

} // namespace

class TestRegistry : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void lookupOrder_data();
    void lookupOrder();
    void defaultSystemFolder();
    void systemRegistryServesItsClass();
    void valueWrittenByTheInstall();
    void registerSystem();
    void registerSystemNeedsRoot();

private:
    QTemporaryDir m_dir;
    QString m_user, m_system1, m_system2; // folders standing for XDG_CONFIG_HOME and XDG_CONFIG_DIRS
};

void TestRegistry::init()
{
    QVERIFY(m_dir.isValid());
    const QString base = m_dir.path() + QLatin1Char('/') + QString::fromLatin1(QTest::currentTestFunction());
    QDir(base).removeRecursively();
    m_user = base + QStringLiteral("/user");
    m_system1 = base + QStringLiteral("/system1");
    m_system2 = base + QStringLiteral("/system2");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_user));
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(m_system1 + QLatin1Char(':') + m_system2));
}

void TestRegistry::cleanup()
{
    qunsetenv("XDG_CONFIG_DIRS");
}

void TestRegistry::lookupOrder_data()
{
    QTest::addColumn<QString>("inUser");    // the library each file names; empty: no entry
    QTest::addColumn<QString>("inSystem1");
    QTest::addColumn<QString>("inSystem2");
    QTest::addColumn<QString>("expected");

    QTest::newRow("user only") << "/u/lib.so" << "" << "" << "/u/lib.so";
    QTest::newRow("system only") << "" << "/s1/lib.so" << "" << "/s1/lib.so";
    QTest::newRow("user over system") << "/u/lib.so" << "/s1/lib.so" << "/s2/lib.so" << "/u/lib.so";
    QTest::newRow("first system folder first") << "" << "/s1/lib.so" << "/s2/lib.so" << "/s1/lib.so";
    QTest::newRow("second system folder") << "" << "" << "/s2/lib.so" << "/s2/lib.so";
    QTest::newRow("nowhere") << "" << "" << "" << "";
}

void TestRegistry::lookupOrder()
{
    QFETCH(QString, inUser);
    QFETCH(QString, inSystem1);
    QFETCH(QString, inSystem2);
    QFETCH(QString, expected);
    const QString id = QStringLiteral("Kestrune.Order");
    // Each file exists and holds another class, so only the entry decides.
    for (const auto &[dir, library] : {std::pair{m_user, inUser}, {m_system1, inSystem1}, {m_system2, inSystem2}}) {
        writeRegistry(registryIn(dir), QStringLiteral("Kestrune.Other"), QStringLiteral("/other.so"));
        if (!library.isEmpty())
            writeRegistry(registryIn(dir), id, library);
    }
    QCOMPARE(classregistry::libraryFor(id), expected);
}

// Without XDG_CONFIG_DIRS (or with nothing usable in it) the system registry
// is /etc/xdg's; a missing system file is no error.
void TestRegistry::defaultSystemFolder()
{
    const QString etc = QStringLiteral("/etc/xdg/kestrune/classes.ini");
    for (const char *dirs : {"", "relative/only", "::"}) {
        qputenv("XDG_CONFIG_DIRS", dirs);
        QCOMPARE(classregistry::searchPath(), (QStringList{registryIn(m_user), etc}));
        QCOMPARE(classregistry::systemFilePath(), etc);
    }
    qunsetenv("XDG_CONFIG_DIRS");
    QCOMPARE(classregistry::systemFilePath(), etc);
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(m_system1 + QStringLiteral("/:relative:") + m_system2));
    QCOMPARE(classregistry::searchPath(),
             (QStringList{registryIn(m_user), registryIn(m_system1), registryIn(m_system2)}));

    // Neither the user's nor the system files exist.
    QVERIFY(!QFile::exists(registryIn(m_system1)));
    QString error;
    QVERIFY(!CreateObject(QStringLiteral("Kestrune.TestStub"), &error));
    QVERIFY2(error.contains(QStringLiteral("not registered")), qPrintable(error));
}

void TestRegistry::systemRegistryServesItsClass()
{
    writeRegistry(registryIn(m_system2), QStringLiteral("Kestrune.TestStub"), QStringLiteral(STUB_LIBRARY));
    // A user's stale entry for another class does not hide the system's.
    writeRegistry(registryIn(m_user), QStringLiteral("Kestrune.NoObject"), QStringLiteral("/gone/lib.so"));
    QString error;
    ObjectPtr stub = CreateObject(QStringLiteral("Kestrune.TestStub"), &error);
    QVERIFY2(stub, qPrintable(error));
    QVariantList args{QStringLiteral("hi")};
    QCOMPARE(callByName(stub.get(), "echo", args).value, QVariant(QStringLiteral("hi!")));
}

// The install writes the file by itself, quoting the value: a comma in a
// path must not turn it into a list.
void TestRegistry::valueWrittenByTheInstall()
{
    QDir().mkpath(m_system1 + QStringLiteral("/kestrune"));
    QFile f(registryIn(m_system1));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[Velbrook.Quendrix]\nlibrary=\"/opt/a,b/lib/libkestrune.so.0\"\n\n"
            "[Thumbcraft.Glimmerpane]\nlibrary=\"/opt/\\\"q\\\"/libglimmerpane.so.0\"\n");
    f.close();
    QCOMPARE(classregistry::libraryFor(QStringLiteral("Velbrook.Quendrix")),
             QStringLiteral("/opt/a,b/lib/libkestrune.so.0"));
    QCOMPARE(classregistry::libraryFor(QStringLiteral("Thumbcraft.Glimmerpane")),
             QStringLiteral("/opt/\"q\"/libglimmerpane.so.0"));
}

// As root: the system file names the libraries beside the executable by
// their sonames, and the user's file is left alone.
void TestRegistry::registerSystem()
{
    if (::geteuid() != 0)
        QSKIP("register --system needs root");
    const QList<QByteArray> env{"XDG_CONFIG_HOME=" + QFile::encodeName(m_user),
                                "XDG_CONFIG_DIRS=" + QFile::encodeName(m_system1 + QLatin1Char(':') + m_system2)};
    run::Result r = run::program({KESTRUNE_BIN_DIR "/kestrune", "register", "--system"}, env);
    QVERIFY2(r.exitCode == 0, r.err.constData());
    const QString lib = QDir::cleanPath(QStringLiteral(KESTRUNE_LIB_DIR));
    QVERIFY2(r.out.contains("Velbrook.Quendrix " + QFile::encodeName(lib) + "/libkestrune.so.0\n"), r.out.constData());
    QVERIFY(!QFile::exists(registryIn(m_user)));
    QVERIFY(!QFile::exists(registryIn(m_system2)));
    QCOMPARE(QFile::permissions(registryIn(m_system1)) & 0x0777, QFile::Permissions(0x0644));
    QCOMPARE(classregistry::libraryFor(QStringLiteral("Velbrook.Quendrix")), lib + QStringLiteral("/libkestrune.so.0"));
    QCOMPARE(classregistry::libraryFor(QStringLiteral("Thumbcraft.Glimmerpane")),
             lib + QStringLiteral("/libglimmerpane.so.0"));

    // A file that says so already is not written again: a package ships it
    // as a configuration file. So in another order and layout than QSettings'.
    const QByteArray other = "[Velbrook.Quendrix]\nlibrary=" + QFile::encodeName(lib) + "/libkestrune.so.0\n\n"
                             "[Thumbcraft.Glimmerpane]\nlibrary=" + QFile::encodeName(lib) + "/libglimmerpane.so.0\n\n";
    const QByteArray written = readFile(registryIn(m_system1));
    for (const QByteArray &before : {written, other}) {
        writeFile(registryIn(m_system1), before);
        const FileStamp stamp = stampOf(registryIn(m_system1));
        r = run::program({KESTRUNE_BIN_DIR "/kestrune", "register", "--system"}, env);
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QVERIFY2(r.out.contains("Velbrook.Quendrix " + QFile::encodeName(lib) + "/libkestrune.so.0\n"), r.out.constData());
        QCOMPARE(readFile(registryIn(m_system1)), before);
        QVERIFY(stampOf(registryIn(m_system1)) == stamp);
    }
    // One naming another library is brought up to date.
    writeRegistry(registryIn(m_system1), QStringLiteral("Velbrook.Quendrix"), QStringLiteral("/opt/old/libkestrune.so.0"));
    r = run::program({KESTRUNE_BIN_DIR "/kestrune", "register", "--system"}, env);
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QCOMPARE(classregistry::libraryFor(QStringLiteral("Velbrook.Quendrix")), lib + QStringLiteral("/libkestrune.so.0"));

    // Other classes in the system file stay; ours go on unregister.
    writeRegistry(registryIn(m_system1), QStringLiteral("Other.Class"), QStringLiteral("/opt/other.so"));
    r = run::program({KESTRUNE_BIN_DIR "/kestrune", "unregister", "--system"}, env);
    QVERIFY2(r.exitCode == 0, r.err.constData());
    {
        QSettings system(registryIn(m_system1), QSettings::IniFormat);
        QCOMPARE(system.childGroups(), QStringList{QStringLiteral("Other.Class")});
    }
    // With nothing else in it, the file goes; registering again writes what it held.
    writeFile(registryIn(m_system1), written);
    r = run::program({KESTRUNE_BIN_DIR "/kestrune", "unregister", "--system"}, env);
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QVERIFY(!QFile::exists(registryIn(m_system1)));
    r = run::program({KESTRUNE_BIN_DIR "/kestrune", "register", "--system"}, env);
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QCOMPARE(readFile(registryIn(m_system1)), written);
    r = run::program({KESTRUNE_BIN_DIR "/kestrune", "unregister", "--system"}, env);
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QVERIFY(!QFile::exists(registryIn(m_system1)));
    r = run::program({KESTRUNE_BIN_DIR "/kestrune", "unregister", "--system"}, env);
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QVERIFY(!QFile::exists(registryIn(m_system1)));
}

// Anyone else is told plainly; nothing is written.
void TestRegistry::registerSystemNeedsRoot()
{
    if (::access("/usr/bin/setpriv", X_OK) != 0)
        QSKIP("setpriv is not installed");
    const QList<QByteArray> asNobody{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                     KESTRUNE_BIN_DIR "/kestrune"};
    const QList<QByteArray> env{"XDG_CONFIG_HOME=/nonexistent", "XDG_CONFIG_DIRS=/tmp/kestrune-not-written"};
    if (::geteuid() != 0 || run::program(asNobody + QList<QByteArray>{"--version"}).exitCode != 0)
        QSKIP("cannot run kestrune as nobody here");
    const run::Result r = run::program(asNobody + QList<QByteArray>{"register", "--system"}, env);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("/tmp/kestrune-not-written/kestrune/classes.ini") && r.err.contains("root"),
             r.err.constData());
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/kestrune-not-written")));
}

QTEST_GUILESS_MAIN(TestRegistry)
#include "test_registry.moc"
