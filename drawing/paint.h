// Painting model space into a picture: lines and dots set straight into its
// pixels, fills and letters through QPainter.
#pragma once

#include "drawing/bounds.h"
#include "drawing/budget.h"
#include "drawing/model.h"

#include <QImage>
#include <QTransform>

namespace kestrune::drawing {

// Draws model space into image, toPixels mapping the drawing's coordinates to
// the picture's. Blocks wholly outside the picture are passed over by their
// bounds. Stops where budget runs out.
void paint(const Model &model, Bounds &bounds, Budget &budget, QImage &image, const QTransform &toPixels);

} // namespace kestrune::drawing
