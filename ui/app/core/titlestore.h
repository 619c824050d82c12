#pragma once

#include <QObject>
#include <QString>

// The page title shown in the title bar; each working page sets it.
class TitleStore : public QObject
{
    Q_OBJECT
public:
    struct State
    {
        QString title;
    };

    using QObject::QObject;

    const State &state() const { return m_state; }
    QString title() const { return m_state.title; }
    void setTitle(const QString &title);

Q_SIGNALS:
    void changed();

private:
    State m_state;
};
