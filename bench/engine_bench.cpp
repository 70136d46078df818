// The engine alone, for timing against the limit programs:
//   kestrune-bench scan [-p] ROOT          the folder count, or (-p) every folder
//   kestrune-bench search [--pinyin] TEXT EXT < LIST
//                                          every hit of the folders in LIST
// Output as the limit programs print it, so both can be piped alike.
#include "search/scan.h"
#include "search/search.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

using namespace kestrune;

namespace {

class Out {
public:
    ~Out() { flush(); }
    void put(QByteArrayView bytes)
    {
        if (m_buffer.size() + bytes.size() + 1 > kSize)
            flush();
        m_buffer.append(bytes.data(), std::size_t(bytes.size()));
        m_buffer.push_back('\n');
    }
    void flush()
    {
        const char *p = m_buffer.data();
        std::size_t left = m_buffer.size();
        while (left > 0) {
            const ssize_t n = ::write(1, p, left);
            if (n <= 0)
                break;
            p += n;
            left -= std::size_t(n);
        }
        m_buffer.clear();
    }

private:
    static constexpr std::size_t kSize = 1 << 16;
    std::string m_buffer;
};

int usage()
{
    std::fputs("usage: kestrune-bench scan [-p] ROOT | kestrune-bench search [--pinyin] TEXT EXT < LIST\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && !std::strcmp(argv[1], "scan")) {
        const bool print = argc == 4 && !std::strcmp(argv[2], "-p");
        if (argc != (print ? 4 : 3))
            return usage();
        PathList folders;
        const ScanOutcome outcome = Collectfolders(argv[argc - 1], folders);
        if (print) {
            Out out;
            for (const QByteArray &f : folders)
                out.put(f);
            out.flush();
            std::fprintf(stderr, "folders: %lld\n", static_cast<long long>(folders.size()));
        } else {
            std::printf("%lld\n", static_cast<long long>(folders.size()));
        }
        if (outcome.unreadable)
            std::fprintf(stderr, "unreadable folders: %lld\n", static_cast<long long>(outcome.unreadable));
        return outcome.rootError ? 1 : 0;
    }
    if (argc >= 4 && !std::strcmp(argv[1], "search")) {
        const bool pinyin = !std::strcmp(argv[2], "--pinyin");
        if (argc != (pinyin ? 5 : 4))
            return usage();
        PathList folders;
        char *line = nullptr;
        std::size_t capacity = 0;
        ssize_t length;
        while ((length = ::getline(&line, &capacity, stdin)) != -1) {
            if (length > 0 && line[length - 1] == '\n')
                --length;
            if (length > 0)
                folders.append(QByteArray(line, qsizetype(length)));
        }
        std::free(line);
        Out out;
        qsizetype hits = 0;
        const SearchOutcome outcome = Findinfolders(
            folders, {QString::fromLocal8Bit(argv[argc - 2]), QString::fromLocal8Bit(argv[argc - 1]), pinyin}, {},
            [&](QByteArrayView hit) {
                out.put(hit);
                ++hits;
            });
        out.flush();
        std::fprintf(stderr, "hits: %lld\n", static_cast<long long>(hits));
        if (outcome.unreadable)
            std::fprintf(stderr, "unreadable folders: %lld\n", static_cast<long long>(outcome.unreadable));
        return 0;
    }
    return usage();
}
