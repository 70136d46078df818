// The component's own icon, for every window it shows.
#pragma once

#include <QIcon>

namespace kestrune {

QIcon componentIcon();

} // namespace kestrune
