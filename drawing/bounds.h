// The extents of what is drawn: of each entity, of blocks (found once each),
// of model space; and the extents a picture is fitted to.
#pragma once

#include "drawing/budget.h"
#include "drawing/model.h"

#include <QRectF>
#include <QTransform>

#include <vector>

namespace kestrune::drawing {

class Bounds {
public:
    Bounds(const Model &model, Budget &budget);

    // Of what model space shows.
    QRectF modelSpace();
    // Of a block in its own coordinates; null for one that is empty, not
    // defined, or inside itself.
    QRectF block(int index, int depth);

private:
    QRectF entity(const Entity &e, const QTransform &parent, int depth);

    const Model &m_model;
    Budget &m_budget;
    std::vector<quint8> m_state; // per block: 0 not yet, 1 being found, 2 found
    std::vector<QRectF> m_blocks;
    std::vector<QPointF> m_points;
};

// The extents to fit: the file's own when they agree with what is drawn,
// else what is drawn.
QRectF extentsToFit(const Model &model, const QRectF &drawn);

} // namespace kestrune::drawing
