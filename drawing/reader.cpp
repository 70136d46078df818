#include "drawing/reader.h"

#include "drawing/dwgmodel.h"
#include "drawing/pictures.h"

#include <QIODevice>

namespace kestrune::drawing {

ModelRead readModel(QIODevice &device, Model &model, Budget &budget, const ReadOptions &options)
{
    if (!device.isSequential() && !device.seek(0))
        return ModelRead::NotADrawing;
    const QByteArray head = device.peek(kSniffSize);
    // A DWG of a version the reader does not know (R12 and older) is
    // told apart from a file that is no drawing at all.
    if (looksLikeDwg(head))
        return readDwgModel(device, model, budget, options) ? ModelRead::Read : ModelRead::Unsupported;
    return readDxfModel(device, model, budget, options) ? ModelRead::Read : ModelRead::NotADrawing;
}

} // namespace kestrune::drawing
