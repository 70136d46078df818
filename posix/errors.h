// The system's words for an errno value.
#pragma once

#include <QString>

#include <cstring>

namespace kestrune {

// In the locale's language and encoding, as the system says it.
inline QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace kestrune
