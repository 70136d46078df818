// The checklist's rows: the folder list itself (shared, not copied), each
// non-empty entry a folder with a check mark of its own. A filter narrows the
// rows shown; the marks belong to the folders, shown or not.
#pragma once

#include "search/paths.h"

#include <QAbstractListModel>

#include <vector>

namespace kestrune {

class ChecklistModel : public QAbstractListModel {
    Q_OBJECT
public:
    // The exact bytes of a row's folder (QByteArray); Qt::DisplayRole is
    // their readable text, made only when a row is asked for.
    static constexpr int BytesRole = Qt::UserRole;

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    // A mark set through here is the user's: markToggled() follows.
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // Every folder of `folders` checked, and shown.
    void setFolders(const PathList &folders);

    // Shows the folders whose readable path holds `text` as the search
    // matches names (case folded, "*" and "?" as wildcards; with `pinyin`,
    // Chinese names by their pinyin too); an empty text shows all.
    void setFilter(const QString &text, bool pinyin);
    bool isFiltered() const { return m_filtered; }

    // Rows, as shown.
    QByteArray folderAt(int row) const;
    Qt::CheckState mark(int row) const;
    // Marks set by the window itself: no markToggled().
    void setMark(int row, Qt::CheckState state);
    // The shown rows only: the hidden ones keep theirs.
    void setAllMarks(Qt::CheckState state);

    // Every folder, shown or hidden, in the list's order.
    int folderCount() const { return int(m_checked.size()); }
    int folderOfRow(int row) const;
    int rowOfFolder(int folder) const; // -1 while hidden
    QByteArray folder(int folder) const { return m_folders.at(entryOf(folder)); }
    Qt::CheckState folderMark(int folder) const { return m_checked[size_t(folder)] ? Qt::Checked : Qt::Unchecked; }
    void setFolderMark(int folder, Qt::CheckState state);
    // The checked folders, hidden ones included, in order.
    PathList checkedFolders() const;

signals:
    // The user changed the mark of `row`.
    void markToggled(int row);

private:
    qsizetype entryOf(int folder) const { return m_entries.empty() ? folder : m_entries[size_t(folder)]; }

    PathList m_folders;
    // Folder to entry of m_folders; empty while every entry is a folder.
    std::vector<qsizetype> m_entries;
    std::vector<bool> m_checked; // per folder
    // Row to folder while filtered.
    std::vector<int> m_shown;
    bool m_filtered = false;
    QString m_filterText;
    bool m_filterPinyin = false;
};

} // namespace kestrune
