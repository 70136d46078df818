// The entry points of libglimmerpane.so.
#include "kestrune/component.h"
#include "platform/objects.h"
#include "glimmerpane/glimmerpane.h"

using namespace kestrune;

namespace {

// Each call makes a new object, whose constructor raises the live count that DllCanUnloadNow
// checks.
QObject *createGlimmerpane()
{
    return new Glimmerpane;
}

} // namespace

extern "C" {

int DllRegisterServer(void)
{
    return component::registerServer(kGlimmerpaneProgId, &createGlimmerpane);
}

int DllUnregisterServer(void)
{
    return component::unregisterServer(kGlimmerpaneProgId, &createGlimmerpane);
}

// Returns 0, so unloading is allowed, only while no Glimmerpane object is alive.
int DllCanUnloadNow(void)
{
    return Glimmerpane::liveObjects() == 0 ? 0 : 1;
}

int DllGetClassObject(const char *progid, KestruneFactory *factory)
{
    return component::getClassObject(kGlimmerpaneProgId, &createGlimmerpane, progid, factory);
}

} // extern "C"
