#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>

class AppContext;
class QWidget;

// Receives the "tavrospeech" links the shell delivers (those that started the application
// and those forwarded later by a second launch): brings the window to the front and
// completes the sign-ins and password resets that return through such a link.
class DeepLinkHandler : public QObject
{
    Q_OBJECT
public:
    // The key under which the digest of the last link that led to a session is kept.
    static inline const QString LastLinkKey = QStringLiteral("last-processed-oauth-link");
    // In the session storage: this run's startup links have been handed over.
    static inline const QString StartupLinksDeliveredKey =
        QStringLiteral("tavro_startup_links_delivered");

    struct Options
    {
        int retryDelayMs = 1000;
        int refocusDelayMs = 100;
    };

    // Dialogs open over window.
    DeepLinkHandler(AppContext &context, QWidget *window, Options options,
                    QObject *parent = nullptr);
    DeepLinkHandler(AppContext &context, QWidget *window);
    ~DeepLinkHandler() override;

    // Handles the links that started the application, then listens for new ones.
    void start();

    // The link as it may be logged: its fragment, which carries the tokens, replaced.
    static QString redacted(const QString &link);
    // What is stored for a link that led to a session: a digest, never the tokens.
    static QString storedForm(const QString &link);

Q_SIGNALS:
    // A link's handling has ended, whatever the outcome (tests wait on it).
    void linkHandled(const QString &link);

private:
    void receive(const QStringList &links);
    QCoro::Task<void> handle(QString link);
    QCoro::Task<void> completeSignIn(QString link);
    QCoro::Task<bool> confirmStrangerLink(QString email);
    void focusWindow();

    AppContext &m_context;
    QPointer<QWidget> m_window;
    Options m_options;
    QSet<QString> m_inProgress;
    bool m_listening = false;
};
