// Reads the sets file one field at a time: a field ends at a comma or at the
// end of its line; a field that begins with a double quote runs to the next
// unpaired quote, across line ends, and "" inside it stands for one quote.
// CR LF, LF and CR all end a line.
#pragma once

#include <QByteArray>

namespace kestrune::detail {

class FieldReader {
public:
    // No name or path comes near this; a longer field is damage, and reading
    // stops there instead of filling memory with it.
    static constexpr qsizetype kMaxField = 1 << 20;

    // Opens its own handle, so a nested run (events are let run between
    // fields) never shares or closes another run's file.
    explicit FieldReader(const QByteArray &path);
    // Reads the bytes given instead of a file.
    static FieldReader ofBytes(const QByteArray &data);
    ~FieldReader();
    FieldReader(const FieldReader &) = delete;
    FieldReader &operator=(const FieldReader &) = delete;
    FieldReader(FieldReader &&other) noexcept;

    // The next field, its bytes as stored. False at the end of the file, and
    // also after a read error, an unterminated quote or an overlong field: the
    // caller ends with what it has read so far.
    bool next(QByteArray &field);

    // Where the damaged field began (the byte after the last complete field's
    // end), or -1 when reading met no damage.
    qsizetype damagedAt() const { return m_damagedAt; }
    // The damage was a quote left open at the end of the input.
    bool damageIsOpenQuote() const { return m_openQuote; }

private:
    FieldReader() = default;
    int peek(); // the next byte, or -1 at the end
    void advance() { ++m_pos; }
    bool fill();
    void endLine(); // consumes one field terminator, if any

    int m_fd = -1;
    bool m_done = false;
    QByteArray m_buffer;
    qsizetype m_pos = 0;
    qsizetype m_len = 0;
    qsizetype m_base = 0; // bytes before the buffer's first
    qsizetype m_damagedAt = -1;
    bool m_openQuote = false;
};

} // namespace kestrune::detail
