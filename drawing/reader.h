// Reading a drawing of either format into the model: the one place that
// tells the formats apart for the model's readers.
#pragma once

#include "drawing/budget.h"
#include "drawing/dxfreader.h"
#include "drawing/model.h"

#include <QString>

class QIODevice;

namespace kestrune::drawing {

enum class ModelRead {
    Read,        // the model holds what was read (budget's report says whether all)
    NotADrawing, // neither DWG nor DXF
    Unsupported, // a format whose geometry is not read yet
};

// Reads the drawing readable from device, from its start, into model.
ModelRead readModel(QIODevice &device, Model &model, Budget &budget, const ReadOptions &options = {});

} // namespace kestrune::drawing
