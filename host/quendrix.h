// The component's one public class, created by the ProgID "Velbrook.Quendrix".
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariant>

namespace kestrune {

inline constexpr char kQuendrixProgId[] = "Velbrook.Quendrix";

class Quendrix : public QObject {
    Q_OBJECT
public:
    Quendrix();
    ~Quendrix() override;

    // Shows the search dialog modally; returns the chosen path's bytes, CR LF,
    // "True" (read-only) or "False". `obj` is neither read nor changed.
    Q_INVOKABLE QByteArray Showform(QVariant &obj);
    Q_INVOKABLE bool Savesearchpath(const QString &Pathg, const QString &Inst, const QString &Filt);

    // Objects of the library alive now (for DllCanUnloadNow).
    static int liveObjects();
};

// Whether the dialog can be shown from this thread (a QApplication exists and
// this is its thread).
bool canShowWindows();

} // namespace kestrune
