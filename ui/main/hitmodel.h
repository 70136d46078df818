// The hits as a list model: the engine's own hit list, one row per hit.
#pragma once

#include "search/paths.h"

#include <QAbstractListModel>

#include <vector>

namespace kestrune {

class HitModel : public QAbstractListModel {
    Q_OBJECT
public:
    // The exact bytes of a hit (QByteArray); Qt::DisplayRole is their
    // readable text, made only when a row is asked for.
    static constexpr int BytesRole = Qt::UserRole + 1;

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // Shows `hits` (shared with the caller, not copied), anew: a reset.
    void setHits(const PathList &hits);
    // Shows `hits` in place: rows no longer hits are removed and new hits
    // inserted at their places, in runs, so the rows that stay (and a view's
    // selection and scroll position on them) are left alone. When the hits
    // that stay come in another order the list is set anew; false then.
    bool updateHits(const PathList &hits);
    void clear() { setHits({}); }
    // Takes `bytes`' row out, the other rows left as they are.
    void removeHit(const QByteArray &bytes);

    // The hit list shown, empty entries included.
    const PathList &hits() const { return m_hits; }
    QByteArray bytesAt(int row) const;
    // The row showing `bytes`, or -1.
    int rowOf(const QByteArray &bytes) const;

private:
    // A row's entry: >= 0 an index into m_hits, < 0 into m_previous (-1 - i)
    // while an update runs.
    qsizetype entryOf(int row) const;
    void mapRows();

    PathList m_hits;
    PathList m_previous; // the list an update replaces, while it runs
    // Row to entry; empty while every entry of m_hits is a row (no empty
    // entries), which is the usual case.
    std::vector<qsizetype> m_rows;
};

} // namespace kestrune
