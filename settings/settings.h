// The per-user settings store: strings by application, section and key, in
// $XDG_CONFIG_HOME/<application>.ini. Nothing is cached.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace kestrune::settings {

inline const QString kApp = QStringLiteral("Tiberlane");
inline const QString kSection = QStringLiteral("saveDwgpath");
inline const QString kCrLf = QStringLiteral("\r\n");

QString filePath(const QString &application);

QString get(const QString &application, const QString &section, const QString &key,
            const QString &defaultValue);
// False when the store could not be written; the value is then lost.
bool save(const QString &application, const QString &section, const QString &key,
          const QString &value);

// The same, under "Tiberlane" / "saveDwgpath".
QString get(const QString &key, const QString &defaultValue = QString());
bool save(const QString &key, const QString &value);
// Several keys in one write of the file (each write is flushed to disk).
bool save(const QList<std::pair<QString, QString>> &values);

// The root folder list in `Dwgpath`: entries each followed by CR LF.
QStringList readRootList(const QString &stored);
QString writeRootList(const QStringList &entries);
QStringList loadRootList();           // reads Dwgpath with the default CR LF
bool anyRootSet();                    // Dwgpath neither empty nor exactly CR LF

// A check box value: 0 for what does not parse, 1 for any other number but 0.
int checkValue(const QString &stored);
// A size in twips; nullopt for what does not parse or is not positive.
std::optional<double> twipsValue(const QString &stored);

} // namespace kestrune::settings
