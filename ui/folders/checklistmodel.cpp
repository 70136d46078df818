#include "ui/folders/checklistmodel.h"

#include <algorithm>

namespace kestrune {

int ChecklistModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_checked.size());
}

QByteArray ChecklistModel::folderAt(int row) const
{
    return row >= 0 && row < rowCount() ? m_folders.at(entryOf(row)) : QByteArray();
}

Qt::CheckState ChecklistModel::mark(int row) const
{
    return row >= 0 && row < rowCount() && m_checked[size_t(row)] ? Qt::Checked : Qt::Unchecked;
}

QVariant ChecklistModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return readableText(folderAt(index.row()));
    case Qt::CheckStateRole:
        return mark(index.row());
    case BytesRole:
        return folderAt(index.row());
    default:
        return {};
    }
}

bool ChecklistModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::CheckStateRole || !index.isValid() || index.row() >= rowCount())
        return false;
    const auto state = Qt::CheckState(value.toInt());
    if (state == mark(index.row()))
        return true;
    setMark(index.row(), state);
    emit markToggled(index.row());
    return true;
}

Qt::ItemFlags ChecklistModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

void ChecklistModel::setFolders(const PathList &folders)
{
    beginResetModel();
    m_folders = folders;
    m_rows.clear();
    qsizetype rows = m_folders.size();
    if (std::any_of(m_folders.cbegin(), m_folders.cend(), [](const QByteArray &f) { return f.isEmpty(); })) {
        for (qsizetype i = 0; i < m_folders.size(); ++i)
            if (!m_folders.at(i).isEmpty())
                m_rows.push_back(i);
        rows = qsizetype(m_rows.size());
    }
    m_checked.assign(size_t(rows), true);
    endResetModel();
}

void ChecklistModel::setMark(int row, Qt::CheckState state)
{
    if (row < 0 || row >= rowCount() || mark(row) == state)
        return;
    m_checked[size_t(row)] = state == Qt::Checked;
    const QModelIndex at = index(row);
    emit dataChanged(at, at, {Qt::CheckStateRole});
}

void ChecklistModel::setAllMarks(Qt::CheckState state)
{
    if (rowCount() == 0)
        return;
    std::fill(m_checked.begin(), m_checked.end(), state == Qt::Checked);
    emit dataChanged(index(0), index(rowCount() - 1), {Qt::CheckStateRole});
}

PathList ChecklistModel::checkedFolders() const
{
    PathList folders;
    for (int row = 0; row < rowCount(); ++row)
        if (m_checked[size_t(row)])
            folders.append(folderAt(row));
    return folders;
}

} // namespace kestrune
