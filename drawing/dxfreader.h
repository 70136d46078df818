// Reading a DXF (ASCII or binary) into the drawing model.
#pragma once

#include "drawing/budget.h"
#include "drawing/model.h"

class QIODevice;

namespace kestrune::drawing {

struct ReadOptions {
    // Also keep invisible attributes, as texts with Flag::Hidden: their values
    // are listed but never drawn.
    bool hiddenTexts = false;
};

// Reads the DXF readable from device, from its current position (its start),
// into model until its end, a break in it or a limit of budget: what was read
// by then stays. False when it is no DXF.
bool readDxfModel(QIODevice &device, Model &model, Budget &budget, const ReadOptions &options = {});

} // namespace kestrune::drawing
