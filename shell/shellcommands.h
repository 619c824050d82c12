#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

class EngineState;

// The shell's four commands, invoked by name with JSON arguments. A command answers a
// JSON value or fails with a text, as the interface layer expects of any shell command.
class ShellCommands
{
public:
    struct Result
    {
        bool ok = true;
        QJsonValue value;
        QString error;

        static Result success(QJsonValue v = QJsonValue::Null) { return {true, std::move(v), {}}; }
        static Result failure(QString e) { return {false, QJsonValue::Null, std::move(e)}; }
    };

    explicit ShellCommands(EngineState &state) : m_state(state) {}
    virtual ~ShellCommands() = default;

    virtual Result invoke(const QString &command, const QJsonObject &args = {});

private:
    EngineState &m_state;
};
