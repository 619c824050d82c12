#include "ssereader.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>

bool SseReader::feed(const QByteArray &bytes, const std::function<bool(QStringView)> &onEvent)
{
    // Cut on bytes, decode whole events: a line feed is never part of a UTF-8 sequence, so an
    // event decodes the same however the network cut the stream, even around malformed bytes
    // (a decoder carried across reads resolved those differently and could swallow a line
    // feed, merging two events).
    m_buffer += bytes;
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = m_buffer.indexOf("\n\n", m_scanFrom);
        if (end < 0)
            break;
        const QString event = QString::fromUtf8(m_buffer.constData() + start, end - start);
        if (!onEvent(event))
            return false;
        start = end + 2;
        m_scanFrom = start;
    }
    m_buffer.remove(0, start);
    // A "\n" at the end may be the first half of the next blank line.
    m_scanFrom = std::max<qsizetype>(0, m_buffer.size() - 1);
    return true;
}

SseData readSseData(QStringView piece)
{
    static const QString prefix = QStringLiteral("data: ");
    SseData data;
    if (!piece.startsWith(prefix))
        return data;
    QJsonParseError parseError;
    const QJsonDocument document =
        QJsonDocument::fromJson(piece.mid(prefix.size()).toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        data.kind = SseData::Kind::Malformed;
        data.error = parseError.errorString();
        return data;
    }
    data.kind = SseData::Kind::Event;
    data.event = document.object();
    return data;
}
