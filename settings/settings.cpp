#include "settings/settings.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>

namespace kestrune::settings {

QString filePath(const QString &application)
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QLatin1Char('/') + application + QStringLiteral(".ini");
}

namespace {

// Only a regular file (or none yet) is a store: opening a FIFO would wait for a
// writer forever, and a device or folder is nothing to parse or replace.
bool usableStore(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) != 0 || S_ISREG(st.st_mode);
}

// What tells one version of a file from the next.
struct FileStamp {
    dev_t device;
    ino_t inode;
    timespec modified;
    timespec changed;
    off_t size;
    bool operator==(const FileStamp &o) const
    {
        return device == o.device && inode == o.inode && size == o.size
               && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec
               && changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

std::optional<FileStamp> stampOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim, st.st_size};
}

} // namespace

QString get(const QString &application, const QString &section, const QString &key,
            const QString &defaultValue)
{
    const QString path = filePath(application);
    if (!usableStore(path))
        return defaultValue;
    // A fresh QSettings reads the file as it is now, whoever wrote it last.
    QSettings store(path, QSettings::IniFormat);
    const QVariant value = store.value(section + QLatin1Char('/') + key);
    return value.isValid() ? value.toString() : defaultValue;
}

namespace {

bool saveAll(const QString &application, const QString &section,
             const QList<std::pair<QString, QString>> &values)
{
    const QString path = filePath(application);
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (usableStore(path)) {
        const std::optional<FileStamp> before = stampOf(path);
        QSettings store(path, QSettings::IniFormat);
        for (const auto &[key, value] : values)
            store.setValue(section + QLatin1Char('/') + key, value);
        store.sync();
        switch (store.status()) {
        case QSettings::NoError:
            return true;
        case QSettings::FormatError:
            // A line of the old file did not parse; that status then hides
            // whether the write failed. The file is replaced when it is written.
            if (const std::optional<FileStamp> after = stampOf(path); after && after != before)
                return true;
            break;
        case QSettings::AccessError:
            break;
        }
    }
    static bool warned = false;
    if (!warned) {
        warned = true;
        std::fprintf(stderr, "kestrune: settings cannot be saved to %s\n",
                     QFile::encodeName(path).constData());
    }
    return false;
}

} // namespace

bool save(const QString &application, const QString &section, const QString &key,
          const QString &value)
{
    return saveAll(application, section, {{key, value}});
}

bool save(const QList<std::pair<QString, QString>> &values)
{
    return saveAll(kApp, kSection, values);
}

QString get(const QString &key, const QString &defaultValue)
{
    return get(kApp, kSection, key, defaultValue);
}

bool save(const QString &key, const QString &value)
{
    return save(kApp, kSection, key, value);
}

QStringList readRootList(const QString &stored)
{
    QStringList entries;
    qsizetype from = 0;
    for (;;) {
        const qsizetype end = stored.indexOf(kCrLf, from);
        // Reading stops at the first empty entry and drops text after the last CR LF.
        if (end <= from)
            break;
        entries.append(stored.mid(from, end - from));
        from = end + kCrLf.size();
    }
    return entries;
}

QString writeRootList(const QStringList &entries)
{
    QString text;
    QStringList written;
    for (const QString &entry : entries) {
        // Only an exact repeat is dropped: "/data/" must survive "/home/u/data/".
        if (written.contains(entry))
            continue;
        written.append(entry);
        text += entry + kCrLf;
    }
    return text;
}

QStringList loadRootList()
{
    return readRootList(get(QStringLiteral("Dwgpath"), kCrLf));
}

bool anyRootSet()
{
    const QString stored = get(QStringLiteral("Dwgpath"), kCrLf);
    return !stored.isEmpty() && stored != kCrLf;
}

int checkValue(const QString &stored)
{
    // A whole number, however long: any but 0 counts as checked.
    static const QRegularExpression number(QStringLiteral("^[+-]?[0-9]+$"));
    const QString text = stored.trimmed();
    if (!number.match(text).hasMatch())
        return 0;
    return text.contains(QRegularExpression(QStringLiteral("[1-9]"))) ? 1 : 0;
}

std::optional<double> twipsValue(const QString &stored)
{
    bool ok = false;
    const double v = stored.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(v) || v <= 0)
        return std::nullopt;
    return v;
}

} // namespace kestrune::settings
