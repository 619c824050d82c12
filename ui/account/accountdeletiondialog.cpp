/*
 * Asks the user to confirm account deletion by retyping the account email, and the password as
 * well for email accounts, then runs the deletion and signs out. Given a host, it is an embedded
 * panel over a Backdrop that dims the host and blocks it; it follows the host's size through an
 * event filter and keeps Tab inside itself. Without a host, it is an ordinary modal window.
 * canConfirm() decides whether the confirm button is enabled, and refreshButtons() reapplies that
 * on each edit. setRunning() freezes the fields, spins the button icon and blocks cancel while
 * confirm() awaits the store, and finish() hides everything, returns focus and schedules the
 * dialog's deletion.
 */
#include "accountdeletiondialog.h"

#include "accessiblerole.h"
#include "asynctask.h"
#include "authstore.h"
#include "focustrap.h"
#include "i18n.h"
#include "iconset.h"
#include "router.h"
#include "theme.h"
#include "toastservice.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTransform>
#include <QVBoxLayout>

namespace {

// The widest the panel grows; place() narrows it on small hosts.
constexpr int PanelWidth = 440;

// Dims the window behind the panel and takes the presses meant for what lies under it.
class Backdrop : public QWidget
{
public:
    Backdrop(Theme &theme, QWidget *parent) : QWidget(parent), m_theme(theme)
    {
        setObjectName(QStringLiteral("deleteAccountBackdrop"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // Fills its whole area with the theme's overlay colour on each paint, so a theme change
        // shows at the next repaint.
        QPainter(this).fillRect(rect(), m_theme.palette().overlay);
    }
    // Accepting the press stops it from reaching the host's widgets beneath.
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }

private:
    Theme &m_theme;
};

QString normalisedEmail(const QString &email)
{
    return email.trimmed().toLower();
}

} // namespace

AccountDeletionDialog::AccountDeletionDialog(const AccountViewsContext &context, QWidget *host)
    : QDialog(host), m_context(context)
{
    setObjectName(QStringLiteral("deleteAccountDialog"));
    // Modal only as a separate window; when embedded, the backdrop does the blocking instead.
    setModal(!host);
    AccessibleRole::setModal(this);
    if (host) {
        // Inside the window, like the settings dialog it opens from.
        setWindowFlags(Qt::Widget);
        // The backdrop is a child of the host, not of the dialog, so the destructor removes it
        // explicitly; it stays hidden until present().
        m_backdrop = new Backdrop(context.theme, host);
        m_backdrop->hide();
        // Host resizes reach eventFilter(), which keeps the backdrop and the panel fitted.
        host->installEventFilter(this);
    }

    // The account email is read once, at construction; with no user it stays empty and
    // canConfirm() never passes.
    if (const auto &user = m_context.auth.user())
        m_accountEmail = user->email();
    // Fixed here as well: this decides whether the password field shows and which prompt is used.
    m_emailAccount = m_context.auth.isEmailAccount();

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The dialog itself stays transparent; the panel draws the rounded surface.
    auto *panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("deleteAccountPanel"));
    panel->setProperty("role", QStringLiteral("dialogPanel"));
    outer->addWidget(panel);
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(12);
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("deleteAccountTitle"));
    m_title->setProperty("role", QStringLiteral("heading"));
    m_title->setWordWrap(true);
    layout->addWidget(m_title);
    m_body = new QLabel(this);
    m_body->setObjectName(QStringLiteral("deleteAccountBody"));
    m_body->setProperty("role", QStringLiteral("muted"));
    m_body->setWordWrap(true);
    m_body->setTextFormat(Qt::PlainText);
    layout->addWidget(m_body);
    m_prompt = new QLabel(this);
    m_prompt->setObjectName(QStringLiteral("deleteAccountPrompt"));
    m_prompt->setWordWrap(true);
    m_prompt->setTextFormat(Qt::PlainText);
    layout->addWidget(m_prompt);

    m_email = new QLineEdit(this);
    m_email->setObjectName(QStringLiteral("deleteAccountEmail"));
    // The placeholder shows the email that has to be typed.
    m_email->setPlaceholderText(m_accountEmail);
    // Typed exactly as the account has it: no capitals, corrections or suggestions.
    m_email->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText |
                                 Qt::ImhPreferLowercase | Qt::ImhEmailCharactersOnly);
    layout->addWidget(m_email);
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("deleteAccountPassword"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData |
                                    Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    m_password->setVisible(m_emailAccount);
    layout->addWidget(m_password);

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 8, 0, 0);
    buttons->setSpacing(8);
    buttons->addStretch(1);
    m_cancel = new QPushButton(this);
    m_cancel->setObjectName(QStringLiteral("deleteAccountCancel"));
    m_cancel->setProperty("variant", QStringLiteral("outline"));
    m_cancel->setAutoDefault(false);
    buttons->addWidget(m_cancel);
    m_confirm = new QPushButton(this);
    m_confirm->setObjectName(QStringLiteral("deleteAccountConfirm"));
    m_confirm->setProperty("variant", QStringLiteral("destructive"));
    m_confirm->setIconSize(QSize(16, 16));
    m_confirm->setAutoDefault(false);
    buttons->addWidget(m_confirm);
    layout->addLayout(buttons);

    connect(m_email, &QLineEdit::textChanged, this, &AccountDeletionDialog::refreshButtons);
    connect(m_password, &QLineEdit::textChanged, this, &AccountDeletionDialog::refreshButtons);
    connect(m_cancel, &QPushButton::clicked, this, &AccountDeletionDialog::reject);
    // The guard repeats the enabled check, so a click while running or before the fields match
    // starts no second deletion; confirm() runs without being awaited here, with its failures
    // logged under the given label.
    connect(m_confirm, &QPushButton::clicked, this, [this] {
        if (!m_running && m_confirm->isEnabled())
            runDetached(confirm(), m_context.log, QStringLiteral("[Account] delete account"));
    });
    connect(&m_context.i18n, &I18n::localeChanged, this, &AccountDeletionDialog::retranslate);
    connect(&m_context.theme, &Theme::themeChanged, this, &AccountDeletionDialog::restyle);
    // Fills in the style, texts and button state before the first showing; retranslate() also
    // places the panel.
    restyle();
    retranslate();
    refreshButtons();
}

