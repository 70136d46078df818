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
    ~FieldReader();
    FieldReader(const FieldReader &) = delete;
    FieldReader &operator=(const FieldReader &) = delete;

    // The next field, its bytes as stored. False at the end of the file, and
    // also after a read error, an unterminated quote or an overlong field: the
    // caller ends with what it has read so far.
    bool next(QByteArray &field);

private:
    int peek(); // the next byte, or -1 at the end
    void advance() { ++m_pos; }
    bool fill();
    void endLine(); // consumes one field terminator, if any

    int m_fd = -1;
    bool m_done = false;
    QByteArray m_buffer;
    qsizetype m_pos = 0;
    qsizetype m_len = 0;
};

} // namespace kestrune::detail
