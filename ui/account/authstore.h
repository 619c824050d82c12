#pragma once

#include "accountstate.h"
#include "cloudsession.h"
#include "profileclient.h"
#include "tavroerror.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class QTimer;
class Analytics;
class CloudClient;
class DiagnosticsLog;
class KeyValueStore;
class ShellServices;

// The password given to confirm a deletion is not the account's: the interface says so in
// its own language.
class WrongPasswordError : public TavroError
{
public:
    WrongPasswordError() : TavroError(QStringLiteral("Current password is incorrect.")) {}
};

// The engine does not answer, so its data of the account could not be deleted after the
// account: nothing is deleted, and the interface says why in its own language.
class EngineUnreachableError : public TavroError
{
public:
    EngineUnreachableError()
        : TavroError(QStringLiteral("The voice engine is not running. Start it and try again."))
    {}
};

// The one place that holds the cloud session, the signed-in user and the engine's profile
// of that user, and that performs every account action. Pages and panels observe changed()
// and call the actions; failures of the sign-in, sign-up, reset and password actions are
// thrown to the caller unchanged (CloudError, or TavroError).
class AuthStore : public AccountState
{
    Q_OBJECT
public:
    // The persisted part (user, profile, cachedUserId) as one JSON object.
    static inline const QString StorageKey = QStringLiteral("auth-profile-storage");
    // When this application last started a flow that returns through a sign-in link (a
    // browser sign-in, a sign-up, a password reset): milliseconds since the epoch.
    static inline const QString FlowStartedKey = QStringLiteral("auth-flow-started-at");
    static constexpr qint64 ExpectedCallbackWindowMs = 30 * 60 * 1000;
    static inline const QString RedirectUrl = QStringLiteral("tavrospeech://auth/callback");
    // This build's distribution channel; "mas" would be the app-store build.
    static inline const QString Channel = QStringLiteral("direct");

    struct State
    {
        std::optional<CloudSession> session;
        std::optional<CloudUser> user;
        std::optional<Profile> profile;
        QString cachedUserId; // empty: none
        bool isLoading = true;
        bool isProfileLoading = false;
        bool isInitialized = false;
        // The stored session could not be checked at start (the account service was not
        // reached): shown as signed out, and tried again until the service answers.
        bool isServiceUnreachable = false;
    };

    struct Options
    {
        // The maker's web pages that sign-up and reset mails lead to; empty: the
        // application's own deep links.
        QUrl webCallbackUrl;
        QUrl webUpdatePasswordUrl;
        int networkRetryDelayMs = 1000;
        // Clears the generation store's job, result and progress at sign-out.
        std::function<void()> resetForSignOut;
        // Another account than the last one signed in: what belonged to that one (its cloned
        // voices, chosen on the generate page) must not follow.
        std::function<void()> accountChanged;
        std::function<QDateTime()> now; // null: the clock
        // How often a session that could not be checked at start is tried again.
        int sessionRetryMs = 15000;
    };

    // storage is the persistent key-value storage; the persisted fields are read back here,
    // before anyone can read the store.
    AuthStore(CloudClient &cloud, ProfileClient &profiles, KeyValueStore &storage,
              ShellServices &services, Analytics &analytics, DiagnosticsLog &log, Options options,
              QObject *parent = nullptr);
    ~AuthStore() override;

    const State &state() const { return m_state; }
    const std::optional<CloudSession> &session() const { return m_state.session; }
    const std::optional<CloudUser> &user() const { return m_state.user; }
    const std::optional<Profile> &profile() const { return m_state.profile; }
    QString cachedUserId() const { return m_state.cachedUserId; }
    bool isLoading() const { return m_state.isLoading; }
    bool isProfileLoading() const { return m_state.isProfileLoading; }
    bool isInitialized() const { return m_state.isInitialized; }
    // Whether the signed-in account uses e-mail and password (rather than Google or Apple).
    bool isEmailAccount() const;
    bool isBetaTester() const override;
    QString sessionUserId() const override;
    QString profileUserId() const override;
    std::optional<Profile> profileOf(const QString &userId) const override;
    QCoro::Task<std::optional<Session>> currentSession() override;

    CloudClient &cloud() { return m_cloud; }

    QCoro::Task<void> initialize();
    QCoro::Task<void> signInWithEmail(QString email, QString password);
    QCoro::Task<void> signInWithGoogle();
    QCoro::Task<void> signInWithApple();
    // The app-store build's native Apple sign-in; this build refuses it.
    QCoro::Task<void> signInWithAppleNative();
    QCoro::Task<void> signUpWithEmail(QString email, QString password);
    QCoro::Task<void> resetPassword(QString email);
    QCoro::Task<void> updatePassword(QString password);
    QCoro::Task<void> signOut(bool clearProfile = false);
    QCoro::Task<void> refreshProfile() override;
    // Optimistic: the profile changes at once and is rolled back when the engine refuses.
    // Never throws.
    QCoro::Task<bool> updateProfile(QJsonObject changes);

    // Removes the account: for an e-mail account the password is checked first by signing
    // in again; then the engine forgets the profile and the cloud function removes the
    // account. Throws TavroError with the message to show. Signing out afterwards is the
    // caller's (it also navigates).
    // Throws WrongPasswordError when the password does not sign the user in.
    QCoro::Task<void> deleteAccount(QString password);

    // Whether a sign-in link arriving now answers a flow this application started (within
    // the last 30 minutes, across restarts).
    bool isCallbackExpected() const;
    // An expected link has been used: the next one is a stranger's again.
    void consumeExpectedCallback();

    // The address the user last gave a form (a sign-up), so the next form starts with it.
    // Memory only, for this interface's life.
    QString enteredEmail() const { return m_enteredEmail; }
    void setEnteredEmail(const QString &email) { m_enteredEmail = email; }

Q_SIGNALS:
    // A browser sign-in's address that no browser could be opened for; the interface shows
    // it so the user can open it by hand.
    void browserUnavailable(const QString &address);
    // The stored session could not be checked at start: the user is shown as signed out
    // until the account service answers (the interface says why).
    void serviceUnreachableAtStart();

private:
    void setState(const std::function<void(State &)> &change);
    void persist();
    void restore();
    void markFlowStarted();
    void onAuthStateChanged(const QString &event, const std::optional<CloudSession> &session);
    void listen();
    QCoro::Task<void> retrySession();
    using Attempt = std::function<QCoro::Task<void>()>;
    // One attempt, and for a failure that looks like the network's one more a second later.
    // attempt must outlive the task (the callers' named locals do).
    QCoro::Task<void> withNetworkRetry(const Attempt &attempt);
    std::function<void(bool)> loadingSetter();
    QCoro::Task<void> signInWithProvider(QString provider);
    QDateTime now() const;

    CloudClient &m_cloud;
    ProfileClient &m_profiles;
    KeyValueStore &m_storage;
    ShellServices &m_services;
    Analytics &m_analytics;
    DiagnosticsLog &m_log;
    Options m_options;
    State m_state;
    bool m_listening = false;
    QTimer *m_sessionRetry = nullptr;
    QString m_enteredEmail;
    // Counts profile updates, so that a refresh answered after one does not undo it.
    quint64 m_profileWrites = 0;
};
