// The C interface for hosts that are not Qt programs.
#include "kestrune.h"

#include "platform/display.h"
#include "platform/objects.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct KestruneObject {
    kestrune::ObjectPtr object;
};

using namespace kestrune;

namespace {

// A host without Qt gets an application object on its first call, kept for
// the life of the process. Without a usable display only the core one is
// made, and Showform returns no path.
void ensureApplication()
{
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "kestrune";
    static char option[] = "-platform";
    static QByteArray platform;
    static char *argv[] = {name, nullptr, nullptr, nullptr};
    const bool display = qEnvironmentVariableIsSet("DISPLAY")
                         || qEnvironmentVariableIsSet("WAYLAND_DISPLAY")
                         || qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
    if (display) {
        platform = display::usablePlatform();
        if (!platform.isEmpty()) {
            // The platform found usable, not whatever Qt would try first.
            argv[1] = option;
            argv[2] = platform.data();
            argc = 3;
            new QApplication(argc, argv);
            return;
        }
    }
    // Showform says there is no usable display.
    new QCoreApplication(argc, argv);
}

char *copyOut(const QByteArray &bytes)
{
    char *s = static_cast<char *>(std::malloc(static_cast<size_t>(bytes.size()) + 1));
    if (!s)
        return nullptr;
    std::memcpy(s, bytes.constData(), static_cast<size_t>(bytes.size()));
    s[bytes.size()] = '\0';
    return s;
}

} // namespace

extern "C" {

KestruneObject *kestrune_create(const char *progid)
{
    if (!progid) {
        std::fputs("kestrune: no ProgID given\n", stderr);
        return nullptr;
    }
    ensureApplication();
    QString error;
    ObjectPtr object = CreateObject(QString::fromUtf8(progid), &error);
    if (!object) {
        std::fprintf(stderr, "kestrune: %s\n", error.toLocal8Bit().constData());
        return nullptr;
    }
    return new KestruneObject{std::move(object)};
}

char *kestrune_showform(KestruneObject *obj)
{
    if (!obj)
        return copyOut(QByteArray("\r\nFalse"));
    QVariantList args{QVariant()};
    CallResult r = callByName(obj->object.get(), "Showform", args);
    if (!r.ok) {
        std::fprintf(stderr, "kestrune: %s\n", r.error.toLocal8Bit().constData());
        return copyOut(QByteArray("\r\nFalse"));
    }
    return copyOut(r.value.toByteArray());
}

int kestrune_savesearchpath(KestruneObject *obj, const char *pathg, const char *inst,
                            const char *filt)
{
    if (!obj)
        return 0;
    QVariantList args{QString::fromUtf8(pathg ? pathg : ""), QString::fromUtf8(inst ? inst : ""),
                      QString::fromUtf8(filt ? filt : "")};
    CallResult r = callByName(obj->object.get(), "Savesearchpath", args);
    return r.ok && r.value.toBool() ? 1 : 0;
}

void kestrune_release(KestruneObject *obj)
{
    delete obj;
}

void kestrune_free(char *s)
{
    std::free(s);
}

} // extern "C"
