/*
 * Tests object creation by class name and late-bound calls. CreateObject finds a class either
 * built in (Velbrook.Quendrix) or through the classregistry file, which maps class names to
 * library paths, then asks that library's DllGetClassObject for a factory. callByName calls an
 * invokable method by name with a QVariantList, converting arguments and writing by-reference ones
 * back into the list. The library's exported Dll functions are reached with dlopen and tested
 * directly, and the kestrune command's register, unregister and --version are run as a separate
 * process. init() deletes the registry file before each test, so each one starts with nothing
 * registered; a library loaded by an earlier test stays loaded, which creationFailures relies on.
 */
#include "kestrune/component.h"
#include "platform/objects.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <dlfcn.h>

using namespace kestrune;

class TestObjects : public QObject {
    Q_OBJECT
private slots:
    void init();

    void builtInClassNeedsNoRegistration();
    void registeredLibraryServesItsClass();
    void creationFailures_data();
    void creationFailures();
    void lateBoundCalls();
    void lateBoundCallErrors_data();
    void lateBoundCallErrors();
    void registerUnregisterRoundTrip();
    void canUnloadFollowsLiveObjects();
    void commandLineRegistration();
};

void TestObjects::init()
{
    // Every test starts with no registry file.
    QFile::remove(classregistry::filePath());
}

void TestObjects::builtInClassNeedsNoRegistration()
{
    QString error;
    // The built-in class needs no entry, and creating it does not create the registry file either.
    ObjectPtr quendrix = CreateObject(QStringLiteral("Velbrook.Quendrix"), &error);
    QVERIFY2(quendrix, qPrintable(error));
    QVERIFY(!QFile::exists(classregistry::filePath()));
    // Savesearchpath takes three strings; empty ones are accepted and it returns true.
    QVariantList args{QString(), QString(), QString()};
    const CallResult r = callByName(quendrix.get(), "Savesearchpath", args);
    QVERIFY2(r.ok, qPrintable(r.error));
    QCOMPARE(r.value, QVariant(true));
}

void TestObjects::registeredLibraryServesItsClass()
{
    QVERIFY(classregistry::registerClass(QStringLiteral("Kestrune.TestStub"), QStringLiteral(STUB_LIBRARY)));
    QString error;
    ObjectPtr stub = CreateObject(QStringLiteral("Kestrune.TestStub"), &error);
    QVERIFY2(stub, qPrintable(error));
    // A second object comes from the library now loaded, registry or not.
    QFile::remove(classregistry::filePath());
    QVERIFY(CreateObject(QStringLiteral("Kestrune.TestStub")));
}

void TestObjects::creationFailures_data()
{
    QTest::addColumn<QString>("progid");
    QTest::addColumn<QString>("library"); // registered for progid; empty: not registered
    QTest::addColumn<QString>("errorPart");
    // Each row fails at a different step: no entry, library fails to load, library does not know
    // the class, factory returns null.
    QTest::newRow("unknown")        << "Nobody.Knows"      << ""                         << "not registered";
    QTest::newRow("library gone")   << "Kestrune.Gone"     << "/nonexistent/libgone.so"  << "cannot load";
    QTest::newRow("not served")     << "Kestrune.Other"    << STUB_LIBRARY               << "does not serve";
    QTest::newRow("no object made") << "Kestrune.NoObject" << STUB_LIBRARY               << "could not create";
}

void TestObjects::creationFailures()
{
    QFETCH(QString, progid);
    QFETCH(QString, library);
    QFETCH(QString, errorPart);
    if (!library.isEmpty())
        QVERIFY(classregistry::registerClass(progid, library));
    // The stub library may be loaded already by an earlier row; "no object made" is asked there first.
    QString error;
    QVERIFY(!CreateObject(progid, &error));
    QVERIFY2(error.contains(errorPart), qPrintable(error));
}

