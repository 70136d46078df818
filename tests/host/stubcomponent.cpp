// A small component library: classes "Kestrune.TestStub" and "Kestrune.NoObject".
#include "kestrune/component.h"

#include <QByteArray>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <dlfcn.h>

#include <cstring>

namespace {

// Count of Stub objects alive; DllCanUnloadNow returns 0 only when this is zero.
int g_live = 0;

class Stub : public QObject {
    Q_OBJECT
public:
    Stub() { ++g_live; }
    ~Stub() override { --g_live; }

    Q_INVOKABLE QString echo(const QString &text) { return text + QStringLiteral("!"); }
    Q_INVOKABLE int twice(int n) { return 2 * n; }
    // Seven bytes including 0xff, so the caller's by-reference copy-back can be checked byte for
    // byte.
    Q_INVOKABLE void fill(QByteArray &out) { out = QByteArray("filled\xff", 7); }
    Q_INVOKABLE QVariant mixed(const QByteArray &in, QString &out)
    {
        out = QString::fromUtf8(in).toUpper();
        return QVariant(-1);
    }
};

QObject *makeStub()
{
    return new Stub;
}

// Gives a factory that returns null, for the "could not create" path of object creation.
QObject *makeNothing()
{
    return nullptr;
}

} // namespace

extern "C" {

// Does nothing and reports success.
int DllRegisterServer(void)
{
    return 0;
}

int DllUnregisterServer(void)
{
    return 0;
}

int DllCanUnloadNow(void)
{
    return g_live == 0 ? 0 : 1;
}

// Returns 0 and a factory for the two known names; 1 for any other, which callers report as "does
// not serve".
int DllGetClassObject(const char *progid, KestruneFactory *factory)
{
    if (!std::strcmp(progid, "Kestrune.TestStub")) {
        *factory = &makeStub;
        return 0;
    }
    if (!std::strcmp(progid, "Kestrune.NoObject")) {
        *factory = &makeNothing;
        return 0;
    }
    return 1;
}

} // extern "C"

#include "stubcomponent.moc"
