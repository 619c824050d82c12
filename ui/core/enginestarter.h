#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

// The engine part of the start-up routine (start or adopt the engine, point the HTTP
// client at it). The app root awaits start(), then refreshes the model catalogue; a
// throw is a start error and the normal pages show. Where the interface has no engine of
// its own to start, ImmediateEngineStarter finishes at once.
class EngineStarter
{
public:
    virtual ~EngineStarter() = default;

    // True inside the desktop shell with a sidecar: the start-up screen shows while
    // start() runs. False in external-engine mode.
    virtual bool usesSidecar() const = 0;
    // May still be suspended when an interface reload destroys the starter: guard
    // `this` after each co_await and bound every wait with a time-out.
    virtual QCoro::Task<> start() = 0;
};

class ImmediateEngineStarter : public EngineStarter
{
public:
    bool usesSidecar() const override { return false; }
    QCoro::Task<> start() override { co_return; }
};