void TestObjects::lateBoundCalls()
{
    QVERIFY(classregistry::registerClass(QStringLiteral("Kestrune.TestStub"), QStringLiteral(STUB_LIBRARY)));
    ObjectPtr stub = CreateObject(QStringLiteral("Kestrune.TestStub"));
    QVERIFY(stub);

    QVariantList args{QStringLiteral("图")};
    CallResult r = callByName(stub.get(), "echo", args);
    QVERIFY(r.ok);
    QCOMPARE(r.value.toString(), QStringLiteral("图!"));

    // The string "21" is converted to the int parameter, and the result is 2 * 21 = 42.
    args = {QStringLiteral("21")}; // converted to the parameter's type
    r = callByName(stub.get(), "twice", args);
    QVERIFY(r.ok);
    QCOMPARE(r.value.toInt(), 42);

    // A by-reference argument comes back, byte for byte.
    args = {QByteArray()};
    // A void method gives an invalid value; its by-reference argument is written back into args.
    r = callByName(stub.get(), "fill", args);
    QVERIFY2(r.ok, qPrintable(r.error));
    QVERIFY(!r.value.isValid());
    QCOMPARE(args[0].toByteArray(), QByteArray("filled\xff", 7));

    // By value stays as given; the QVariant result passes through.
    args = {QByteArray("abc"), QString()};
    // The by-value QByteArray is left as given, the QString& one comes back upper-cased, and the
    // QVariant return is passed through as is.
    r = callByName(stub.get(), "mixed", args);
    QVERIFY2(r.ok, qPrintable(r.error));
    QCOMPARE(r.value, QVariant(-1));
    QCOMPARE(args[0].toByteArray(), QByteArray("abc"));
    QCOMPARE(args[1].toString(), QStringLiteral("ABC"));
}

void TestObjects::lateBoundCallErrors_data()
{
    QTest::addColumn<QByteArray>("member");
    QTest::addColumn<QVariantList>("args");
    // Unknown name, wrong argument counts, and a QPoint that cannot become an int: each fails with
    // an error text.
    QTest::newRow("no such member")  << QByteArray("nothing") << QVariantList{};
    QTest::newRow("too few")         << QByteArray("echo")    << QVariantList{};
    QTest::newRow("too many")        << QByteArray("echo")    << QVariantList{1, 2};
    QTest::newRow("not convertible") << QByteArray("twice")   << QVariantList{QVariant::fromValue(QPoint(1, 2))};
}

void TestObjects::lateBoundCallErrors()
{
    QFETCH(QByteArray, member);
    QFETCH(QVariantList, args);
    QVERIFY(classregistry::registerClass(QStringLiteral("Kestrune.TestStub"), QStringLiteral(STUB_LIBRARY)));
    ObjectPtr stub = CreateObject(QStringLiteral("Kestrune.TestStub"));
    QVERIFY(stub);
    const CallResult r = callByName(stub.get(), member.constData(), args);
    QVERIFY(!r.ok);
    QVERIFY(!r.error.isEmpty());
    // A null object fails too, whatever the arguments.
    QVERIFY(!callByName(nullptr, "echo", args).ok);
}

