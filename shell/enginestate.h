#pragma once

#include <QtGlobal>
#include <mutex>
#include <optional>

// The engine's port, held by the shell so that an interface reload finds the running
// engine. Never persisted: every start of the shell begins with no port.
class EngineState
{
public:
    std::optional<quint16> port() const
    {
        std::lock_guard lock(m_mutex);
        return m_port;
    }

    void setPort(quint16 port)
    {
        std::lock_guard lock(m_mutex);
        m_port = port;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<quint16> m_port;
};