AccountDeletionDialog::~AccountDeletionDialog()
{
    // The backdrop belongs to the host, so the dialog deletes it itself when it goes.
    delete m_backdrop.data();
}

bool AccountDeletionDialog::canConfirm(const QString &typedEmail, const QString &accountEmail,
                                       const QString &password, bool emailAccount)
{
    const QString expected = normalisedEmail(accountEmail);
    // An empty account email never confirms, even when the typed text is empty too.
    if (expected.isEmpty() || normalisedEmail(typedEmail) != expected)
        return false;
    // Accounts without a password need only the email. For email accounts any non-empty password
    // passes here, and a wrong one surfaces as WrongPasswordError in confirm().
    return !emailAccount || !password.isEmpty();
}

void AccountDeletionDialog::present()
{
    if (m_backdrop) {
        // Sized to the host on each showing and raised before the dialog, so the dialog's own
        // raise() below puts the dialog on top of it.
        m_backdrop->setGeometry(m_backdrop->parentWidget()->rect());
        m_backdrop->show();
        m_backdrop->raise();
        place();
    }
    // Taken before show() moves the focus, so finish() can hand it back.
    m_returnFocus = QApplication::focusWidget();
    show();
    raise();
    activateWindow();
    m_email->setFocus(Qt::OtherFocusReason);
}

void AccountDeletionDialog::place()
{
    QWidget *host = parentWidget();
    if (!host || isWindow())
        return;
    // Host 1000 wide: max(280, 968) = 968, and min(440, 968) = 440. Host 300 wide: max(280, 268) =
    // 280, so the panel is 280 wide.
    const int width = std::min(PanelWidth, std::max(280, host->width() - 32));
    setFixedWidth(width);
    // Word-wrapped labels make the height depend on the width; when no answer for that width is
    // given, the size hint is used.
    const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
    resize(width, height);
    // Centred, with the top clamped to 0, so a panel taller than the host starts at the host's top
    // edge.
    move((host->width() - width) / 2, std::max(0, (host->height() - height) / 2));
}

