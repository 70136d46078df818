// Reading a DWG into the drawing model, through the DWG reader.
#pragma once

#include "drawing/budget.h"
#include "drawing/dxfreader.h"
#include "drawing/model.h"

class QIODevice;

namespace kestrune::drawing {

// Reads the DWG readable from device, from its start, into model: model space
// and the blocks it uses, within the limits of budget. False when it is no DWG
// the reader can read (a version it does not know, or nothing readable).
bool readDwgModel(QIODevice &device, Model &model, Budget &budget, const ReadOptions &options = {});

} // namespace kestrune::drawing
