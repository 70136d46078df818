/*
 * Splits what is typed in an extension box into a list of extensions, and keeps a record, keyed by
 * token, of the folder reads now in progress so that any thread can ask which read has waited
 * longest.
 */
#include "search/engine.h"

#include <QDeadlineTimer>

namespace kestrune {

QStringList extensionsFromText(const QString &typed)
{
    QStringList extensions;
    QString piece;
    const auto flush = [&] {
        if (!piece.isEmpty())
            extensions.append(piece.startsWith(QLatin1Char('.')) ? piece.mid(1) : piece);
        piece.clear();
    };
    for (const QChar c : typed) {
        // The full-width forms are what a Chinese input method types for ";" and ",".
        if (c == u';' || c == u',' || c == u'\uFF1B' || c == u'\uFF0C' || c.isSpace())
            flush();
        else
            piece += c;
    }
    flush();
    // Input that holds only separators, such as " ;, ", flushes nothing and so gives the one empty
    // extension.
    if (extensions.isEmpty())
        extensions.append(QString());
    return extensions;
}

bool WorkProgress::oldestRead(QByteArray *path, qint64 *sinceMs) const
{
    std::lock_guard lock(m_mutex);
    if (m_reads.empty())
        return false;
    *path = m_reads.begin()->second.first;
    *sinceMs = m_reads.begin()->second.second;
    return true;
}

std::uint64_t WorkProgress::beginRead(const QByteArray &path)
{
    const qint64 now = QDeadlineTimer::current().deadline();
    std::lock_guard lock(m_mutex);
    // Tokens only grow, so the map's first entry is the earliest read still open. Tokens start at
    // 1, which leaves 0 free for a caller to mean "no read".
    const std::uint64_t token = m_next++;
    m_reads.emplace(token, std::make_pair(path, now));
    return token;
}

void WorkProgress::endRead(std::uint64_t token)
{
    std::lock_guard lock(m_mutex);
    m_reads.erase(token);
}

} // namespace kestrune
