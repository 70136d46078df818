/*
 * Gives the hit paths to Qt views as a flat list, one row per non-empty entry of the hit list.
 * Rows map straight onto m_hits until empty entries appear; mapRows then fills m_rows with their
 * indices. setHits replaces everything with a model reset. updateHits keeps the rows that stay:
 * while it runs, m_previous holds the old list, and negative entries in m_rows point into it.
 * Removes and inserts are then signalled in runs, and the row map is rebuilt at the end.
 */
#include "ui/main/hitmodel.h"

#include <QSet>

#include <algorithm>

namespace kestrune {

int HitModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    // An empty m_rows with no update under way means each row is the m_hits entry of the same
    // index.
    return int(m_rows.empty() && m_previous.isEmpty() ? m_hits.size() : qsizetype(m_rows.size()));
}

qsizetype HitModel::entryOf(int row) const
{
    return m_rows.empty() && m_previous.isEmpty() ? row : m_rows[size_t(row)];
}

QByteArray HitModel::bytesAt(int row) const
{
    if (row < 0 || row >= rowCount())
        return {};
    const qsizetype entry = entryOf(row);
    // A negative entry points into m_previous: -1 gives its index 0, and -3 gives its index 2.
    return entry >= 0 ? m_hits.at(entry) : m_previous.at(-1 - entry);
}

QVariant HitModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return readableText(bytesAt(index.row()));
    case BytesRole:
        return bytesAt(index.row());
    default:
        return {};
    }
}

int HitModel::rowOf(const QByteArray &bytes) const
{
    if (bytes.isEmpty())
        return -1;
    for (int row = 0, n = rowCount(); row < n; ++row)
        if (bytesAt(row) == bytes)
            return row;
    return -1;
}

void HitModel::mapRows()
{
    m_rows.clear();
    // For hits {a, "", b} this leaves m_rows as {0, 2}, so row 1 shows b.
    if (std::none_of(m_hits.cbegin(), m_hits.cend(), [](const QByteArray &h) { return h.isEmpty(); }))
        return;
    for (qsizetype i = 0; i < m_hits.size(); ++i)
        if (!m_hits.at(i).isEmpty())
            m_rows.push_back(i);
}

void HitModel::setHits(const PathList &hits)
{
    beginResetModel();
    m_hits = hits;
    m_previous.clear();
    mapRows();
    endResetModel();
}

bool HitModel::updateHits(const PathList &hits)
{
    const int oldCount = rowCount();
    // An empty view has no rows, selection or scroll position to keep, so a reset costs nothing.
    if (oldCount == 0) {
        setHits(hits);
        return true;
    }
    QSet<QByteArray> wanted;
    wanted.reserve(hits.size());
    for (const QByteArray &hit : hits)
        if (!hit.isEmpty())
            wanted.insert(hit);
    QSet<QByteArray> had;
    had.reserve(oldCount);
    PathList kept;
    for (int row = 0; row < oldCount; ++row) {
        const QByteArray bytes = bytesAt(row);
        had.insert(bytes);
        if (wanted.contains(bytes))
            kept.append(bytes);
    }
    PathList keptInNew;
    for (const QByteArray &hit : hits)
        if (!hit.isEmpty() && had.contains(hit))
            keptInNew.append(hit);
    // For example, old rows a, b, c and new hits c, a give kept {a, c} but keptInNew {c, a}. Moves
    // cannot be expressed as removes and inserts, so the model is reset.
    if (kept != keptInNew) {
        setHits(hits);
        return false;
    }

    // The rows refer to the old list until the last insert; from then on
    // the rows are the new list's non-empty entries, in order.
    std::vector<qsizetype> rows(static_cast<size_t>(oldCount));
    // Each old row is turned into a reference into m_previous first. This lets m_hits take the new
    // list while rows not yet removed still read their old bytes.
    for (int row = 0; row < oldCount; ++row)
        rows[size_t(row)] = -1 - entryOf(row);
    m_previous = m_hits;
    m_rows = std::move(rows);
    // Entries inserted from here on are indices into the new list.
    m_hits = hits;

    // Unwanted rows are removed back to front, one run per beginRemoveRows, so the row numbers
    // still to be visited stay valid.
    for (int row = oldCount - 1; row >= 0;) {
        if (wanted.contains(bytesAt(row))) {
            --row;
            continue;
        }
        int first = row;
        while (first > 0 && !wanted.contains(bytesAt(first - 1)))
            --first;
        beginRemoveRows({}, first, row);
        m_rows.erase(m_rows.begin() + first, m_rows.begin() + row + 1);
        endRemoveRows();
        row = first - 1;
    }
    // Here row counts the rows already placed in the new order. Each run of new hits is inserted
    // there, and the empty entries inside a run are skipped.
    int row = 0;
    for (qsizetype i = 0; i < hits.size();) {
        if (hits.at(i).isEmpty()) {
            ++i;
            continue;
        }
        if (had.contains(hits.at(i))) {
            ++row;
            ++i;
            continue;
        }
        std::vector<qsizetype> run;
        for (; i < hits.size() && (hits.at(i).isEmpty() || !had.contains(hits.at(i))); ++i)
            if (!hits.at(i).isEmpty())
                run.push_back(i);
        beginInsertRows({}, row, row + int(run.size()) - 1);
        m_rows.insert(m_rows.begin() + row, run.begin(), run.end());
        endInsertRows();
        row += int(run.size());
    }
    // Once every insert is done, the rows are exactly the new list's non-empty entries. mapRows
    // rebuilds the map and leaves it empty when there are no empty entries.
    m_previous.clear();
    mapRows();
    return true;
}

void HitModel::removeHit(const QByteArray &bytes)
{
    const int row = rowOf(bytes);
    if (row < 0)
        return;
    PathList rest;
    // The rest keeps the other rows in order, so updateHits takes its in-place path and removes
    // only this one row.
    rest.reserve(rowCount() - 1);
    for (int r = 0, n = rowCount(); r < n; ++r)
        if (r != row)
            rest.append(bytesAt(r));
    updateHits(rest);
}

} // namespace kestrune
