/*
 * Receives deep links from the desktop shell, both the links that were pending at launch and those
 * that arrive later, and handles each one in a detached coroutine that first brings the window
 * forward. Links that are not sign-in links are only acknowledged through `linkHandled`. A sign-in
 * link is skipped when its SHA-256 matches the last completed link in persistent storage, or while
 * the same link is in `m_inProgress`. Otherwise its callback is parsed, the user confirms it if no
 * sign-in was expected, and the session is set with up to three attempts. The session flag
 * `StartupLinksDeliveredKey` keeps launch links from repeating after an interface reload.
 */
#include "deeplinkhandler.h"

#include "callbacklink.h"

#include "appcontext.h"
#include "asynctask.h"
#include "authstore.h"
#include "cloudclient.h"
#include "i18n.h"
#include "keyvaluestore.h"
#include "router.h"
#include "shellservices.h"
#include "toastservice.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDialog>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

using namespace std::chrono_literals;

namespace {

// A plain substring test anywhere in the link, so the scheme and host play no part.
bool isSignInLink(const QString &link)
{
    return link.contains(QLatin1String("auth/callback")) ||
           link.contains(QLatin1String("auth/update-password"));
}

QString redactedList(const QStringList &links)
{
    QStringList shown;
    for (const QString &link : links)
        shown << DeepLinkHandler::redacted(link);
    return QStringLiteral("[") + shown.join(QStringLiteral(", ")) + QStringLiteral("]");
}

// The timer lives in the coroutine's frame, so it is destroyed if the task is destroyed before it
// fires.
QCoro::Task<void> pause(int ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

} // namespace

DeepLinkHandler::DeepLinkHandler(AppContext &context, QWidget *window, Options options,
                                 QObject *parent)
    : QObject(parent), m_context(context), m_window(window), m_options(options)
{}

DeepLinkHandler::DeepLinkHandler(AppContext &context, QWidget *window)
    : DeepLinkHandler(context, window, Options{})
{}

DeepLinkHandler::~DeepLinkHandler() = default;

QString DeepLinkHandler::redacted(const QString &link)
{
    const qsizetype hash = link.indexOf(QLatin1Char('#'));
    return hash < 0 ? link : link.left(hash) + QStringLiteral("#…");
}

// Only this digest is persisted, never the link itself: "sha256:" followed by 64 hex digits.
QString DeepLinkHandler::storedForm(const QString &link)
{
    return QStringLiteral("sha256:") +
           QString::fromLatin1(
               QCryptographicHash::hash(link.toUtf8(), QCryptographicHash::Sha256).toHex());
}

void DeepLinkHandler::start()
{
    QStringList pending;
    // The links that started the application are this run's, handed over once: after a
    // Reload Interface they would repeat a declined or failed link's question or toast.
    KeyValueStore &session = m_context.sessionStorage();
    // The flag is read before anything else, and set below even when fetching the links throws, so
    // a failing shell is not asked again on every reload.
    const bool delivered = session.getItem(StartupLinksDeliveredKey).has_value();
    try {
        if (!delivered)
            pending = m_context.services().currentDeepLinks();
        qInfo().noquote() << "[App] Pending deep links:" << redactedList(pending);
    } catch (const std::exception &error) {
        qCritical().noquote() << "[App] Failed to get pending deep links:" << error.what();
    }
    session.setItem(StartupLinksDeliveredKey, QStringLiteral("true"));
    const QString last = m_context.persistentStorage().getItem(LastLinkKey).value_or(QString());
    for (const QString &link : std::as_const(pending)) {
        // Only callback links are checked here; `handle` repeats the duplicate check for every
        // sign-in link. The skipped link still emits `linkHandled`, so anything waiting on it is
        // released.
        if (link.contains(QLatin1String("auth/callback")) && storedForm(link) == last) {
            qInfo().noquote() << "[App] Skipping already-processed OAuth link";
            Q_EMIT linkHandled(link);
            continue;
        }
        // Each link gets its own detached task, so several can be in flight at once;
        // `m_inProgress` keeps two copies of the same link apart.
        runDetached(handle(link), m_context.diagnostics(), QStringLiteral("[App] deep link"));
    }
    // Guards against connecting twice if `start` is called again, which would handle each received
    // link twice.
    if (!m_listening) {
        m_listening = true;
        connect(&m_context.services(), &ShellServices::deepLinksReceived, this,
                &DeepLinkHandler::receive);
    }
}

void DeepLinkHandler::receive(const QStringList &links)
{
    qInfo().noquote() << "[App] Deep link received:" << redactedList(links);
    for (const QString &link : links)
        runDetached(handle(link), m_context.diagnostics(), QStringLiteral("[App] deep link"));
}

void DeepLinkHandler::focusWindow()
{
    ShellServices &services = m_context.services();
    try {
        // Show, unminimize, then focus: a window that is hidden or minimized cannot take focus. A
        // throw stops the sequence, but the delayed refocus below is still scheduled.
        services.showWindow();
        services.unminimizeWindow();
        services.focusWindow();
    } catch (const std::exception &error) {
        qWarning().noquote() << "[App] Could not focus window:" << error.what();
    }
    // Some window managers take focus back once the raise has been handled.
    QPointer<DeepLinkHandler> self(this);
    // The lambda holds a guarded pointer, so a handler destroyed before the delay ends is skipped;
    // a failure at this point is ignored.
    QTimer::singleShot(m_options.refocusDelayMs, this, [self] {
        if (!self)
            return;
        try {
            self->m_context.services().focusWindow();
        } catch (...) {
        }
    });
}

// The link is taken by value because the coroutine outlives the caller's argument.
QCoro::Task<void> DeepLinkHandler::handle(QString link)
{
    qInfo().noquote() << "[App] Handling deep link:" << redacted(link);
    focusWindow();
    if (!isSignInLink(link)) {
        Q_EMIT linkHandled(link);
        co_return;
    }
    const QString last = m_context.persistentStorage().getItem(LastLinkKey).value_or(QString());
    // A link already completed in an earlier run matches the stored digest; one still being
    // processed is caught by `m_inProgress`.
    if (storedForm(link) == last || m_inProgress.contains(link)) {
        qInfo().noquote() << "[App] Skipping duplicate OAuth deep link";
        Q_EMIT linkHandled(link);
        co_return;
    }
    m_inProgress.insert(link);
    QPointer<DeepLinkHandler> self(this);
    try {
        co_await completeSignIn(link);
    } catch (const std::exception &error) {
        // If the handler is gone, the toast and the log are skipped, since `m_context` may no
        // longer be valid.
        if (self) {
            qCritical().noquote() << "[App] Error handling deep link:" << error.what();
            m_context.toasts().error(m_context.i18n().t(QStringLiteral("errors.auth.deepLink")));
        }
    }
    if (!self)
        co_return;
    // Reached also after a decline or an early error inside `completeSignIn`. Only a success
    // stores the digest, so the same link can be tried again later.
    m_inProgress.remove(link);
    Q_EMIT linkHandled(link);
}

QCoro::Task<void> DeepLinkHandler::completeSignIn(QString link)
{
    I18n &i18n = m_context.i18n();
    ToastService &toasts = m_context.toasts();
    const CallbackLink callback = readCallbackLink(link);
    // Without a fragment there are no tokens to read, so the link is rejected before anything else
    // is checked.
    if (!callback.hasFragment) {
        qWarning().noquote() << "[App] No hash fragment in callback URL";
        toasts.error(i18n.t(QStringLiteral("errors.auth.missingCallbackHash")));
        co_return;
    }
    // A link the service refused (used twice, expired) says why; that beats any guess here.
    // Its words are outside input: shown as plain text, and not at any length.
    if (!callback.refusal.isEmpty()) {
        // A 1000-character message becomes its first 200 characters, both in the log and in the
        // toast.
        const QString refusal = callback.refusal.left(200);
        qWarning().noquote() << "[App] The link carries an error:" << refusal;
        toasts.error(i18n.t(QStringLiteral("errors.auth.linkError"),
                            {{QStringLiteral("message"), refusal}}));
        co_return;
    }
    const QString &accessToken = callback.accessToken;
    const QString &refreshToken = callback.refreshToken;
    const QString &type = callback.type;
    const bool isPasswordReset = callback.isPasswordReset;
    // Logs only whether the tokens are present, their lengths, and the type, never the token
    // values.
    qInfo().noquote() << "[App] Tokens extracted:"
                      << QJsonDocument(
                             QJsonObject{
                                 {QStringLiteral("hasAccessToken"), !accessToken.isEmpty()},
                                 {QStringLiteral("hasRefreshToken"), !refreshToken.isEmpty()},
                                 {QStringLiteral("type"), type},
                                 {QStringLiteral("isPasswordReset"), isPasswordReset},
                                 {QStringLiteral("accessTokenLength"), accessToken.size()},
                                 {QStringLiteral("refreshTokenLength"), refreshToken.size()},
                             })
                             .toJson(QJsonDocument::Compact);
    // Both tokens are needed to set a session; one without the other ends the attempt with an
    // error toast.
    if (accessToken.isEmpty() || refreshToken.isEmpty()) {
        toasts.error(i18n.t(QStringLiteral("errors.auth.missingCallbackTokens")));
        co_return;
    }

    QPointer<DeepLinkHandler> self(this);
    AuthStore &auth = m_context.authStore();
    // A link nobody here asked for could sign this application into a stranger's account:
    // the link carries nothing that ties it to a sign-in started on this machine.
    if (!auth.isCallbackExpected()) {
        const QString email =
            CloudSession::tokenClaims(accessToken).value(QLatin1String("email")).toString();
        const bool accepted = co_await confirmStrangerLink(email);
        // The dialog waits up to thirty minutes, and this handler may be destroyed meanwhile.
        if (!self)
            co_return;
        if (!accepted) {
            qInfo().noquote() << "[App] Sign-in link declined";
            co_return;
        }
    }

    // Only while it is true: the outcome's toast replaces it.
    const int processing = toasts.info(i18n.t(QStringLiteral("auth.processing")));
    // A password-reset link without a type is sent as "recovery"; a non-empty type passes through
    // unchanged, even on a reset.
    const QString linkType = isPasswordReset && type.isEmpty() ? QStringLiteral("recovery") : type;
    // Three attempts, with `retryDelayMs` between them and no pause after the last, so a link that
    // always fails waits two delays in total.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        qInfo().noquote() << QStringLiteral("[App] Attempting setSession (%1/3)...").arg(attempt);
        bool succeeded = false;
        try {
            co_await m_context.cloudClient().setSession(accessToken, refreshToken, linkType);
            succeeded = true;
        } catch (const CloudError &error) {
            qCritical().noquote() << "[App] setSession attempt failed:" << error.what();
        } catch (const std::exception &error) {
            qCritical().noquote() << "[App] setSession exception:" << error.what();
        }
        if (!self)
            co_return;
        if (succeeded) {
            qInfo().noquote() << "[App] Session set successfully!";
            // The processing toast is dismissed before `initialize`, so the success or recovery
            // toast below is not shown beside it.
            toasts.dismiss(processing);
            co_await auth.initialize();
            if (!self)
                co_return;
            Router &router = m_context.router();
            // A recovery is detected either from the parsed reset flag or from the raw type, and
            // it always goes to the update-password page.
            if (isPasswordReset || type == QLatin1String("recovery")) {
                qInfo().noquote()
                    << "[App] Password recovery flow detected, redirecting to update-password";
                toasts.info(i18n.t(QStringLiteral("auth.setNewPasswordPrompt")));
                router.navigate(QStringLiteral("/auth/update-password"));
            } else {
                toasts.success(i18n.t(QStringLiteral("auth.loginSuccess")));
                // A user on an /auth page is sent home after signing in; any other page stays
                // where it is.
                if (router.currentPath().contains(QLatin1String("/auth")))
                    router.navigate(QStringLiteral("/"));
            }
            // The digest is recorded only after success, so a failed or declined link can be
            // retried; `consumeExpectedCallback` then clears the expectation that a sign-in was
            // started here.
            m_context.persistentStorage().setItem(LastLinkKey, storedForm(link));
            auth.consumeExpectedCallback();
            co_return;
        }
        if (attempt < 3) {
            co_await pause(m_options.retryDelayMs);
            if (!self)
                co_return;
        }
    }
    // Reached only after all three attempts fail.
    toasts.dismiss(processing);
    toasts.error(i18n.t(QStringLiteral("errors.auth.loginFailed")));
}

