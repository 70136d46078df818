// The entry points of libkestrune.so.
#include "host/quendrix.h"
#include "kestrune/component.h"
#include "platform/objects.h"
#include "ui/main/form1.h"

using namespace kestrune;

namespace {

QObject *createQuendrix()
{
    return new Quendrix;
}

} // namespace

extern "C" {

int DllRegisterServer(void)
{
    return component::registerServer(kQuendrixProgId, &createQuendrix);
}

int DllUnregisterServer(void)
{
    return component::unregisterServer(kQuendrixProgId, &createQuendrix);
}

int DllCanUnloadNow(void)
{
    // A scan or search still waiting on a read runs the library's code.
    return Quendrix::liveObjects() == 0 && Form1::jobsRunning() == 0 ? 0 : 1;
}

int DllGetClassObject(const char *progid, KestruneFactory *factory)
{
    return component::getClassObject(kQuendrixProgId, &createQuendrix, progid, factory);
}

} // extern "C"
