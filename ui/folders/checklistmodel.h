// The checklist's rows: the folder list itself (shared, not copied), each
// non-empty entry a row with a check mark of its own.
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

    // Every folder of `folders` checked.
    void setFolders(const PathList &folders);
    QByteArray folderAt(int row) const;
    Qt::CheckState mark(int row) const;
    // Marks set by the window itself: no markToggled().
    void setMark(int row, Qt::CheckState state);
    void setAllMarks(Qt::CheckState state);
    // The checked folders, in order.
    PathList checkedFolders() const;

signals:
    // The user changed the mark of `row`.
    void markToggled(int row);

private:
    qsizetype entryOf(int row) const { return m_rows.empty() ? row : m_rows[size_t(row)]; }

    PathList m_folders;
    // Row to entry; empty while every entry is a row.
    std::vector<qsizetype> m_rows;
    std::vector<bool> m_checked;
};

} // namespace kestrune
