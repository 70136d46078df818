// Build step: the component icon at every usual size of the hicolor theme,
// from the drawn sizes in ui/shared/icons (a drawn size is used as it is; the
// others are scaled smoothly from the nearest larger one, or the largest).
//
// make_icons OUT_DIR SOURCE.png... writes OUT_DIR/NxN/apps/kestrune.png.
#include <QDir>
#include <QImage>

#include <cstdio>
#include <map>

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fputs("usage: make_icons OUT_DIR SOURCE.png...\n", stderr);
        return 2;
    }
    std::map<int, QImage> drawn;
    for (int i = 2; i < argc; ++i) {
        QImage image(QString::fromLocal8Bit(argv[i]));
        if (image.isNull() || image.width() != image.height()) {
            std::fprintf(stderr, "make_icons: %s is no square picture\n", argv[i]);
            return 1;
        }
        drawn[image.width()] = image.convertToFormat(QImage::Format_ARGB32);
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        auto from = drawn.lower_bound(size);
        if (from == drawn.end())
            from = std::prev(drawn.end());
        const QImage icon = from->first == size
                                ? from->second
                                : from->second.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(out).arg(size);
        if (!QDir().mkpath(dir) || !icon.save(dir + QStringLiteral("/kestrune.png"), "PNG")) {
            std::fprintf(stderr, "make_icons: cannot write below %s\n", qPrintable(dir));
            return 1;
        }
    }
    return 0;
}