void AccountDeletionDialog::reject()
{
    // A deletion under way cannot be called back; the dialog waits for its outcome.
    if (m_running)
        return;
    finish();
}

void AccountDeletionDialog::finish()
{
    hide();
    if (m_backdrop)
        m_backdrop->hide();
    // Back to the control that opened it ("Delete Account" in the still-open settings).
    if (m_returnFocus && m_returnFocus->isVisible())
        m_returnFocus->setFocus(Qt::OtherFocusReason);
    // Each showing ends with the dialog destroying itself once control returns to the event loop.
    deleteLater();
}

void AccountDeletionDialog::retranslate()
{
    I18n &i18n = m_context.i18n;
    const QString title = i18n.t(QStringLiteral("settings.deleteAccountConfirmTitle"));
    setWindowTitle(title);
    setAccessibleName(title);
    m_title->setText(title);
    m_body->setText(i18n.t(QStringLiteral("settings.deleteAccountConfirmBody")));
    // The prompt asks for credentials or for the email alone, to match the fields on show.
    m_prompt->setText(i18n.t(m_emailAccount
                                 ? QStringLiteral("settings.deleteAccountConfirmCredentialsPrompt")
                                 : QStringLiteral("settings.deleteAccountConfirmEmailPrompt")));
    m_email->setAccessibleName(i18n.t(QStringLiteral("auth.email")));
    m_password->setPlaceholderText(i18n.t(QStringLiteral("auth.password")));
    m_password->setAccessibleName(i18n.t(QStringLiteral("auth.password")));
    m_cancel->setText(i18n.t(QStringLiteral("common.cancel")));
    // The button text follows m_running, which is why setRunning() calls this function again.
    m_confirm->setText(i18n.t(m_running ? QStringLiteral("settings.deletingAccount")
                                        : QStringLiteral("settings.deleteAccountConfirmAction")));
    // New texts change the wrapped height, so the panel is placed again.
    place();
}

void AccountDeletionDialog::restyle()
{
    // The application's sheet gives the destructive look the last word over :disabled, so
    // a button that cannot be pressed yet would look ready; faded, it does not.
    const QColor danger = m_context.theme.palette().danger;
    // With a danger colour of (200, 40, 40), the disabled button gets rgba(200, 40, 40, 115)
    // behind white text.
    m_confirm->setStyleSheet(QStringLiteral("QPushButton:disabled { background: rgba(%1, %2, %3, "
                                            "115); color: rgba(255, 255, 255, 200); }")
                                 .arg(danger.red())
                                 .arg(danger.green())
                                 .arg(danger.blue()));
}

void AccountDeletionDialog::refreshButtons()
{
    // Cancel is off while the deletion runs, matching reject(), which ignores closing then.
    m_cancel->setEnabled(!m_running);
    m_confirm->setEnabled(!m_running && canConfirm(m_email->text(), m_accountEmail,
                                                   m_password->text(), m_emailAccount));
}

void AccountDeletionDialog::setRunning(bool running)
{
    // Repeated calls with the same state return early, so runningChanged is emitted only on a real
    // change.
    if (running == m_running)
        return;
    m_running = running;
    if (running) {
        // A 50 ms timer drives the spinner; timerEvent() turns it 30° per tick, a full turn every
        // 12 ticks, or 600 ms.
        m_spinTimer.start(50, this);
    } else {
        m_spinTimer.stop();
        // Clearing the icon removes the last spinner frame.
        m_confirm->setIcon({});
    }
    // The fields are frozen while the request runs, so the text shown stays what was sent.
    m_email->setReadOnly(running);
    m_password->setReadOnly(running);
    retranslate();
    refreshButtons();
    Q_EMIT runningChanged(running);
}

