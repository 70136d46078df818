// What `kestrune show` and `kestrune open` share: the dialog, shown as a host
// shows it.
#pragma once

#include "platform/objects.h"

#include <QByteArray>

#include <cstdio>
#include <optional>

namespace kestrune::cli {

// Creates "Velbrook.Quendrix" and calls Showform (the caller has made the
// application object): its result string, or nothing (said on stderr) when
// the component cannot be created or called.
inline std::optional<QByteArray> runShowform()
{
    QString error;
    ObjectPtr object = CreateObject(QStringLiteral("Velbrook.Quendrix"), &error);
    if (!object) {
        std::fprintf(stderr, "kestrune: %s\n", error.toLocal8Bit().constData());
        return std::nullopt;
    }
    QVariantList args{QVariant()};
    const CallResult r = callByName(object.get(), "Showform", args);
    if (!r.ok) {
        std::fprintf(stderr, "kestrune: %s\n", r.error.toLocal8Bit().constData());
        return std::nullopt;
    }
    return r.value.toByteArray();
}

} // namespace kestrune::cli
