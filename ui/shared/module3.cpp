/*
 * Holds one shared Module3 for the process and formats the chosen result from it.
 */
#include "ui/shared/module3.h"

namespace kestrune {

Module3 &module3()
{
    static Module3 state;
    return state;
}

void resetModule3ForTests()
{
    module3() = Module3{};
}

QByteArray resultString()
{
    const Module3 &m = module3();
    return m.Resultfile + "\r\n" + (m.Openreadonly ? "True" : "False");
}

} // namespace kestrune
