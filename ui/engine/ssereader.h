#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringView>

#include <functional>

// Cuts an event stream into its events as its bytes arrive: an event is the text before a
// blank line, decoded from UTF-8 once it is whole. QtCore only, so that the reader
// can be fuzzed on its own.
class SseReader
{
public:
    // Adds `bytes` and hands every event they complete to `onEvent`, in order, until it answers
    // false; answers false once it has. Text after the last blank line waits for more bytes.
    bool feed(const QByteArray &bytes, const std::function<bool(QStringView)> &onEvent);

private:
    QByteArray m_buffer;
    qsizetype m_scanFrom = 0;
};

// What one event carries: JSON after "data: ", a malformed one (with the parser's message),
// or anything else (comments such as the engine's keep-alive), which readers skip.
struct SseData
{
    enum class Kind { Other, Malformed, Event };
    Kind kind = Kind::Other;
    QJsonObject event;
    QString error;
};
SseData readSseData(QStringView piece);
