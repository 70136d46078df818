#include "ui/shared/componenticon.h"

// The resources of a static library are registered only when something
// references them; Q_INIT_RESOURCE must be used outside any namespace.
static void initComponentResources()
{
    Q_INIT_RESOURCE(kestrune_ui_shared);
}

namespace kestrune {

QIcon componentIcon()
{
    static const QIcon icon = [] {
        initComponentResources();
        QIcon i;
        for (int size : {16, 32, 48, 64})
            i.addFile(QStringLiteral(":/kestrune/icons/kestrune-%1.png").arg(size), QSize(size, size));
        return i;
    }();
    return icon;
}

} // namespace kestrune
