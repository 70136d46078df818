// The saved folder sets file "Savedpath.ini": fields one per line, in double
// quotes; a set is "begin", its name, then its folders.
#pragma once

#include "search/paths.h"

#include <QStringList>

#include <functional>
#include <optional>

namespace kestrune {

// The component folder: KESTRUNE_COMPONENT_DIR when set (created if missing);
// else the folder holding libkestrune.so when the user may write there; else
// $XDG_DATA_HOME/kestrune. Decided once per process.
QByteArray componentFolder();
void resetComponentFolderForTests();

// folder + "/" + name, with no doubled "/".
QByteArray joinPath(const QByteArray &folder, const QByteArray &name);

struct SetsReadHooks {
    std::function<void()> letEventsRun;
};

struct SetsWriteError {
    enum Code { ReservedName, CannotWrite };
    Code code;
    QString detail; // the path and the system's reason
};

class SetsFile {
public:
    explicit SetsFile(QByteArray path);
    static SetsFile standard(); // in the component folder

    const QByteArray &path() const { return m_path; }
    bool exists() const; // a normal file; a folder of that name counts as missing

    // Names in file order, duplicates included (readable text).
    QStringList names(const SetsReadHooks &hooks = {}) const;
    // The folders of the last set of that name (case-insensitive); nullopt
    // when no set has it.
    std::optional<PathList> load(const QString &name, const SetsReadHooks &hooks = {}) const;

    enum class WriteMode { Rewrite, Append }; // Rewrite also creates
    // Writes "begin", the name (UTF-8) and the folders (their bytes); the old
    // file stays intact on failure.
    std::optional<SetsWriteError> write(WriteMode mode, const QString &name,
                                        const PathList &folders) const;

private:
    QByteArray m_path;
};

} // namespace kestrune
