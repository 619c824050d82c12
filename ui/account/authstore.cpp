/*
 * Holds the account state (session, user, profile, cached user id and flags) and changes it only
 * through setState. setState saves user, profile and cachedUserId to the key-value store when any
 * of them differ, then emits changed. Construction restores the saved part. initialize reads the
 * session once and then listens for the cloud's auth-state changes. When the service is
 * unreachable at start, a single-shot timer retries getSession. Email sign-in, password reset and
 * password update retry once after a failure that looks like a network failure. OAuth sign-in,
 * sign-up and reset record a start time so a callback can be recognised as expected.
 */
#include "authstore.h"

#include "analytics.h"
#include "asynctask.h"
#include "cloudclient.h"
#include "diagnosticslog.h"
#include "keyvaluestore.h"
#include "persistedstate.h"
#include "shellservices.h"
#include "taskabandoned.h"

#include <QCoro/QCoroTimer>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>

namespace {

bool looksLikeNetworkFailure(const QString &message)
{
    const QString lower = message.toLower();
    return lower.contains(QLatin1String("load failed")) ||
           lower.contains(QLatin1String("failed to fetch")) ||
           lower.contains(QLatin1String("network"));
}

QCoro::Task<void> sleepFor(int ms)
{
    // The timer lives in the coroutine frame, so it goes away with the frame.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

QJsonObject identityOf(const CloudUser &user)
{
    // Only the e-mail is sent, so a user without one gives an empty object.
    QJsonObject properties;
    if (!user.email().isEmpty())
        properties.insert(QStringLiteral("email"), user.email());
    return properties;
}

} // namespace

AuthStore::AuthStore(CloudClient &cloud, ProfileClient &profiles, KeyValueStore &storage,
                     ShellServices &services, Analytics &analytics, DiagnosticsLog &log,
                     Options options, QObject *parent)
    : AccountState(parent), m_cloud(cloud), m_profiles(profiles), m_storage(storage),
      m_services(services), m_analytics(analytics), m_log(log), m_options(std::move(options)),
      m_sessionRetry(new QTimer(this))
{
    m_sessionRetry->setSingleShot(true);
    // Each timeout starts a detached retrySession. The timer is single-shot, and only another
    // failure in retrySession starts it again.
    connect(m_sessionRetry, &QTimer::timeout, this,
            [this] { runDetached(retrySession(), m_log, QStringLiteral("[Auth] session retry")); });
    // The saved user and profile are visible from construction on, before any session has been
    // read.
    restore();
}

AuthStore::~AuthStore() = default;

QDateTime AuthStore::now() const
{
    // The clock can be injected; it drives the callback window in isCallbackExpected.
    return m_options.now ? m_options.now() : QDateTime::currentDateTimeUtc();
}

bool AuthStore::isEmailAccount() const
{
    // With no user the answer is true.
    return !m_state.user || m_state.user->provider() == QLatin1String("email");
}

bool AuthStore::isBetaTester() const
{
    // The beta flag counts only when the profile belongs to the current session's user, so a
    // cached profile of an earlier user never grants it.
    return m_state.isInitialized && m_state.session && m_state.profile &&
           m_state.profile->id == m_state.session->user.id() && m_state.profile->is_beta_tester;
}

QString AuthStore::sessionUserId() const
{
    return m_state.session ? m_state.session->user.id() : QString();
}

QString AuthStore::profileUserId() const
{
    return m_state.profile ? m_state.profile->id : QString();
}

std::optional<Profile> AuthStore::profileOf(const QString &userId) const
{
    // The store holds this user, and its cached id or its profile's id is theirs.
    if (m_state.user && m_state.user->id() == userId && m_state.profile &&
        (m_state.cachedUserId == userId || m_state.profile->id == userId))
        return m_state.profile;
    return std::nullopt;
}

QCoro::Task<std::optional<AccountState::Session>> AuthStore::currentSession()
{
    const std::optional<CloudSession> session = co_await m_cloud.getSession();
    // A session without a user or without a token counts as no session.
    if (!session || session->user.isNull() || session->accessToken.isEmpty())
        co_return std::nullopt;
    co_return Session{session->user.id(), session->accessToken};
}

void AuthStore::setState(const std::function<void(State &)> &change)
{
    // Copies taken before the change, to decide whether anything saved must be written.
    const std::optional<CloudUser> userBefore = m_state.user;
    const std::optional<Profile> profileBefore = m_state.profile;
    const QString cachedBefore = m_state.cachedUserId;
    change(m_state);
    const auto sameUser = [](const std::optional<CloudUser> &a, const std::optional<CloudUser> &b) {
        // Users are compared by their JSON and profiles by their raw data. A refresh bringing
        // identical data therefore writes nothing, but still emits changed.
        return a.has_value() == b.has_value() && (!a || a->json == b->json);
    };
    const auto sameProfile = [](const std::optional<Profile> &a, const std::optional<Profile> &b) {
        return a.has_value() == b.has_value() && (!a || a->raw == b->raw);
    };
    if (!sameUser(userBefore, m_state.user) || !sameProfile(profileBefore, m_state.profile) ||
        cachedBefore != m_state.cachedUserId)
        persist();
    Q_EMIT changed();
}

void AuthStore::persist()
{
    QJsonObject state;
    state.insert(QStringLiteral("user"),
                 m_state.user ? QJsonValue(m_state.user->json) : QJsonValue());
    state.insert(QStringLiteral("profile"),
                 m_state.profile ? QJsonValue(m_state.profile->toJson()) : QJsonValue());
    state.insert(QStringLiteral("cachedUserId"),
                 m_state.cachedUserId.isEmpty() ? QJsonValue() : QJsonValue(m_state.cachedUserId));
    // The state is stored as an object with "state" and "version" 0; restore reads it back through
    // readPersistedState.
    const QJsonObject stored{{QStringLiteral("state"), state}, {QStringLiteral("version"), 0}};
    m_storage.setItem(StorageKey,
                      QString::fromUtf8(QJsonDocument(stored).toJson(QJsonDocument::Compact)));
}

void AuthStore::restore()
{
    const std::optional<QJsonObject> stored = readPersistedState(m_storage, StorageKey);
    if (!stored)
        return;
    const QJsonObject &state = *stored;
    const QJsonObject user = state.value(QLatin1String("user")).toObject();
    // A user object that CloudUser considers null is dropped, leaving no user.
    if (!user.isEmpty() && !CloudUser{user}.isNull())
        m_state.user = CloudUser{user};
    const QJsonObject profile = state.value(QLatin1String("profile")).toObject();
    if (!profile.isEmpty())
        m_state.profile = Profile::fromJson(profile);
    m_state.cachedUserId = state.value(QLatin1String("cachedUserId")).toString();
}

QCoro::Task<void> AuthStore::initialize()
{
    if (m_state.isInitialized) {
        qInfo().noquote() << "[Auth] Already initialized";
        co_return;
    }
    // self detects the store being deleted during an await, and endIfGone is passed it after each
    // await.
    QPointer<AuthStore> self(this);
    std::optional<CloudSession> session;
    try {
        session = co_await m_cloud.getSession();
    } catch (const TaskAbandoned &) {
        // TaskAbandoned passes through untouched; only other failures mark the service as
        // unreachable.
        throw;
    } catch (const std::exception &error) {
        endIfGone(self);
        qWarning().noquote() << "Auth initialization failed:" << error.what();
        // Signed out for now, but listening: a later sign-in, or the stored session once the
        // service answers again, reaches the store without a restart.
        setState([](State &s) {
            s.session.reset();
            s.user.reset();
            s.isLoading = false;
            s.isInitialized = true;
            s.isServiceUnreachable = true;
        });
        listen();
        m_sessionRetry->start(m_options.sessionRetryMs);
        Q_EMIT serviceUnreachableAtStart();
        co_return;
    }
    // The session read succeeded, possibly with no session at all, which means signed out.
    endIfGone(self);
    setState([&session](State &s) {
        s.session = session;
        s.user = session ? std::optional<CloudUser>(session->user) : std::nullopt;
        s.isLoading = false;
        s.isInitialized = true;
    });
    // Analytics learns the user only when there is a session.
    if (session)
        m_analytics.identify(session->user.id(), identityOf(session->user));
    listen();
    // Here the profile refresh is awaited, so initialize ends after the profile answer;
    // onAuthStateChanged runs the refresh detached instead.
    if (session)
        co_await refreshProfile();
}

void AuthStore::listen()
{
    // Both outcomes of initialize call this; the flag keeps the connection to a single one.
    if (m_listening)
        return;
    m_listening = true;
    connect(&m_cloud, &CloudClient::authStateChanged, this, &AuthStore::onAuthStateChanged);
}

QCoro::Task<void> AuthStore::retrySession()
{
    // The listener may already have cleared the flag by the time the timer fires; nothing is done
    // then.
    if (!m_state.isServiceUnreachable)
        co_return;
    QPointer<AuthStore> self(this);
    try {
        // A refreshed session announces itself to the listener, which signs the user in.
        const std::optional<CloudSession> session = co_await m_cloud.getSession();
        endIfGone(self);
        // With no session, the user is confirmed as signed out. With a user already present, the
        // listener has signed them in. Either way the service has answered, so the flag is
        // cleared.
        if (!session || m_state.user) {
            setState([](State &s) { s.isServiceUnreachable = false; });
            co_return;
        }
        // Still valid, so nothing was announced: taken as at start.
        onAuthStateChanged(QStringLiteral("SIGNED_IN"), session);
    } catch (const TaskAbandoned &) {
        throw;
    } catch (const std::exception &error) {
        endIfGone(self);
        qInfo().noquote() << "[Auth] Account service still unreachable:" << error.what();
        m_sessionRetry->start(m_options.sessionRetryMs);
    }
}

void AuthStore::onAuthStateChanged(const QString &event, const std::optional<CloudSession> &session)
{
    Q_UNUSED(event)
    // A sign-in, not a token refresh: nobody was signed in before.
    const bool isLogin = session && !session->user.isNull() && !m_state.user;
    const QString userId = isLogin ? session->user.id() : QString();
    // With cached id "a" and a sign-in as "b", this is true: the cached profile is dropped in the
    // same change, and accountChanged runs afterwards.
    const bool anotherAccount =
        isLogin && !m_state.cachedUserId.isEmpty() && m_state.cachedUserId != userId;
    // One change, so that nobody ever sees the new user beside the previous user's profile.
    setState([&](State &s) {
        s.session = session;
        s.user = session ? std::optional<CloudUser>(session->user) : std::nullopt;
        s.isLoading = false;
        // A sign-out, which has no session, leaves isServiceUnreachable as it was.
        if (session)
            s.isServiceUnreachable = false;
        if (!isLogin)
            return;
        if (!s.cachedUserId.isEmpty() && s.cachedUserId != userId) {
            qInfo().noquote() << "[Auth] Different user detected, clearing cached profile";
            s.profile.reset();
        }
        s.cachedUserId = userId;
    });
    if (!isLogin)
        return;
    if (anotherAccount && m_options.accountChanged)
        m_options.accountChanged();
    m_analytics.identify(userId, identityOf(session->user));
    m_analytics.capture(QStringLiteral("user_logged_in"),
                        {{QStringLiteral("provider"), session->user.provider()}});
    // Detached, so the listener returns before the profile answer arrives.
    runDetached(refreshProfile(), m_log, QStringLiteral("[Auth] profile refresh"));
}

QCoro::Task<void> AuthStore::withNetworkRetry(const Attempt &attempt)
{
    QPointer<AuthStore> self(this);
    const int delay = m_options.networkRetryDelayMs;
    std::optional<QString> networkFailure;
    try {
        co_await attempt();
        co_return;
    } catch (const std::exception &error) {
        const QString message = QString::fromUtf8(error.what());
        // A failure that does not look like a network failure propagates at once, without a retry.
        if (!looksLikeNetworkFailure(message))
            throw;
        networkFailure = message;
    }
    qWarning().noquote() << "[Auth] Network error on first attempt, retrying...";
    // There is exactly one retry; whatever the second attempt throws reaches the caller.
    co_await sleepFor(delay);
    endIfGone(self);
    co_await attempt();
}

namespace {

// Clears isLoading however the action ends; the action's failure still reaches the caller.
class LoadingScope
{
public:
    explicit LoadingScope(QPointer<AuthStore> store, std::function<void(bool)> set)
        : m_store(std::move(store)), m_set(std::move(set))
    {
        m_set(true);
    }
    // The loading flag is cleared only if the store still exists; clearing it goes through
    // setState and emits changed.
    ~LoadingScope()
    {
        if (m_store)
            m_set(false);
    }
    LoadingScope(const LoadingScope &) = delete;
    LoadingScope &operator=(const LoadingScope &) = delete;

private:
    QPointer<AuthStore> m_store;
    std::function<void(bool)> m_set;
};

} // namespace

std::function<void(bool)> AuthStore::loadingSetter()
{
    // The setter captures this; LoadingScope checks its QPointer before the final call.
    return [this](bool loading) { setState([loading](State &s) { s.isLoading = loading; }); };
}

QCoro::Task<void> AuthStore::signInWithEmail(QString email, QString password)
{
    LoadingScope loading(this, loadingSetter());
    CloudClient *cloud = &m_cloud;
    // Named: GCC 12 destroys a lambda temporary inside a co_await expression twice.
    const Attempt attempt = [cloud, email, password]() -> QCoro::Task<void> {
        co_await cloud->signInWithPassword(email, password);
    };
    co_await withNetworkRetry(attempt);
}

QCoro::Task<void> AuthStore::signInWithGoogle()
{
    co_await signInWithProvider(QStringLiteral("google"));
}

QCoro::Task<void> AuthStore::signInWithApple()
{
    co_await signInWithProvider(QStringLiteral("apple"));
}

QCoro::Task<void> AuthStore::signInWithProvider(QString provider)
{
    LoadingScope loading(this, loadingSetter());
    const QUrl url = m_cloud.signInWithOAuth(provider, QUrl(RedirectUrl));
    // Without a URL nothing is opened and no flow is recorded; the scope still clears the loading
    // flag.
    if (url.isEmpty()) {
        qWarning().noquote() << (provider == QLatin1String("apple")
                                     ? "[Auth] No URL returned from Apple OAuth"
                                     : "[Auth] No URL returned from OAuth");
        co_return;
    }
    // The flow is recorded before the browser opens, so the callback window counts from this
    // moment.
    markFlowStarted();
    const QString address = url.toString(QUrl::FullyEncoded);
    if (!m_services.openUrl(address)) {
        qWarning().noquote() << "[Auth] Could not open the browser; showing the address instead";
        // When the browser cannot be opened, the address is passed on through the signal instead.
        Q_EMIT browserUnavailable(address);
    }
}

QCoro::Task<void> AuthStore::signInWithAppleNative()
{
    // Only the app-store build carries the native sign-in; this build never offers it.
    throw TavroError(QStringLiteral("Native Apple sign-in is not available in this build"));
    // The co_return makes this function a coroutine, so the throw reaches the caller through the
    // task.
    co_return;
}

QCoro::Task<void> AuthStore::signUpWithEmail(QString email, QString password)
{
    LoadingScope loading(this, loadingSetter());
    // The configured web callback is used when set, otherwise RedirectUrl.
    const QUrl redirect =
        m_options.webCallbackUrl.isEmpty() ? QUrl(RedirectUrl) : m_options.webCallbackUrl;
    QPointer<AuthStore> self(this);
    // Unlike sign-in and reset, sign-up is not retried after a network failure.
    co_await m_cloud.signUp(email, password, redirect);
    endIfGone(self);
    markFlowStarted();
    m_analytics.capture(QStringLiteral("user_signed_up"),
                        {{QStringLiteral("method"), QStringLiteral("email")}});
}

QCoro::Task<void> AuthStore::resetPassword(QString email)
{
    LoadingScope loading(this, loadingSetter());
    const QUrl redirect = m_options.webUpdatePasswordUrl.isEmpty()
                              ? QUrl(QStringLiteral("tavrospeech://auth/update-password"))
                              : m_options.webUpdatePasswordUrl;
    CloudClient *cloud = &m_cloud;
    QPointer<AuthStore> self(this);
    const Attempt attempt = [cloud, email, redirect]() -> QCoro::Task<void> {
        co_await cloud->resetPasswordForEmail(email, redirect);
    };
    co_await withNetworkRetry(attempt);
    // The flow is recorded only if the store still exists after the retry.
    if (self)
        markFlowStarted();
}

QCoro::Task<void> AuthStore::updatePassword(QString password)
{
    LoadingScope loading(this, loadingSetter());
    CloudClient *cloud = &m_cloud;
    const Attempt attempt = [cloud, password]() -> QCoro::Task<void> {
        UserAttributes attributes;
        attributes.password = password;
        co_await cloud->updateUser(attributes);
    };
    co_await withNetworkRetry(attempt);
}

QCoro::Task<void> AuthStore::signOut(bool clearProfile)
{
    // The logout is captured while the user is still identified; reset comes after it.
    m_analytics.capture(QStringLiteral("user_logged_out"));
    m_analytics.reset();
    QPointer<AuthStore> self(this);
    try {
        co_await m_cloud.signOut();
    } catch (const std::exception &error) {
        qWarning().noquote() << "[Auth] Remote signOut failed, clearing local state anyway:"
                             << error.what();
    }
    endIfGone(self);
    // With clearProfile false, the profile and cachedUserId stay. A later sign-in by another user
    // then counts as anotherAccount in onAuthStateChanged.
    setState([clearProfile](State &s) {
        s.session.reset();
        s.user.reset();
        if (clearProfile) {
            s.profile.reset();
            s.cachedUserId.clear();
        }
    });
    try {
        // A failing reset is only logged; the sign-out still completes.
        if (m_options.resetForSignOut)
            m_options.resetForSignOut();
    } catch (const std::exception &error) {
        qWarning().noquote() << "[Auth] Failed to reset generation store:" << error.what();
    }
}

QCoro::Task<void> AuthStore::refreshProfile()
{
    QPointer<AuthStore> self(this);
    // The write counter at the start tells whether updateProfile ran while this refresh was
    // waiting for its answer.
    const quint64 writesBefore = m_profileWrites;
    setState([](State &s) { s.isProfileLoading = true; });
    try {
        const std::optional<Profile> profile = co_await m_profiles.getProfile();
        endIfGone(self);
        if (profile && m_profileWrites != writesBefore) {
            // An update made while the answer was on its way is newer than the answer.
            qInfo().noquote() << "[Auth] Profile changed during refresh; keeping the newer one";
        } else if (profile) {
            setState([&profile](State &s) {
                s.profile = profile;
                // The cached id follows the id of the fetched profile.
                s.cachedUserId = profile->id;
            });
        } else {
            qInfo().noquote() << "[Auth] Profile refresh returned null; keeping cached profile";
        }
    } catch (const std::exception &error) {
        qWarning().noquote() << "[Auth] Profile refresh failed:" << error.what();
    }
    // isProfileLoading is cleared after success, a null answer or a failure, as long as the store
    // still exists.
    if (self)
        setState([](State &s) { s.isProfileLoading = false; });
}

QCoro::Task<bool> AuthStore::updateProfile(QJsonObject changes)
{
    QPointer<AuthStore> self(this);
    const std::optional<Profile> previous = m_state.profile;
    // The counter is raised before the optimistic change, so a refresh already under way discards
    // its older answer.
    ++m_profileWrites;
    // With no profile there is nothing to merge; the update is still sent, and a rollback restores
    // the empty profile.
    if (previous)
        setState([&](State &s) { s.profile = previous->merged(changes); });
    bool accepted = false;
    try {
        accepted = co_await m_profiles.updateProfile(changes);
    } catch (const std::exception &error) {
        if (self) {
            setState([&previous](State &s) { s.profile = previous; });
            qWarning().noquote() << "[Auth] Profile update error, rolled back:" << error.what();
        }
        co_return false;
    }
    endIfGone(self);
    if (accepted) {
        qInfo().noquote() << "[Auth] Profile updated:"
                          << QJsonArray::fromStringList(changes.keys()).toVariantList();
        co_return true;
    }
    // The service refused the change, so the profile before it is put back.
    setState([&previous](State &s) { s.profile = previous; });
    qWarning().noquote() << "[Auth] Profile update failed, rolled back";
    co_return false;
}

QCoro::Task<void> AuthStore::deleteAccount(QString password)
{
    QPointer<AuthStore> self(this);
    const std::optional<CloudUser> user = m_state.user;
    // An e-mail account proves the password by signing in again, and any failure becomes
    // WrongPasswordError. A provider account skips this step.
    if (user && isEmailAccount()) {
        try {
            co_await m_cloud.signInWithPassword(user->email(), password);
        } catch (const std::exception &) {
            throw WrongPasswordError();
        }
        if (!self)
            throw TavroError(QStringLiteral("The interface was closed"));
    }
    // The session is read after the new sign-in, so its token is the newest one.
    const std::optional<CloudSession> session = co_await m_cloud.getSession();
    if (!session)
        throw TavroError(QStringLiteral("Not authenticated"));
    // The engine's part can only follow the account while the engine answers: without it the
    // account would go and the profile, name and totals stay behind with nobody to own them.
    const bool engineAnswers = co_await m_profiles.isReachable();
    if (!self)
        throw TavroError(QStringLiteral("The interface was closed"));
    if (!engineAnswers)
        throw EngineUnreachableError();
    // The account goes first: a refused deletion then loses nothing (the engine's profile,
    // name and totals stay with the account that still exists). The engine's data goes after,
    // with the same token, which the engine still takes for an account just deleted.
    // Built outside the co_await: GCC 12 miscompiles a braced list inside one.
    QHash<QByteArray, QByteArray> headers;
    headers.insert(QByteArrayLiteral("Authorization"),
                   QByteArrayLiteral("Bearer ") + session->accessToken.toUtf8());
    try {
        co_await m_cloud.invoke(QStringLiteral("delete-account"), QJsonObject{}, headers);
    } catch (const CloudError &error) {
        const QString message = error.message().trimmed();
        throw TavroError(message.isEmpty() ? QStringLiteral("Account deletion failed") : message);
    }
    // A failure here reaches the caller after the account itself has already been deleted.
    co_await m_profiles.deleteProfile();
}

void AuthStore::markFlowStarted()
{
    // The start time is stored as milliseconds since the epoch.
    m_storage.setItem(FlowStartedKey, QString::number(now().toMSecsSinceEpoch()));
}

bool AuthStore::isCallbackExpected() const
{
    bool ok = false;
    // A missing entry or one that is not a number means no callback is expected.
    const qint64 started = m_storage.getItem(FlowStartedKey).value_or(QString()).toLongLong(&ok);
    if (!ok)
        return false;
    const qint64 elapsed = now().toMSecsSinceEpoch() - started;
    // A negative elapsed time, from a clock moved back, is rejected. The window includes both
    // ends: with a start at 1000, a callback at 1000 plus ExpectedCallbackWindowMs is still
    // expected.
    return elapsed >= 0 && elapsed <= ExpectedCallbackWindowMs;
}

void AuthStore::consumeExpectedCallback()
{
    // Removing the start time makes isCallbackExpected false until the next flow starts.
    m_storage.removeItem(FlowStartedKey);
}
