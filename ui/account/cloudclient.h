#pragma once

#include "cloudconfig.h"
#include "clouderror.h"
#include "cloudsession.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <optional>

class QNetworkAccessManager;
class SecretStore;

// The names the client gives its session changes (authStateChanged's first argument).
namespace AuthEvent {
inline const QString InitialSession = QStringLiteral("INITIAL_SESSION");
inline const QString SignedIn = QStringLiteral("SIGNED_IN");
inline const QString SignedOut = QStringLiteral("SIGNED_OUT");
inline const QString TokenRefreshed = QStringLiteral("TOKEN_REFRESHED");
inline const QString UserUpdated = QStringLiteral("USER_UPDATED");
inline const QString PasswordRecovery = QStringLiteral("PASSWORD_RECOVERY");
} // namespace AuthEvent

struct SignUpResult
{
    CloudUser user;
    // Present when the service confirms accounts at once and signs the new user in.
    std::optional<CloudSession> session;
};

// What updateUser changes; unset fields are left as they are.
struct UserAttributes
{
    std::optional<QString> email;
    std::optional<QString> password;
    // Merged into the account's user metadata (full_name, given_name, family_name, ...).
    QJsonObject data;
};

// The application's one client of the cloud account service: authentication, the session
// (kept in a SecretStore, restored at start, refreshed before it runs out), file storage and
// cloud functions. Every request goes to the configured service's origin and nowhere else.
// Failures throw CloudError with the service's message and the HTTP status.
class CloudClient : public QObject
{
    Q_OBJECT
public:
    // Requests go through network (the application's access point), which must outlive the
    // client.
    CloudClient(CloudConfig config, SecretStore &secrets, QNetworkAccessManager &network,
                QObject *parent = nullptr);
    ~CloudClient() override;

    const CloudConfig &config() const { return m_config; }
    QString sessionStorageKey() const { return m_config.sessionStorageKey(); }

    // Restores the stored session (refreshing it when it has run out) and announces it with
    // INITIAL_SESSION. Runs once; every other operation waits for it first, so calling it
    // is optional, but starting it early gets the session ready sooner.
    QCoro::Task<void> initialize();

    // The current session, refreshed first when its access token has run out or is about
    // to; nothing when signed out. Throws when a needed refresh cannot reach the service.
    QCoro::Task<std::optional<CloudSession>> getSession();

    QCoro::Task<CloudSession> signInWithPassword(QString email, QString password);
    // The browser sign-in's authorisation address for the provider ("google", "apple");
    // the tokens come back to redirectTo in the address fragment. Opens nothing itself.
    QUrl signInWithOAuth(const QString &provider, const QUrl &redirectTo) const;
    QCoro::Task<CloudSession> signInWithIdToken(QString provider, QString idToken,
                                                QString nonce = {});
    QCoro::Task<SignUpResult> signUp(QString email, QString password, QUrl emailRedirectTo,
                                     QJsonObject data = {});
    QCoro::Task<void> resetPasswordForEmail(QString email, QUrl redirectTo);
    QCoro::Task<CloudUser> updateUser(UserAttributes attributes);
    // Signs in with tokens taken from a sign-in return link. A link of type "recovery" (a
    // password-reset mail) is announced as PASSWORD_RECOVERY, any other as SIGNED_IN.
    QCoro::Task<CloudSession> setSession(QString accessToken, QString refreshToken,
                                         QString linkType = {});
    QCoro::Task<CloudSession> refreshSession();
    // Always ends signed out locally; a refusal by the service other than "already gone"
    // is thrown afterwards so the caller can log it.
    QCoro::Task<void> signOut();

    // Stores the bytes at bucket/path and answers the stored path.
    QCoro::Task<QString> upload(QString bucket, QString path, QByteArray data, QString contentType,
                                bool upsert = true);
    QUrl getPublicUrl(const QString &bucket, const QString &path) const;

    // Calls a cloud function with a JSON body. Without an Authorization header of the
    // caller's, the session's access token (or the public key) is sent.
    QCoro::Task<QJsonValue> invoke(QString functionName, QJsonObject body = {},
                                   QHash<QByteArray, QByteArray> headers = {});

    void setRequestTimeout(std::chrono::milliseconds timeout) { m_requestTimeout = timeout; }

Q_SIGNALS:
    void authStateChanged(const QString &event, const std::optional<CloudSession> &session);
    // Hand-offs to callers that wait on a start-up or a refresh already under way.
    void initializeFinished();
    void refreshFinished();

private:
    struct Response
    {
        int status = 0;
        QByteArray body;
        QJsonObject json() const;
    };
    using Headers = QHash<QByteArray, QByteArray>;

    QUrl endpoint(const QString &path, const QList<QPair<QString, QString>> &query = {}) const;
    QUrl tokenUrl(const QString &grantType) const;
    QCoro::Task<Response> send(QByteArray verb, QUrl url, QByteArray body, Headers headers,
                               std::chrono::milliseconds timeout);
    QCoro::Task<Response> sendJson(QByteArray verb, QUrl url, QJsonObject body,
                                   Headers headers = {});
    static CloudError errorFromResponse(const Response &response);
    static CloudSession sessionFromResponse(const Response &response);

    QCoro::Task<std::optional<CloudSession>> refreshNow();
    QCoro::Task<void> adoptSession(CloudSession session, QString event);
    QCoro::Task<void> dropSession(QString event);
    QCoro::Task<void> persist();
    // QCoro 0.8 moves from an lvalue handed to co_return, so members go out as copies.
    std::optional<CloudSession> sessionCopy() const;
    bool needsRefresh(const CloudSession &session) const;
    void scheduleRefresh(std::optional<std::chrono::milliseconds> delay = std::nullopt);
    QCoro::Task<void> autoRefresh();
    QCoro::Task<QByteArray> bearerFor(Headers headers);

    CloudConfig m_config;
    SecretStore &m_secrets;
    QNetworkAccessManager *m_network; // not owned
    QTimer m_refreshTimer;
    std::chrono::milliseconds m_requestTimeout = std::chrono::seconds(30);

    enum class InitState { NotStarted, Running, Done };
    InitState m_initState = InitState::NotStarted;
    std::optional<CloudSession> m_session;
    // Bumped whenever a user action replaces the session, so a refresh that was already
    // under way cannot bring an old one back.
    quint64 m_sessionGeneration = 0;
    bool m_refreshing = false;
    std::optional<CloudError> m_refreshError;
};
