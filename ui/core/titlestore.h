#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class I18n;

// The page title shown in the title bar; each working page sets it, by dictionary key so
// that it follows a change of language while the page stays open.
class TitleStore : public QObject
{
    Q_OBJECT
public:
    struct State
    {
        QString title;
    };

    explicit TitleStore(I18n *i18n = nullptr, QObject *parent = nullptr);

    const State &state() const { return m_state; }
    QString title() const { return m_state.title; }
    // A text as it is, kept through a change of language.
    void setTitle(const QString &title);
    // The dictionary's text for key, translated again whenever the language changes.
    void setTitleKey(const QString &key);

Q_SIGNALS:
    void changed();

private:
    void show(const QString &title);

    QPointer<I18n> m_i18n;
    QString m_key;
    State m_state;
};
