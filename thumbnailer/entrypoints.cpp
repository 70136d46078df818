// The entry points of libglimmerpane.so.
#include "kestrune/component.h"
#include "platform/objects.h"
#include "thumbnailer/glimmerpane.h"

#include <cstring>

using namespace kestrune;

namespace {

QObject *createGlimmerpane()
{
    return new Glimmerpane;
}

// The address of a function of our own: the exported entry points may resolve
// to those of another component library loaded before this one.
QString thisLibrary()
{
    return libraryPathOf(reinterpret_cast<const void *>(&createGlimmerpane));
}

} // namespace

extern "C" {

int DllRegisterServer(void)
{
    const QString library = thisLibrary();
    if (library.isEmpty())
        return 1;
    return classregistry::registerClass(QString::fromLatin1(kGlimmerpaneProgId), library) ? 0 : 1;
}

int DllUnregisterServer(void)
{
    const QString library = thisLibrary();
    if (library.isEmpty())
        return 1;
    return classregistry::unregisterClass(QString::fromLatin1(kGlimmerpaneProgId), library) ? 0 : 1;
}

int DllCanUnloadNow(void)
{
    return Glimmerpane::liveObjects() == 0 ? 0 : 1;
}

int DllGetClassObject(const char *progid, KestruneFactory *factory)
{
    if (!progid || !factory || std::strcmp(progid, kGlimmerpaneProgId) != 0)
        return 1;
    *factory = &createGlimmerpane;
    return 0;
}

} // extern "C"
