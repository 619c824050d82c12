#pragma once

#include "diagnosticslog.h"
#include "enginestate.h"
#include "fakeshellservices.h"
#include "keyvaluestore.h"
#include "shellcommands.h"
#include "shellcontext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>

// Shell commands that record what the interface asks and never touch the disk.
class RecordingShellCommands : public ShellCommands
{
public:
    using ShellCommands::ShellCommands;

    Result invoke(const QString &command, const QJsonObject &args = {}) override
    {
        calls << qMakePair(command, args);
        if (warnWhileLogging)
            qWarning("warning raised inside a shell command");
        if (!failure.isEmpty())
            return Result::failure(failure);
        if (command == u"append_frontend_log")
            return Result::success();
        return ShellCommands::invoke(command, args);
    }

    QStringList loggedEntries() const
    {
        QStringList entries;
        for (const auto &[command, args] : calls) {
            if (command == u"append_frontend_log")
                entries << args.value(QStringLiteral("entry")).toString();
        }
        return entries;
    }

    QList<QPair<QString, QJsonObject>> calls;
    QString failure;
    bool warnWhileLogging = false;
};

// Everything the shell hands the interface, all in memory; it outlives interface rebuilds
// exactly as the real shell does.
struct TestShell
{
    EngineState engineState;
    RecordingShellCommands commands{engineState};
    FakeShellServices services;
    KeyValueStore persistent;
    KeyValueStore session;
    ShellContext context{commands, services, persistent, session};
};

// The diagnostics ring as stored, oldest first.
inline QStringList ringEntries(const KeyValueStore &storage)
{
    QStringList entries;
    const auto stored = storage.getItem(DiagnosticsLog::RingKey);
    if (!stored)
        return entries;
    for (const QJsonValue &value : QJsonDocument::fromJson(stored->toUtf8()).array())
        entries << value.toString();
    return entries;
}
