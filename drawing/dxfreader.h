// Reading a DXF (ASCII or binary) into the drawing model.
#pragma once

#include "drawing/budget.h"
#include "drawing/model.h"

class QIODevice;

namespace kestrune::drawing {

struct ReadOptions {
    // Also keep the texts that are not drawn (invisible attributes, texts
    // without a height), with Flag::Hidden: they are listed, never drawn.
    bool hiddenTexts = false;
};

// Reads the DXF readable from device, from its current position (its start),
// into model until its end, a break in it or a limit of budget: what was read
// by then stays. False when it is no DXF.
bool readDxfModel(QIODevice &device, Model &model, Budget &budget, const ReadOptions &options = {});

} // namespace kestrune::drawing
