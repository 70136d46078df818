// The entry points of libkestrune.so.
#include "host/quendrix.h"
#include "kestrune/component.h"
#include "platform/objects.h"

#include <cstring>

using namespace kestrune;

namespace {

QObject *createQuendrix()
{
    return new Quendrix;
}

// A hidden function's address: an exported one may resolve to another
// component's entry point of the same name.
QString thisLibrary()
{
    return libraryPathOf(reinterpret_cast<const void *>(&createQuendrix));
}

} // namespace

extern "C" {

int DllRegisterServer(void)
{
    const QString library = thisLibrary();
    if (library.isEmpty())
        return 1;
    return classregistry::registerClass(QString::fromLatin1(kQuendrixProgId), library) ? 0 : 1;
}

int DllUnregisterServer(void)
{
    const QString library = thisLibrary();
    if (library.isEmpty())
        return 1;
    return classregistry::unregisterClass(QString::fromLatin1(kQuendrixProgId), library) ? 0 : 1;
}

int DllCanUnloadNow(void)
{
    return Quendrix::liveObjects() == 0 ? 0 : 1;
}

int DllGetClassObject(const char *progid, KestruneFactory *factory)
{
    if (!progid || !factory || std::strcmp(progid, kQuendrixProgId) != 0)
        return 1;
    *factory = &createQuendrix;
    return 0;
}

} // extern "C"
