#include "drawing/reader.h"

#include "drawing/pictures.h"

#include <QIODevice>

namespace kestrune::drawing {

ModelRead readModel(QIODevice &device, Model &model, Budget &budget, const ReadOptions &options)
{
    if (!device.isSequential() && !device.seek(0))
        return ModelRead::NotADrawing;
    const QByteArray head = device.peek(kSniffSize);
    // A DWG reader fills the same model here when there is one.
    if (looksLikeDwg(head))
        return ModelRead::Unsupported;
    return readDxfModel(device, model, budget, options) ? ModelRead::Read : ModelRead::NotADrawing;
}

} // namespace kestrune::drawing
