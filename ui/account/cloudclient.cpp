/*
 * Talks to a cloud account service over HTTP and keeps one signed-in session. Every request goes
 * through send, which checks the configuration and the origin, adds the apikey header and turns
 * non-2xx answers into CloudError through errorFromResponse. A session enters only through
 * adoptSession and leaves through dropSession; both bump m_sessionGeneration, store the result
 * through persist and emit authStateChanged. initialize restores the stored session once, and the
 * flows that read or change the session await it first, while refreshNow lets only one token
 * refresh run at a time through m_refreshing and refreshFinished, with m_refreshTimer firing the
 * automatic ones. After each await the coroutines check a QPointer to the client and stop if it
 * has been destroyed.
 */
#include "cloudclient.h"

#include "httpexchange.h"
#include "secretstore.h"
#include "taskabandoned.h"

#include <QCoroSignal>
#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <memory>

using namespace std::chrono_literals;

namespace {

// Uploads get their own two-minute limit; the other requests use m_requestTimeout.
const auto UploadTimeout = std::chrono::milliseconds(120s);
// After a refresh that could not reach the service.
const auto RefreshRetryDelay = std::chrono::milliseconds(30s);
// Automatic refreshes never come closer together than this, whatever the token's life.
const auto MinimumRefreshDelay = std::chrono::milliseconds(1s);

// Named, because GCC 12 trips over string literals inside co_await expressions.
const QByteArray Post("POST");
const QByteArray Put("PUT");
const QByteArray Get("GET");
const QByteArray AuthorizationHeader("Authorization");
const QString GrantPassword = QStringLiteral("password");
const QString GrantRefreshToken = QStringLiteral("refresh_token");
const QString GrantIdToken = QStringLiteral("id_token");

QHash<QByteArray, QByteArray> bearer(const QString &token)
{
    return {{AuthorizationHeader, "Bearer " + token.toUtf8()}};
}

QJsonObject refreshBody(const QString &refreshToken)
{
    return {{QStringLiteral("refresh_token"), refreshToken}};
}

// The client goes with its interface; a flow that waited on it has nobody left to tell.
TaskAbandoned clientClosed()
{
    return TaskAbandoned{};
}

CloudError sessionMissing()
{
    // Status 400 with code session_not_found is what a flow reports when it needs a session and
    // there is none.
    return CloudError(QStringLiteral("Auth session missing!"), 400,
                      QStringLiteral("session_not_found"));
}

// Storage object paths stay inside their bucket: no empty, "." or ".." segments, no
// backslashes; each segment is percent-encoded.
QString encodeObjectPath(const QString &bucket, const QString &path)
{
    QStringList encoded;
    // The bucket is checked as the first segment too, so an empty or '..' bucket is refused; a
    // leading, trailing or doubled '/' in path gives an empty segment and is refused as well.
    const QStringList segments = QStringList{bucket} + path.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..") ||
            segment.contains(QLatin1Char('\\')) || segment.contains(QChar(0)))
            throw CloudError(
                QStringLiteral("Invalid storage path: ") + bucket + QLatin1Char('/') + path, 400);
        // toPercentEncoding encodes '/', '?' and '#' as well, so a segment such as 'a b' becomes
        // 'a%20b' and cannot add path levels or a query to the URL.
        encoded.append(QString::fromLatin1(QUrl::toPercentEncoding(segment)));
    }
    return encoded.join(QLatin1Char('/'));
}