void TestObjects::registerUnregisterRoundTrip()
{
    // RTLD_NOLOAD only returns a handle if the library is already loaded in this process; it does
    // not load it.
    void *lib = dlopen(KESTRUNE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    QVERIFY(lib);
    auto reg = reinterpret_cast<int (*)()>(dlsym(lib, "DllRegisterServer"));
    auto unreg = reinterpret_cast<int (*)()>(dlsym(lib, "DllUnregisterServer"));
    QVERIFY(reg && unreg);
    // Compared with the absolute path, since that is what registration stores.
    const QString library = QFileInfo(QStringLiteral(KESTRUNE_LIBRARY)).absoluteFilePath();

    QCOMPARE(reg(), 0);
    QCOMPARE(classregistry::libraryFor(QStringLiteral("Velbrook.Quendrix")), library);
    QCOMPARE(unreg(), 0);
    QCOMPARE(classregistry::libraryFor(QStringLiteral("Velbrook.Quendrix")), QString());
    // Nothing left in it: no empty file stays behind, nor its folder.
    QVERIFY(!QFile::exists(classregistry::filePath()));
    QVERIFY(!QFileInfo::exists(QFileInfo(classregistry::filePath()).absolutePath()));
    // A second unregister with nothing registered still returns 0 and creates no file.
    QCOMPARE(unreg(), 0);
    QVERIFY(!QFile::exists(classregistry::filePath()));

    // Another class keeps the file.
    QVERIFY(classregistry::registerClass(QStringLiteral("Kestrune.TestStub"), QStringLiteral(STUB_LIBRARY)));
    QCOMPARE(reg(), 0);
    QCOMPARE(unreg(), 0);
    // Unregistering removes only its own class; the stub's entry stays and so does the file.
    QCOMPARE(classregistry::libraryFor(QStringLiteral("Kestrune.TestStub")), QStringLiteral(STUB_LIBRARY));
    QFile::remove(classregistry::filePath());

    // Another installation's record is not ours to remove.
    QVERIFY(classregistry::registerClass(QStringLiteral("Velbrook.Quendrix"), QStringLiteral("/opt/other/libkestrune.so")));
    // An entry naming another library path is left alone by this library's unregister.
    QCOMPARE(unreg(), 0);
    QCOMPARE(classregistry::libraryFor(QStringLiteral("Velbrook.Quendrix")), QStringLiteral("/opt/other/libkestrune.so"));
    // Releases the reference taken by the dlopen above.
    dlclose(lib);
}

void TestObjects::canUnloadFollowsLiveObjects()
{
    void *lib = dlopen(KESTRUNE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    QVERIFY(lib);
    auto canUnload = reinterpret_cast<int (*)()>(dlsym(lib, "DllCanUnloadNow"));
    QVERIFY(canUnload);
    // No objects from this library are alive at the start.
    QCOMPARE(canUnload(), 0);
    {
        ObjectPtr a = CreateObject(QStringLiteral("Velbrook.Quendrix"));
        ObjectPtr b = CreateObject(QStringLiteral("Velbrook.Quendrix"));
        QVERIFY(a && b);
        QCOMPARE(canUnload(), 1);
        a.reset();
        // One object is still alive after a.reset(), so unloading is still refused.
        QCOMPARE(canUnload(), 1);
    }
    // Both objects are gone at the end of the block, and the count is back to zero.
    QCOMPARE(canUnload(), 0);
    dlclose(lib);
}

void TestObjects::commandLineRegistration()
{
    const QString kestrune = QStringLiteral(KESTRUNE_BIN_DIR "/kestrune");
    const QString library = QFileInfo(QStringLiteral(KESTRUNE_LIBRARY)).absoluteFilePath();
    QProcess p;
    p.start(kestrune, {QStringLiteral("register")});
    QVERIFY(p.waitForFinished());
    QCOMPARE(p.exitCode(), 0);
    // It prints what it wrote: each class with the path the registry now names.
    const QStringList printed = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(printed.contains(QStringLiteral("Velbrook.Quendrix ") + library));
    // Exactly two lines, one per class registered.
    QCOMPARE(printed.size(), 2);
    for (const QString &line : printed) {
        const QStringList fields = line.split(QLatin1Char(' '));
        // Each printed line is "class path", and the registry must name that same path for that
        // class.
        QCOMPARE(classregistry::libraryFor(fields.first()), fields.last());
    }

    p.start(kestrune, {QStringLiteral("unregister")});
    QVERIFY(p.waitForFinished());
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(QString::fromUtf8(p.readAllStandardOutput()).contains(QStringLiteral("Velbrook.Quendrix")));
    QCOMPARE(classregistry::libraryFor(QStringLiteral("Velbrook.Quendrix")), QString());
    // After unregister, the registry file is gone as well.
    QVERIFY(!QFile::exists(classregistry::filePath()));

    // An unknown command or an extra argument to register: exit 2 and a message on standard error.
    for (const QStringList &bad : {QStringList{QStringLiteral("frobnicate")}, QStringList{QStringLiteral("register"), QStringLiteral("x")}}) {
        p.start(kestrune, bad);
        QVERIFY(p.waitForFinished());
        QCOMPARE(p.exitCode(), 2);
        QVERIFY(!p.readAllStandardError().isEmpty());
    }
    p.start(kestrune, {QStringLiteral("--version")});
    QVERIFY(p.waitForFinished());
    QCOMPARE(p.exitCode(), 0);
    // Version output begins with the program name and a space.
    QVERIFY(p.readAllStandardOutput().startsWith("kestrune "));
}

QTEST_MAIN(TestObjects)
#include "test_objects.moc"