void AccountDeletionDialog::timerEvent(QTimerEvent *event)
{
    // Other timers are passed on to the base class.
    if (event->timerId() != m_spinTimer.timerId())
        return QDialog::timerEvent(event);
    m_spinAngle = (m_spinAngle + 30) % 360;
    // The frame is drawn at the screen's pixel ratio so the 16×16 icon stays sharp, and it is
    // rotated about (8, 8), its centre in logical pixels.
    const qreal ratio = devicePixelRatioF();
    const QPixmap frame =
        IconSet::icon(QStringLiteral("loader-circle"), Qt::white).pixmap(QSize(16, 16), ratio);
    QPixmap turned(frame.size());
    turned.setDevicePixelRatio(ratio);
    turned.fill(Qt::transparent);
    QPainter painter(&turned);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.translate(8, 8);
    painter.rotate(m_spinAngle);
    painter.translate(-8, -8);
    painter.drawPixmap(0, 0, frame);
    painter.end();
    m_confirm->setIcon(QIcon(turned));
}

QCoro::Task<> AccountDeletionDialog::confirm()
{
    // The store, the router and the toasts outlive the dialog, which may be gone (or the
    // whole settings panel with it) by the time the deletion answers.
    AuthStore &auth = m_context.auth;
    Router &router = m_context.router;
    ToastService &toasts = m_context.toasts;
    // All texts and the password are read before the first suspension, while the dialog is
    // certainly still alive.
    const QString failedTitle = m_context.i18n.t(QStringLiteral("settings.accountDeletionFailed"));
    const QString deleted = m_context.i18n.t(QStringLiteral("settings.accountDeletionSuccess"));
    const QString wrongPassword =
        m_context.i18n.t(QStringLiteral("settings.deleteAccountPasswordInvalid"));
    const QString engineDown = m_context.i18n.t(QStringLiteral("settings.deleteAccountEngineDown"));
    const QString password = m_emailAccount ? m_password->text() : QString();
    // self becomes null if the dialog is destroyed while the deletion is awaited; it guards each
    // later use of the dialog.
    QPointer<AccountDeletionDialog> self(this);

    setRunning(true);
    try {
        co_await auth.deleteAccount(password);
    } catch (const WrongPasswordError &) {
        qCritical().noquote() << "Failed to delete account: wrong password";
        toasts.error(failedTitle, wrongPassword);
        if (self)
            self->setRunning(false);
        co_return;
    } catch (const EngineUnreachableError &) {
        qCritical().noquote() << "Failed to delete account: the engine does not answer";
        toasts.error(failedTitle, engineDown);
        if (self)
            self->setRunning(false);
        co_return;
    } catch (const std::exception &error) {
        qCritical().noquote() << "Failed to delete account:" << error.what();
        toasts.error(failedTitle, QString::fromUtf8(error.what()));
        if (self)
            self->setRunning(false);
        co_return;
    }
    // On success the dialog closes before the sign-out, and a failed sign-out is only logged, so
    // the user still reaches the login page.
    toasts.success(deleted);
    if (self) {
        self->setRunning(false);
        self->finish();
    }
    try {
        co_await auth.signOut(true);
    } catch (const std::exception &error) {
        qWarning().noquote() << "[Account] Sign-out after the deletion failed:" << error.what();
    }
    router.replace(QStringLiteral("/auth/login"));
}

bool AccountDeletionDialog::focusNextPrevChild(bool next)
{
    // As a separate window, the usual focus chain applies.
    if (isWindow())
        return QDialog::focusNextPrevChild(next);
    // Tab and Backtab stay inside the panel while the window behind it is dimmed.
    return moveFocusWithin(this, next) || QDialog::focusNextPrevChild(next);
}

bool AccountDeletionDialog::eventFilter(QObject *watched, QEvent *event)
{
    // Acts only on host resizes while the dialog is shown; the event still goes on to the base
    // filter.
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) {
        if (m_backdrop)
            m_backdrop->setGeometry(parentWidget()->rect());
        place();
    }
    return QDialog::eventFilter(watched, event);
}