// A refresh token that the service turns down (used, revoked, unknown) rather than one it
// could not look at (no answer, overload, server fault).
bool isRefusal(const CloudError &error)
{
    // 408 and 429 are 4xx but say the token was not judged, so they count as retryable, as does
    // any status outside 400 to 499.
    return error.status() >= 400 && error.status() < 500 && error.status() != 408 &&
           error.status() != 429;
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// How long before the access token's end it is renewed: a minute, or a quarter of the
// token's life when that is shorter.
qint64 refreshLeadMs(const CloudSession &session)
{
    // Without a known lifetime the lead is the full minute.
    if (session.expiresIn <= 0)
        return 60'000;
    // expiresIn is in seconds: a 3600 s token is renewed 60 s early because a quarter would be 900
    // s, and a 120 s token 30 s early.
    return qMin<qint64>(60'000, session.expiresIn * 1000 / 4);
}

} // namespace

QJsonObject CloudClient::Response::json() const
{
    // A body that is not a JSON object gives an empty object, so every field then reads as
    // missing.
    return QJsonDocument::fromJson(body).object();
}

CloudClient::CloudClient(CloudConfig config, SecretStore &secrets, QNetworkAccessManager &network,
                         QObject *parent)
    : QObject(parent), m_config(std::move(config)), m_secrets(secrets), m_network(&network)
{
    m_refreshTimer.setSingleShot(true);
    // The timer is single-shot; scheduleRefresh restarts it for each new deadline.
    connect(&m_refreshTimer, &QTimer::timeout, this, [this] { autoRefresh(); });
    // An unconfigured client is still built; send and signInWithOAuth throw instead.
    if (!m_config.isValid())
        qWarning()
            << "[Auth] The cloud account service is not configured; account features are off";
}

CloudClient::~CloudClient() = default;

QUrl CloudClient::endpoint(const QString &path, const QList<QPair<QString, QString>> &query) const
{
    QUrl url = m_config.url;
    // Trailing slashes on the configured base path are dropped so the join has one slash: a base
    // path '/api/' and '/auth/v1/token' give '/api/auth/v1/token'.
    QString base = url.path(QUrl::FullyEncoded);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    url.setPath(base + path, QUrl::TolerantMode);
    QStringList pairs;
    for (const auto &[key, value] : query)
        pairs.append(key + QLatin1Char('=') + QString::fromLatin1(QUrl::toPercentEncoding(value)));
    url.setQuery(pairs.isEmpty() ? QString() : pairs.join(QLatin1Char('&')), QUrl::TolerantMode);
    // A fragment on the configured URL is cleared so it never reaches a request.
    url.setFragment(QString());
    return url;
}

QUrl CloudClient::tokenUrl(const QString &grantType) const
{
    return endpoint(QStringLiteral("/auth/v1/token"), {{QStringLiteral("grant_type"), grantType}});
}

QCoro::Task<CloudClient::Response> CloudClient::send(QByteArray verb, QUrl url, QByteArray body,
                                                     Headers headers,
                                                     std::chrono::milliseconds timeout)
{
    // Both checks run before anything is sent.
    if (!m_config.isValid())
        throw CloudError(QStringLiteral("The cloud account service is not configured"));
    // The origin check keeps the apikey and any bearer token from going to an address other than
    // the configured service.
    if (!m_config.isSameOrigin(url)) {
        qWarning().noquote() << "[Auth] Refused a request outside the cloud service:"
                             << url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery |
                                             QUrl::RemoveFragment | QUrl::RemoveUserInfo)
                                    .toString();
        throw CloudError(QStringLiteral("Request refused: not the cloud service's address"));
    }

    // The timeout travels in HttpCall as int milliseconds.
    HttpCall call{std::move(verb), QNetworkRequest(url), std::move(body), {}, int(timeout.count())};
    // A redirect could lead anywhere; the service's answers never need one followed.
    call.request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                              QNetworkRequest::ManualRedirectPolicy);
    // apikey goes on every request; caller headers are set afterwards, so one with the same name
    // replaces it.
    call.request.setRawHeader("apikey", m_config.anonKey.toUtf8());
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        call.request.setRawHeader(it.key(), it.value());

    QPointer<CloudClient> self(this);
    // The client can be destroyed while the exchange runs, so the QPointer is checked before any
    // member is touched.
    const HttpAnswer answer = co_await exchange(*m_network, std::move(call));
    if (!self)
        throw clientClosed();
    if (answer.end == HttpAnswer::End::TimedOut)
        throw CloudError(
            QStringLiteral("Network request timed out after %1 s")
                .arg(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    // When the exchange got no answer at all, the error carries the exchange's own error text.
    if (!answer.answered())
        throw CloudError(QStringLiteral("Network error: ") + answer.error);
    Response response{answer.status, answer.body};
    // Any status outside 2xx, 3xx included because redirects are not followed, becomes a
    // CloudError built from the body.
    if (response.status < 200 || response.status >= 300)
        throw errorFromResponse(response);
    co_return response;
}

QCoro::Task<CloudClient::Response> CloudClient::sendJson(QByteArray verb, QUrl url,
                                                         QJsonObject body, Headers headers)
{
    // insert replaces any Content-Type the caller gave.
    headers.insert("Content-Type", "application/json");
    co_return co_await send(std::move(verb), std::move(url),
                            QJsonDocument(body).toJson(QJsonDocument::Compact), std::move(headers),
                            m_requestTimeout);
}

CloudError CloudClient::errorFromResponse(const Response &response)
{
    const QJsonObject json = response.json();
    QString message;
    // The first non-empty string among these fields becomes the message, in this order of
    // preference.
    for (const char *field : {"msg", "message", "error_description", "error"}) {
        const QJsonValue value = json.value(QLatin1String(field));
        if (value.isString() && !value.toString().isEmpty()) {
            message = value.toString();
            break;
        }
    }
    QString code = json.value(QLatin1String("error_code")).toString();
    // Without error_code, a string error field serves as the code too, so a body with only error
    // sets both message and code from it.
    if (code.isEmpty() && json.value(QLatin1String("error")).isString())
        code = json.value(QLatin1String("error")).toString();
    // A body with none of these fields, such as a non-JSON page, gives for example "Request failed
    // with status 502".
    if (message.isEmpty())
        message = QStringLiteral("Request failed with status %1").arg(response.status);
    return CloudError(message, response.status, code);
}

CloudSession CloudClient::sessionFromResponse(const Response &response)
{
    // An answer without a session throws, carrying the HTTP status that came with it.
    std::optional<CloudSession> session = CloudSession::fromJson(response.json());
    if (!session)
        throw CloudError(QStringLiteral("The cloud service answered without a session"),
                         response.status);
    return *session;
}

std::optional<CloudSession> CloudClient::sessionCopy() const
{
    // The optional is returned by value, so callers keep their own copy when the session is later
    // replaced.
    return m_session;
}

bool CloudClient::needsRefresh(const CloudSession &session) const
{
    // expiresAt is in seconds since the epoch, and a session without it never needs a refresh;
    // with expiresAt 1000 and a 60 s lead, a refresh is due from 940000 ms.
    return session.expiresAt > 0 && nowMs() >= session.expiresAt * 1000 - refreshLeadMs(session);
}

void CloudClient::scheduleRefresh(std::optional<std::chrono::milliseconds> delay)
{
    // No session, or no expiry and no explicit delay, leaves nothing to schedule.
    if (!m_session || (m_session->expiresAt <= 0 && !delay)) {
        m_refreshTimer.stop();
        return;
    }
    // Example: a token ending 3600 s from now with a 60 s lead gives 3540000 ms.
    qint64 ms = delay ? qint64(delay->count())
                      : m_session->expiresAt * 1000 - refreshLeadMs(*m_session) - nowMs();
    // QTimer takes int milliseconds, so the delay is clamped from 1 s up to the largest int; a
    // deadline already reached or past fires after 1 s.
    ms = qBound<qint64>(qint64(MinimumRefreshDelay.count()), ms, std::numeric_limits<int>::max());
    m_refreshTimer.start(int(ms));
}

QCoro::Task<void> CloudClient::autoRefresh()
{
    // Skips when signed out or when a refresh is already running.
    if (!m_session || m_refreshing)
        co_return;
    QPointer<CloudClient> self(this);
    try {
        co_await refreshNow();
    } catch (const TavroError &e) {
        // A refused token has already been reported with the sign-out.
        if (self && m_session)
            qWarning().noquote() << "[Auth] Automatic token refresh failed:" << e.message();
    }
}

QCoro::Task<void> CloudClient::persist()
{
    // The key is read once, before any await.
    const QString key = sessionStorageKey();
    try {
        if (m_session) {
            const QString json = QString::fromUtf8(
                QJsonDocument(m_session->toJson()).toJson(QJsonDocument::Compact));
            co_await m_secrets.writeSecret(key, json);
        } else {
            bool removed = true;
            try {
                co_await m_secrets.removeSecret(key);
            } catch (const TavroError &e) {
                qWarning().noquote()
                    << "[Auth] Could not remove the stored session:" << e.message();
                removed = false;
            }
            // A session left behind would sign the user in again at the next start: it is
            // overwritten with nothing, which reads as no session.
            if (!removed)
                co_await m_secrets.writeSecret(key, QString());
        }
    } catch (const TavroError &e) {
        // Every storage failure ends here as a log line, so sign-in and sign-out go on even when
        // the keychain fails.
        qWarning().noquote() << "[Auth] Could not store the session:" << e.message();
    }
}

QCoro::Task<void> CloudClient::adoptSession(CloudSession session, QString event)
{
    // The bump tells a refresh still in flight that its result no longer applies.
    ++m_sessionGeneration;
    m_session = std::move(session);
    // The timer is set before persisting, so it follows the new session however long storage
    // takes.
    scheduleRefresh();
    QPointer<CloudClient> self(this);
    co_await persist();
    endIfGone(self);
    // Listeners get m_session as it stands after persisting.
    Q_EMIT authStateChanged(event, m_session);
}

QCoro::Task<void> CloudClient::dropSession(QString event)
{
    ++m_sessionGeneration;
    m_session.reset();
    m_refreshTimer.stop();
    QPointer<CloudClient> self(this);
    co_await persist();
    endIfGone(self);
    Q_EMIT authStateChanged(event, m_session);
}

QCoro::Task<void> CloudClient::initialize()
{
    QPointer<CloudClient> self(this);
    // Runs once: a caller that arrives during a run waits for initializeFinished, at most twice
    // the request timeout, and returns with whatever that run produced.
    if (m_initState == InitState::Done)
        co_return;
    if (m_initState == InitState::Running) {
        co_await qCoro(this, &CloudClient::initializeFinished, m_requestTimeout * 2);
        endIfGone(self);
        co_return;
    }
    m_initState = InitState::Running;

    std::optional<QString> stored;
    try {
        stored = co_await m_secrets.readSecret(sessionStorageKey());
    } catch (const TavroError &e) {
        qWarning().noquote() << "[Auth] Could not read the stored session:" << e.message();
    }
    endIfGone(self);
    // Empty: a sign-out whose removal the keychain refused.
    if (stored && !stored->isEmpty()) {
        // An unreadable stored session leaves m_session empty, so the persist that follows removes
        // the stored entry.
        m_session = CloudSession::fromJson(QJsonDocument::fromJson(stored->toUtf8()).object());
        if (!m_session) {
            qWarning() << "[Auth] Discarding an unreadable stored session";
            co_await persist();
            endIfGone(self);
        }
    }
    // A restored session near its end is refreshed before it is reported, so InitialSession
    // carries the new tokens when that works; a failed refresh is logged and the session is kept
    // unless the service refused the token.
    if (m_session && needsRefresh(*m_session)) {
        try {
            co_await refreshNow();
        } catch (const TavroError &e) {
            qWarning().noquote() << "[Auth] Could not refresh the stored session:" << e.message();
        }
        endIfGone(self);
    } else {
        scheduleRefresh();
    }
    if (m_session)
        qInfo() << "[Auth] Session restored";
    // Done is set before the signals, so a listener that calls initialize again returns at once.
    m_initState = InitState::Done;
    Q_EMIT authStateChanged(AuthEvent::InitialSession, m_session);
    Q_EMIT initializeFinished();
}

QCoro::Task<std::optional<CloudSession>> CloudClient::refreshNow()
{
    QPointer<CloudClient> self(this);
    // A second caller does not start another refresh: it waits for refreshFinished, up to the
    // request timeout plus 5 s, then rethrows the first caller's error or returns the current
    // session.
    if (m_refreshing) {
        co_await qCoro(this, &CloudClient::refreshFinished, m_requestTimeout + 5s);
        if (!self)
            throw clientClosed();
        if (m_refreshError)
            throw *m_refreshError;
        co_return sessionCopy();
    }
    if (!m_session)
        co_return std::nullopt;

    m_refreshing = true;
    m_refreshError.reset();
    // The generation and the user are taken before the network call so the outcome can be matched
    // against what changed meanwhile.
    const quint64 generation = m_sessionGeneration;
    const CloudUser previousUser = m_session->user;
    std::optional<CloudSession> refreshed;
    std::optional<CloudError> failure;
    try {
        const Response response = co_await sendJson(Post, tokenUrl(GrantRefreshToken),
                                                    refreshBody(m_session->refreshToken));
        refreshed = sessionFromResponse(response);
    } catch (const CloudError &e) {
        failure = e;
    }
    if (!self)
        throw clientClosed();

    if (generation != m_sessionGeneration) {
        // A sign-in or sign-out replaced the session meanwhile; it stands.
    } else if (refreshed) {
        // An answer without a user keeps the previous user record.
        if (refreshed->user.isNull())
            refreshed->user = previousUser;
        co_await adoptSession(*refreshed, AuthEvent::TokenRefreshed);
    } else if (failure && isRefusal(*failure)) {
        qWarning().noquote() << "[Auth] The service refused the refresh token; signing out:"
                             << failure->message();
        m_refreshError = failure;
        co_await dropSession(AuthEvent::SignedOut);
    } else if (failure) {
        // Any other failure keeps the session and tries again in 30 s.
        m_refreshError = failure;
        scheduleRefresh(RefreshRetryDelay);
    }
    if (!self)
        throw clientClosed();
    // The flag is cleared and refreshFinished emitted before the error is thrown, so waiting
    // callers wake and read m_refreshError.
    m_refreshing = false;
    Q_EMIT refreshFinished();
    if (m_refreshError)
        throw *m_refreshError;
    co_return sessionCopy();
}

QCoro::Task<std::optional<CloudSession>> CloudClient::getSession()
{
    QPointer<CloudClient> self(this);
    co_await initialize();
    if (!self)
        throw clientClosed();
    // A session that is not yet due comes back as is, with no network call.
    if (!m_session || !needsRefresh(*m_session))
        co_return sessionCopy();
    try {
        co_return co_await refreshNow();
    } catch (const CloudError &e) {
        // A refused refresh token has signed the user out: no session, not a failure.
        if (self && !m_session && isRefusal(e))
            co_return std::nullopt;
        throw;
    }
}

QCoro::Task<CloudSession> CloudClient::refreshSession()
{
    QPointer<CloudClient> self(this);
    co_await initialize();
    if (!self)
        throw clientClosed();
    // Unlike getSession, this always asks for new tokens, even while the current ones are fresh.
    if (!m_session)
        throw sessionMissing();
    const std::optional<CloudSession> session = co_await refreshNow();
    // Empty when the session was gone by the time refreshNow ended.
    if (!session)
        throw sessionMissing();
    co_return *session;
}

QCoro::Task<CloudSession> CloudClient::signInWithPassword(QString email, QString password)
{
    QPointer<CloudClient> self(this);
    co_await initialize();
    if (!self)
        throw clientClosed();
    const QJsonObject body{{QStringLiteral("email"), email},
                           {QStringLiteral("password"), password}};
    const Response response = co_await sendJson(Post, tokenUrl(GrantPassword), body);
    if (!self)
        throw clientClosed();
    CloudSession session = sessionFromResponse(response);
    // The new session replaces any current one and is reported as SignedIn.
    co_await adoptSession(session, AuthEvent::SignedIn);
    qInfo() << "[Auth] Signed in with password";
    co_return session;
}

QUrl CloudClient::signInWithOAuth(const QString &provider, const QUrl &redirectTo) const
{
    // Only builds the browser address; no request is sent.
    if (!m_config.isValid())
        throw CloudError(QStringLiteral("The cloud account service is not configured"));
    if (provider.isEmpty())
        throw CloudError(QStringLiteral("No sign-in provider given"), 400);
    QList<QPair<QString, QString>> query{{QStringLiteral("provider"), provider}};
    // endpoint percent-encodes the whole redirect address, so its ':', '/', '?' and '&' stay
    // inside the one value.
    if (!redirectTo.isEmpty())
        query.append({QStringLiteral("redirect_to"), redirectTo.toString(QUrl::FullyEncoded)});
    return endpoint(QStringLiteral("/auth/v1/authorize"), query);
}

QCoro::Task<CloudSession> CloudClient::signInWithIdToken(QString provider, QString idToken,
                                                         QString nonce)
{
    QPointer<CloudClient> self(this);
    co_await initialize();
    if (!self)
        throw clientClosed();
    QJsonObject body{{QStringLiteral("provider"), provider}, {QStringLiteral("id_token"), idToken}};
    // The nonce is sent only when one is given.
    if (!nonce.isEmpty())
        body.insert(QStringLiteral("nonce"), nonce);
    const Response response = co_await sendJson(Post, tokenUrl(GrantIdToken), body);
    if (!self)
        throw clientClosed();
    CloudSession session = sessionFromResponse(response);
    co_await adoptSession(session, AuthEvent::SignedIn);
    co_return session;
}

QCoro::Task<SignUpResult> CloudClient::signUp(QString email, QString password, QUrl emailRedirectTo,
                                              QJsonObject data)
{
    QPointer<CloudClient> self(this);
    co_await initialize();
    if (!self)
        throw clientClosed();
    QList<QPair<QString, QString>> query;
    if (!emailRedirectTo.isEmpty())
        query.append({QStringLiteral("redirect_to"), emailRedirectTo.toString(QUrl::FullyEncoded)});
    const QUrl url = endpoint(QStringLiteral("/auth/v1/signup"), query);
    const QJsonObject body{{QStringLiteral("email"), email},
                           {QStringLiteral("password"), password},
                           {QStringLiteral("data"), data}};
    const Response response = co_await sendJson(Post, url, body);
    if (!self)
        throw clientClosed();

    SignUpResult result;
    const QJsonObject json = response.json();
    // An answer that holds a session signs the user in at once; otherwise the user record is taken
    // from a 'user' object, or from the whole body when there is none, and the current session
    // stays.
    result.session = CloudSession::fromJson(json);
    if (result.session) {
        result.user = result.session->user;
        co_await adoptSession(*result.session, AuthEvent::SignedIn);
    } else {
        result.user.json = json.value(QLatin1String("user")).isObject()
                               ? json.value(QLatin1String("user")).toObject()
                               : json;
    }
    co_return result;
}

QCoro::Task<void> CloudClient::resetPasswordForEmail(QString email, QUrl redirectTo)
{
    // Runs without initialize or a session; any 2xx answer is success and its body is ignored.
    QList<QPair<QString, QString>> query;
    if (!redirectTo.isEmpty())
        query.append({QStringLiteral("redirect_to"), redirectTo.toString(QUrl::FullyEncoded)});
    const QUrl url = endpoint(QStringLiteral("/auth/v1/recover"), query);
    const QJsonObject body{{QStringLiteral("email"), email}};
    co_await sendJson(Post, url, body);
}

QCoro::Task<CloudUser> CloudClient::updateUser(UserAttributes attributes)
{
    QPointer<CloudClient> self(this);
    // getSession refreshes a token near its end first, so the PUT carries a current access token.
    const std::optional<CloudSession> session = co_await getSession();
    if (!self)
        throw clientClosed();
    if (!session)
        throw sessionMissing();
    QJsonObject body;
    if (attributes.email)
        body.insert(QStringLiteral("email"), *attributes.email);
    if (attributes.password)
        body.insert(QStringLiteral("password"), *attributes.password);
    // Fields that attributes leaves unset are left out of the body.
    if (!attributes.data.isEmpty())
        body.insert(QStringLiteral("data"), attributes.data);
    const QUrl url = endpoint(QStringLiteral("/auth/v1/user"));
    const Response response = co_await sendJson(Put, url, body, bearer(session->accessToken));
    if (!self)
        throw clientClosed();
    CloudUser user{response.json()};
    // The stored session is changed only while it belongs to the same user, since it may have been
    // replaced during the request.
    if (m_session && m_session->user.id() == user.id()) {
        m_session->user = user;
        co_await persist();
        if (!self)
            throw clientClosed();
        Q_EMIT authStateChanged(AuthEvent::UserUpdated, m_session);
    }
    co_return user;
}

QCoro::Task<CloudSession> CloudClient::setSession(QString accessToken, QString refreshToken,
                                                  QString linkType)
{
    if (accessToken.isEmpty() || refreshToken.isEmpty())
        throw CloudError(QStringLiteral("Both an access token and a refresh token are required"),
                         400);
    // The expiry is read from the access token itself; a token it cannot read is refused before
    // any network call.
    const std::optional<qint64> expiry = CloudSession::tokenExpiry(accessToken);
    if (!expiry)
        throw CloudError(QStringLiteral("Invalid JWT structure"), 400);

    QPointer<CloudClient> self(this);
    co_await initialize();
    if (!self)
        throw clientClosed();

    CloudSession session;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // An expired access token is traded for a new session through the refresh token; a live one is
    // checked by fetching the user with it, which also fills the user record.
    if (*expiry <= now) {
        const Response response =
            co_await sendJson(Post, tokenUrl(GrantRefreshToken), refreshBody(refreshToken));
        session = sessionFromResponse(response);
    } else {
        const QUrl url = endpoint(QStringLiteral("/auth/v1/user"));
        const Response response =
            co_await send(Get, url, {}, bearer(accessToken), m_requestTimeout);
        session.accessToken = accessToken;
        session.refreshToken = refreshToken;
        session.expiresAt = *expiry;
        // The remaining life becomes expiresIn: expiry 5000 s and now 4000 s give 1000 s.
        session.expiresIn = *expiry - now;
        session.user.json = response.json();
    }
    if (!self)
        throw clientClosed();
    // A link of type recovery is reported as PasswordRecovery, any other type as SignedIn.
    co_await adoptSession(session, linkType == QLatin1String("recovery")
                                       ? AuthEvent::PasswordRecovery
                                       : AuthEvent::SignedIn);
    qInfo() << "[Auth] Session set from sign-in tokens";
    co_return session;
}

QCoro::Task<void> CloudClient::signOut()
{
    QPointer<CloudClient> self(this);
    co_await initialize();
    if (!self)
        throw clientClosed();

    std::optional<CloudError> remoteFailure;
    // The local session is dropped at the end whatever the service answers, and a remote failure
    // is thrown only after that.
    if (m_session) {
        // A fresh access token lets the service revoke the session's refresh tokens.
        std::optional<CloudSession> session = m_session;
        try {
            // A failed refresh keeps the old tokens for the logout attempt; a refused one leaves
            // no session, so no logout is sent.
            session = co_await getSession();
        } catch (const CloudError &e) {
            remoteFailure = e;
        }
        if (!self)
            throw clientClosed();
        if (session) {
            try {
                const QUrl url = endpoint(QStringLiteral("/auth/v1/logout"),
                                          {{QStringLiteral("scope"), QStringLiteral("global")}});
                co_await sendJson(Post, url, {}, bearer(session->accessToken));
                // A logout that succeeds also clears a failure left by the refresh.
                remoteFailure.reset();
            } catch (const CloudError &e) {
                // Already gone on the service's side is as good as signed out.
                const bool gone = e.status() == 401 || e.status() == 403 || e.status() == 404;
                remoteFailure = gone ? std::nullopt : std::optional<CloudError>(e);
            }
            if (!self)
                throw clientClosed();
        }
    }
    co_await dropSession(AuthEvent::SignedOut);
    qInfo() << "[Auth] Signed out";
    if (remoteFailure)
        throw *remoteFailure;
}

// A caller's own Authorization header, matched in any letter case, wins; otherwise the session's
// access token is used, or the anon key when signed out.
QCoro::Task<QByteArray> CloudClient::bearerFor(Headers headers)
{
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        if (it.key().compare(AuthorizationHeader, Qt::CaseInsensitive) == 0)
            co_return it.value();
    }
    const std::optional<CloudSession> session = co_await getSession();
    co_return bearer(session ? session->accessToken : m_config.anonKey).value(AuthorizationHeader);
}

