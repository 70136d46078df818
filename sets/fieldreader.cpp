#include "sets/fieldreader.h"

#include <cerrno>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::detail {

namespace {
constexpr qsizetype kChunk = 64 * 1024;

bool isBlank(int c) { return c == ' ' || c == '\t'; }
bool endsField(int c) { return c < 0 || c == ',' || c == '\r' || c == '\n'; }
} // namespace

FieldReader::FieldReader(const QByteArray &path)
{
    // Non-blocking open: a FIFO or device put in the file's place must not
    // hang the window waiting for a writer. Only a regular file is read.
    m_fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (m_fd >= 0 && (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_done = m_fd < 0;
}

FieldReader FieldReader::ofBytes(const QByteArray &data)
{
    FieldReader reader;
    reader.m_buffer = data;
    reader.m_len = data.size();
    reader.m_done = true; // nothing to fill from
    return reader;
}

FieldReader::FieldReader(FieldReader &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_done(other.m_done), m_buffer(std::move(other.m_buffer)),
      m_pos(other.m_pos), m_len(other.m_len), m_base(other.m_base), m_damagedAt(other.m_damagedAt),
      m_openQuote(other.m_openQuote)
{
}

FieldReader::~FieldReader()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool FieldReader::fill()
{
    if (m_done)
        return false;
    if (m_buffer.isEmpty())
        m_buffer.resize(kChunk);
    ssize_t n;
    do {
        n = ::read(m_fd, m_buffer.data(), size_t(m_buffer.size()));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // The end, or a read error: either way nothing more will come.
        m_done = true;
        return false;
    }
    m_base += m_len;
    m_pos = 0;
    m_len = n;
    return true;
}

int FieldReader::peek()
{
    if (m_pos >= m_len && !fill())
        return -1;
    return static_cast<unsigned char>(m_buffer.at(m_pos));
}

void FieldReader::endLine()
{
    const int c = peek();
    if (c == ',' || c == '\n') {
        advance();
    } else if (c == '\r') {
        advance();
        if (peek() == '\n')
            advance();
    }
}

bool FieldReader::next(QByteArray &field)
{
    int c = peek();
    if (c < 0)
        return false;

    // Counts every byte this field consumes, blanks and dropped text included,
    // so that no input can keep one call reading without bound.
    qsizetype taken = 0;
    const qsizetype start = m_base + m_pos;
    const auto damaged = [this, start](bool openQuote = false) {
        m_damagedAt = start;
        m_openQuote = openQuote;
        m_done = true;
        m_pos = m_len = 0; // nothing after the damage is read, buffered or not
        return false;
    };

    while (isBlank(c)) {
        advance();
        if (++taken > kMaxField)
            return damaged();
        c = peek();
    }

    QByteArray text;
    if (c == '"') {
        advance();
        for (;;) {
            c = peek();
            if (c < 0)
                return damaged(true); // unterminated quote: a truncated field
            advance();
            if (++taken > kMaxField)
                return damaged();
            if (c == '"') {
                if (peek() != '"')
                    break;
                advance();
            }
            text += char(c);
        }
        // Text between the closing quote and the field's end is dropped.
        while (!endsField(c = peek())) {
            advance();
            if (++taken > kMaxField)
                return damaged();
        }
    } else {
        while (!endsField(c)) {
            text += char(c);
            advance();
            if (++taken > kMaxField)
                return damaged();
            c = peek();
        }
        while (!text.isEmpty() && isBlank(text.back()))
            text.chop(1);
    }
    endLine();
    field = std::move(text);
    return true;
}

} // namespace kestrune::detail
