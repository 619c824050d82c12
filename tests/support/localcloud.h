#pragma once

#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>

namespace tavro::testing {
class ReadyProcess;
}

// Starts the local cloud service as a child process on a free loopback port, with its own
// temporary data folder and a fixed public key, for tests that need the real service.
class LocalCloud
{
public:
    // The key every request must carry; set for the child so tests know it up front.
    static constexpr const char *AnonKey = "test-anon-key";

    LocalCloud();
    ~LocalCloud();
    LocalCloud(const LocalCloud &) = delete;
    LocalCloud &operator=(const LocalCloud &) = delete;

    // The service binary this build produced, or empty when the build has none.
    static QString defaultProgram();

    // Starts the service with "--port 0 --data <dir>" and the extra arguments (for example
    // "--autoconfirm", "--access-ttl", "2"), waits for its ready line and answers whether it
    // came. The data folder is kept across stop()/start() so a restart keeps the accounts.
    bool start(const QStringList &extraArguments = {}, int timeoutMs = 15000);
    // For tests that sign many accounts up and in: addresses count as confirmed at once, and
    // passwords are hashed cheaply.
    static QStringList quickAccounts()
    {
        return {QStringLiteral("--autoconfirm"), QStringLiteral("--hash-iterations"),
                QStringLiteral("1000")};
    }
    void stop();

    bool isRunning() const;
    quint16 port() const { return m_port; }
    QUrl url() const;
    QString anonKey() const { return QString::fromLatin1(AnonKey); }
    QString dataDir() const { return m_dataDir.path(); }
    QString program() const { return m_program; }
    void setProgram(const QString &program) { m_program = program; }
    // Everything the service printed so far (for failure messages).
    QString output() const;

    // The mails the service wrote to its outbox (file contents, oldest first).
    QStringList outbox() const;
    // The address a mail's link leads to once the service has answered it: the deep link
    // (with the session in its fragment) the browser would hand to the application.
    QUrl followMailLink(int index) const;

    // What a browser gets for a plain GET, redirects not followed, so tests see Location.
    struct Page
    {
        int status = 0;
        QByteArray body;
        QUrl location;
    };
    static Page browserGet(const QUrl &url);
    // The address of a sign-in page's "continue" link, resolved against the page.
    static QUrl continueLink(const Page &page, const QUrl &pageUrl);
    // Walks a browser sign-in from its authorisation address to the return address the
    // service sends the browser to (empty when a step fails).
    static QUrl completeBrowserSignIn(const QUrl &authorizeUrl);

private:
    QString m_program;
    QTemporaryDir m_dataDir;
    QTemporaryDir m_logDir; // the service's standard error, kept apart from its data
    std::unique_ptr<tavro::testing::ReadyProcess> m_process;
    quint16 m_port = 0;
};
