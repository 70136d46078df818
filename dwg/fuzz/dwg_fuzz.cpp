// libFuzzer target: a DWG read from arbitrary bytes, its texts listed, and
// the page decompressions on their own. Besides crashes, memory errors and
// undefined behaviour it stops on a read that outlasts the time limit.
#include "dwg/dwg.h"
#include "dwg/internal.h"

#include <QElapsedTimer>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace kestrune::dwg;
    QElapsedTimer clock;
    clock.start();
    Limits limits;
    const Drawing d = read(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)), limits);
    const QStringList list = texts(d, limits);
    (void)list;
    // The limit is checked between objects: allow one slow object past it.
    if (clock.elapsed() > limits.milliseconds + 1000) {
        std::fprintf(stderr, "read took %lld ms\n", static_cast<long long>(clock.elapsed()));
        std::abort();
    }
    std::vector<std::uint8_t> out(0x7400);
    std::size_t produced = 0;
    (void)detail::decompress2004(data, size, out.data(), out.size(), produced);
    if (produced > out.size())
        std::abort();
    (void)detail::decompress2007(data, size, out.data(), out.size(), produced);
    if (produced > out.size())
        std::abort();
    return 0;
}
