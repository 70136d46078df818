/*
 * Presents a shared folder list as checkable rows that a search filter can narrow. Folders are
 * numbered after empty entries are dropped, and m_entries maps each folder back to its entry.
 * Marks live per folder in m_checked, and while a filter is active m_shown maps each row to its
 * folder in ascending order. Row-based calls go through folderOfRow to the folder-based ones, so
 * marks survive filtering.
 */
#include "ui/folders/checklistmodel.h"

#include "search/matcher.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace kestrune {

int ChecklistModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    // Unfiltered, row and folder numbers coincide; filtered, only the folders in m_shown count as
    // rows.
    return m_filtered ? int(m_shown.size()) : folderCount();
}

int ChecklistModel::folderOfRow(int row) const
{
    if (row < 0 || row >= rowCount())
        return -1;
    return m_filtered ? m_shown[size_t(row)] : row;
}

int ChecklistModel::rowOfFolder(int folder) const
{
    if (folder < 0 || folder >= folderCount())
        return -1;
    if (!m_filtered)
        return folder;
    // m_shown is ascending because both ways of building it walk folders in increasing order, so a
    // binary search either finds the folder's row or shows that the folder is hidden.
    const auto at = std::lower_bound(m_shown.cbegin(), m_shown.cend(), folder);
    return at != m_shown.cend() && *at == folder ? int(at - m_shown.cbegin()) : -1;
}

QByteArray ChecklistModel::folderAt(int row) const
{
    const int f = folderOfRow(row);
    return f >= 0 ? folder(f) : QByteArray();
}

Qt::CheckState ChecklistModel::mark(int row) const
{
    const int f = folderOfRow(row);
    return f >= 0 ? folderMark(f) : Qt::Unchecked;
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
    // Only Qt::Checked is stored as checked, so any other state clears the mark. An unchanged mark
    // reports success without emitting markToggled.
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
    m_entries.clear();
    // With folders ["a", "", "b"], m_entries becomes {0, 2} and count becomes 2, so folder 1 reads
    // entry 2. With no empty entry, m_entries stays empty and entryOf returns the folder number
    // unchanged.
    qsizetype count = m_folders.size();
    if (std::any_of(m_folders.cbegin(), m_folders.cend(), [](const QByteArray &f) { return f.isEmpty(); })) {
        for (qsizetype i = 0; i < m_folders.size(); ++i)
            if (!m_folders.at(i).isEmpty())
                m_entries.push_back(i);
        count = qsizetype(m_entries.size());
    }
    m_checked.assign(size_t(count), true);
    m_shown.clear();
    m_filtered = false;
    m_filterText.clear();
    m_filterPinyin = false;
    endResetModel();
}

void ChecklistModel::setFilter(const QString &text, bool pinyin)
{
    // An empty text shows every folder whatever pinyin is, so only a change of pinyin under a
    // non-empty text reruns the filter.
    if (text == m_filterText && (text.isEmpty() || pinyin == m_filterPinyin))
        return;
    // A longer text shows a part of what the shorter one showed (each hit
    // of it holds the shorter text too), so typing narrows what is shown.
    const bool narrowing = m_filtered && pinyin == m_filterPinyin && text.startsWith(m_filterText);
    std::vector<int> shown;
    if (!text.isEmpty()) {
        // The search's own rule for names: a folder's path stands for the
        // name, with the one empty extension.
        const Matcher matcher(SearchQuery{text, {QString()}, pinyin});
        std::u32string folded;
        QByteArray name;
        // name and folded are reused for every folder, so each test only resizes them. name is the
        // path plus '.', so "/x/y" becomes "/x/y.", a name whose extension is empty.
        const auto test = [&](int f) {
            const QByteArray path = folder(f);
            name.resize(path.size() + 1);
            std::memcpy(name.data(), path.constData(), size_t(path.size()));
            name[path.size()] = '.';
            if (matcher.matches(name, folded))
                shown.push_back(f);
        };
        // Narrowing needs an active filter with the same pinyin setting; otherwise every folder is
        // tested. Both loops push folders in ascending order.
        if (narrowing) {
            for (const int f : m_shown)
                test(f);
        } else {
            for (int f = 0; f < folderCount(); ++f)
                test(f);
        }
    }
    // Matching runs before the reset, so views keep the old rows until the new list replaces them
    // in one step.
    beginResetModel();
    m_filterText = text;
    m_filterPinyin = pinyin;
    m_filtered = !text.isEmpty();
    m_shown = std::move(shown);
    endResetModel();
}

void ChecklistModel::setFolderMark(int folder, Qt::CheckState state)
{
    // Out-of-range folders and unchanged marks do nothing and emit no signal.
    if (folder < 0 || folder >= folderCount() || folderMark(folder) == state)
        return;
    m_checked[size_t(folder)] = state == Qt::Checked;
    // A hidden folder's mark still changes, but no dataChanged is emitted because the folder has
    // no row.
    if (const int row = rowOfFolder(folder); row >= 0) {
        const QModelIndex at = index(row);
        emit dataChanged(at, at, {Qt::CheckStateRole});
    }
}

void ChecklistModel::setMark(int row, Qt::CheckState state)
{
    setFolderMark(folderOfRow(row), state);
}

void ChecklistModel::setAllMarks(Qt::CheckState state)
{
    if (rowCount() == 0)
        return;
    const bool checked = state == Qt::Checked;
    // While filtered, only the shown folders change, and the signal spans rows 0 to rowCount() -
    // 1, which are exactly those folders.
    if (m_filtered) {
        for (const int f : m_shown)
            m_checked[size_t(f)] = checked;
    } else {
        std::fill(m_checked.begin(), m_checked.end(), checked);
    }
    emit dataChanged(index(0), index(rowCount() - 1), {Qt::CheckStateRole});
}

PathList ChecklistModel::checkedFolders() const
{
    PathList folders;
    for (int f = 0; f < folderCount(); ++f)
        if (m_checked[size_t(f)])
            folders.append(folder(f));
    return folders;
}

} // namespace kestrune
