/*
 * Gathers a drawing's texts into a string list. readTexts opens the path without blocking, reads
 * it into a Model with hiddenTexts set, then modelTexts walks each model-space entity range
 * through collect, descending into inserted blocks. The entered vector is shared by the whole
 * walk, so a block's texts appear only at its first insert.
 */
#include "drawing/texts.h"

#include "drawing/files.h"
#include "drawing/reader.h"

#include <QFile>

namespace kestrune::drawing {

namespace {

// Walks entities in [first, end), also clamped to the entity count. The number just after an
// entity's six OCS values (or its first, without them) is taken as an index: into texts for a
// Text, into blocks for an Insert, skipped when out of range. Example: HasOcs, first 40, count 9
// reads nums[46].
void collect(const Model &model, quint32 first, quint32 end, int depth, std::vector<bool> &entered,
             QStringList &out)
{
    for (quint32 i = first; i < end && i < model.entities.size(); ++i) {
        const Entity &e = model.entities[i];
        const quint32 own = (e.flags & HasOcs) ? 6 : 0;
        if (e.count <= own)
            continue;
        const double v = model.nums[e.first + own];
        if (e.kind == Kind::Text) {
            if (v >= 0 && v < double(model.texts.size()))
                out << model.texts[size_t(v)];
        } else if (e.kind == Kind::Insert && v >= 0 && v < double(model.blocks.size())) {
            const size_t b = size_t(v);
            // Each block once: a title block inserted on every sheet, or a
            // block inserting itself, gives its texts once.
            if (entered[b] || !model.blocks[b].defined || depth >= limits::kNesting)
                continue;
            // Marked before descending, so a block that inserts itself stops at its second visit
            // rather than at the depth limit.
            entered[b] = true;
            collect(model, model.blocks[b].first, model.blocks[b].end, depth + 1, entered, out);
        }
    }
}

} // namespace

QStringList modelTexts(const Model &model)
{
    QStringList out;
    std::vector<bool> entered(model.blocks.size(), false);
    for (const auto &[first, end] : model.modelRanges)
        collect(model, first, end, 0, entered, out);
    return out;
}

DrawingTexts readTexts(QIODevice &device)
{
    DrawingTexts result;
    DrawReport report;
    // The report goes to the budget, and report.limited and report.limit are read from it after
    // the walk.
    Budget budget(&report);
    Model model;
    ReadOptions options;
    options.hiddenTexts = true;
    switch (readModel(device, model, budget, options)) {
    case ModelRead::NotADrawing:
        result.outcome = DrawingTexts::Outcome::NotADrawing;
        result.message = QStringLiteral("not a DWG or DXF drawing");
        return result;
    case ModelRead::Unsupported:
        result.outcome = DrawingTexts::Outcome::Unsupported;
        result.message = QStringLiteral("a DWG this reader cannot read (R12 and older are not read)");
        return result;
    case ModelRead::Read:
        break;
    }
    result.outcome = DrawingTexts::Outcome::Read;
    result.texts = modelTexts(model);
    // Reaching a limit still counts as Read: the texts are those collected, and the message names
    // the limit.
    if (report.limited)
        result.message = QStringLiteral("read only in part (limit: %1)").arg(report.limit);
    return result;
}

DrawingTexts readTexts(const QByteArray &path)
{
    DrawingTexts result;
    Fd file;
    QString error;
    QFile device;
    // device.open runs only when openRegularFile succeeded. A refused path fills error; a failed
    // open leaves it empty, so the device's errorString is used.
    if (!openRegularFile(path, file, &error) || !device.open(file.get(), QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        result.outcome = DrawingTexts::Outcome::Unreadable;
        result.message = error.isEmpty() ? device.errorString() : error;
        return result;
    }
    result = readTexts(device);
    device.close(); // the descriptor itself is closed by `file`
    return result;
}

} // namespace kestrune::drawing