QCoro::Task<bool> DeepLinkHandler::confirmStrangerLink(QString email)
{
    I18n &i18n = m_context.i18n();
    // Parented to the window so that it centres over it; a `QPointer`, because anything that
    // deletes the window also deletes the dialog.
    QPointer<QDialog> dialog = new QDialog(m_window);
    dialog->setObjectName(QStringLiteral("signInLinkConfirm"));
    dialog->setWindowTitle(i18n.t(QStringLiteral("auth.unexpectedLinkTitle")));
    auto *layout = new QVBoxLayout(dialog);
    auto *title = new QLabel(i18n.t(QStringLiteral("auth.unexpectedLinkTitle")), dialog);
    title->setProperty("role", QStringLiteral("title"));
    auto *body = new QLabel(
        i18n.t(QStringLiteral("auth.unexpectedLinkBody"),
               {{QStringLiteral("email"),
                 email.isEmpty() ? i18n.t(QStringLiteral("auth.unknownAccount")) : email}}),
        dialog);
    body->setObjectName(QStringLiteral("signInLinkConfirmText"));
    // Plain text, because the email comes from the link's own token.
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    layout->addWidget(title);
    layout->addWidget(body);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *cancel = new QPushButton(i18n.t(QStringLiteral("common.cancel")), dialog);
    cancel->setObjectName(QStringLiteral("signInLinkCancel"));
    cancel->setProperty("variant", QStringLiteral("outline"));
    auto *accept = new QPushButton(i18n.t(QStringLiteral("auth.signIn")), dialog);
    accept->setObjectName(QStringLiteral("signInLinkAccept"));
    accept->setProperty("variant", QStringLiteral("primary"));
    // Declining is the safe answer, so it is what Enter does.
    cancel->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(accept);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(accept, &QPushButton::clicked, dialog, &QDialog::accept);
    dialog->open();
    cancel->setFocus();

    // A timeout yields no value, which counts as a decline, as does rejecting the dialog.
    const auto result = co_await qCoro(dialog.data(), &QDialog::finished, 30min);
    // Deleted only now: QCoro resumes through the dialog, so one that deleted itself on
    // closing would never hand back the answer.
    if (dialog)
        dialog->deleteLater();
    co_return result.has_value() && *result == QDialog::Accepted;
}
