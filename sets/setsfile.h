// The saved folder sets file "Savedpath.ini": fields one per line, in double
// quotes, CR LF after each; a set is "begin", its name, then its folders.
// A quote inside a field is written doubled. Names are written as UTF-8 and
// read as UTF-8 where valid, else GB18030 (files written on Chinese Windows);
// folders are kept as their bytes.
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

    // Names in file order, duplicates included (readable text). A set's name
    // is the field after a run of "begin" fields; fields before the first
    // "begin" belong to no set. Each call reads through its own handle and
    // calls letEventsRun once per field (the caller throttles). A file that
    // cannot be read or is damaged (unterminated quote, a field over 1 MiB)
    // gives what was read before the damage.
    QStringList names(const SetsReadHooks &hooks = {}) const;
    // The folders of the last set of that name (case-insensitive); only set
    // names are compared, never folders. An empty list for a set without
    // folders; nullopt when no set has the name.
    std::optional<PathList> load(const QString &name, const SetsReadHooks &hooks = {}) const;

    // "begin" in any letter case: it would read back as the start of a set.
    static bool isReservedName(const QString &name);

    enum class WriteMode { Rewrite, Append }; // Rewrite also creates
    // Writes "begin", the name (UTF-8) and the folders (their bytes). The new
    // file is built beside the old one (a link is followed to its target, whose
    // permissions are kept) and renamed into place: on any failure the old file
    // stays as it was and the error says why. A rewrite keeps the file it
    // replaces beside it, the same way, as "<file>.bak" (one generation);
    // `backup` gets that path when one was written.
    std::optional<SetsWriteError> write(WriteMode mode, const QString &name, const PathList &folders,
                                        QByteArray *backup = nullptr) const;

private:
    QByteArray m_path;
};

} // namespace kestrune