QCoro::Task<QString> CloudClient::upload(QString bucket, QString path, QByteArray data,
                                         QString contentType, bool upsert)
{
    // encodeObjectPath throws for a bad bucket or path before any network activity.
    const QUrl url =
        endpoint(QStringLiteral("/storage/v1/object/") + encodeObjectPath(bucket, path));
    QPointer<CloudClient> self(this);
    const QByteArray authorization = co_await bearerFor({});
    if (!self)
        throw clientClosed();
    const Headers headers{{AuthorizationHeader, authorization},
                          {"Content-Type", contentType.isEmpty()
                                               ? QByteArray("application/octet-stream")
                                               : contentType.toUtf8()},
                          {"x-upsert", upsert ? "true" : "false"},
                          {"cache-control", "max-age=3600"}};
    // The response body is not read; the caller gets back the path it passed, not the encoded one.
    co_await send(Post, url, data, headers, UploadTimeout);
    co_return path;
}

QUrl CloudClient::getPublicUrl(const QString &bucket, const QString &path) const
{
    // Only builds the address; whether the object exists or is public is not checked.
    return endpoint(QStringLiteral("/storage/v1/object/public/") + encodeObjectPath(bucket, path));
}

QCoro::Task<QJsonValue> CloudClient::invoke(QString functionName, QJsonObject body,
                                            QHash<QByteArray, QByteArray> headers)
{
    // A '/' would let the name reach another path, so it is refused; every other character is
    // percent-encoded.
    if (functionName.isEmpty() || functionName.contains(QLatin1Char('/')))
        throw CloudError(QStringLiteral("Invalid function name: ") + functionName, 400);
    const QUrl url = endpoint(QStringLiteral("/functions/v1/") +
                              QString::fromLatin1(QUrl::toPercentEncoding(functionName)));
    QPointer<CloudClient> self(this);
    const QByteArray authorization = co_await bearerFor(headers);
    if (!self)
        throw clientClosed();
    // Every Authorization header, in any letter case, is removed before the chosen one goes in, so
    // exactly one is sent.
    headers.removeIf([](const auto &header) {
        return header.key().compare(AuthorizationHeader, Qt::CaseInsensitive) == 0;
    });
    headers.insert(AuthorizationHeader, authorization);
    const Response response = co_await sendJson(Post, url, body, headers);
    // An empty body gives a null value and a body that is not JSON comes back as a string;
    // otherwise the parsed array or object is returned.
    if (response.body.trimmed().isEmpty())
        co_return QJsonValue();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &error);
    if (error.error != QJsonParseError::NoError)
        co_return QJsonValue(QString::fromUtf8(response.body));
    if (document.isArray())
        co_return document.array();
    co_return document.object();
}
