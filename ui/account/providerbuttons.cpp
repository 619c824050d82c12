/*
 * Builds two outlined provider buttons, each with a drawn icon and its own spinner, above a
 * labelled divider. A press is ignored while either button is busy or the auth store is loading.
 * Otherwise the button is marked busy: its spinner starts, its text changes to the signing-in
 * label and busyChanged is emitted. signIn then runs without being awaited. signIn clears the flag
 * only after a failure, following an error toast, so a successful hand-off to the browser leaves
 * the button spinning. retranslate and the theme handler read the flags, so a pending button keeps
 * its busy text.
 */
#include "providerbuttons.h"

#include "asynctask.h"
#include "autherrors.h"
#include "authstore.h"
#include "buttonspinner.h"
#include "i18n.h"
#include "taskabandoned.h"
#include "theme.h"
#include "toastservice.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr int MarkSize = 18;

// The brand marks, drawn rather than shipped as files: a four-colour "G" ring and an apple.
QIcon googleMark()
{
    // Drawn at twice MarkSize with a device ratio of 2, so the 18-unit mark has 36 pixels each
    // way.
    QPixmap pixmap(QSize(MarkSize, MarkSize) * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The ring is inset by 2.5 so the 3.2-wide pen stays inside the square: it reaches from 0.9 to
    // 17.1.
    const QRectF ring(2.5, 2.5, MarkSize - 5, MarkSize - 5);
    const struct
    {
        int start;
        int span;
        QColor color;
    } arcs[] = {{45, 90, QColor(0xea, 0x43, 0x35)},
                {135, 90, QColor(0xfb, 0xbc, 0x05)},
                {225, 90, QColor(0x34, 0xa8, 0x53)},
                {315, 60, QColor(0x42, 0x85, 0xf4)}};
    // Qt measures arcs in sixteenths of a degree, counter-clockwise from three o'clock. The four
    // spans cover 90 + 90 + 90 + 60 = 330 degrees, which leaves a gap from 15 to 45 degrees.
    for (const auto &arc : arcs) {
        p.setPen(QPen(arc.color, 3.2, Qt::SolidLine, Qt::FlatCap));
        p.drawArc(ring, arc.start * 16, arc.span * 16);
    }
    p.setPen(QPen(QColor(0x42, 0x85, 0xf4), 3.2, Qt::SolidLine, Qt::FlatCap));
    // The bar runs from the centre (9, 9) to the ring's right edge at x = 15.5, in the last arc's
    // colour.
    p.drawLine(QPointF(MarkSize / 2.0, MarkSize / 2.0), QPointF(MarkSize - 2.5, MarkSize / 2.0));
    p.end();
    return QIcon(pixmap);
}

QIcon appleMark(const QColor &color)
{
    QPixmap pixmap(QSize(MarkSize, MarkSize) * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    QPainterPath body;
    // Three overlapping ellipses form the body. simplified merges them into one outline before the
    // bite circle is cut from the right side.
    body.addEllipse(QRectF(3, 5.5, 6.5, 11));
    body.addEllipse(QRectF(8.5, 5.5, 6.5, 11));
    body.addEllipse(QRectF(4, 4.5, 10, 9));
    QPainterPath bite;
    bite.addEllipse(QRectF(12.5, 7.5, 5, 5));
    p.drawPath(body.simplified().subtracted(bite));
    QPainterPath leaf;
    // The leaf is two cubic curves from (9, 4.5) up to (12.5, 1) and back, bulging to opposite
    // sides, so the shape closes.
    leaf.moveTo(9, 4.5);
    leaf.cubicTo(9, 2.5, 10.5, 1, 12.5, 1);
    leaf.cubicTo(12.5, 3, 11, 4.5, 9, 4.5);
    p.drawPath(leaf);
    p.end();
    return QIcon(pixmap);
}

} // namespace

ProviderButtons::ProviderButtons(const AuthViewsContext &context, QWidget *parent)
    : QWidget(parent), m_context(context)
{
    setObjectName(QStringLiteral("providerButtons"));
    // Never squeezed below what the buttons need when the column runs short.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    m_google = makeButton(QStringLiteral("googleSignIn"), QStringLiteral("google"));
    m_apple = makeButton(QStringLiteral("appleSignIn"), QStringLiteral("apple"));
    // Each spinner is parented to its own button; setBusy starts and stops only the spinner that
    // matches the provider.
    m_googleSpinner = new ButtonSpinner(m_google);
    m_appleSpinner = new ButtonSpinner(m_apple);
    layout->addWidget(m_google);
    layout->addWidget(m_apple);

    auto *divider = new QHBoxLayout;
    divider->setSpacing(10);
    auto line = [this] {
        auto *rule = new QFrame(this);
        rule->setProperty("role", QStringLiteral("separator"));
        return rule;
    };
    m_divider = new QLabel(this);
    m_divider->setObjectName(QStringLiteral("providerDivider"));
    m_divider->setTextFormat(Qt::PlainText);
    m_divider->setProperty("role", QStringLiteral("hint"));
    divider->addWidget(line(), 1);
    divider->addWidget(m_divider);
    divider->addWidget(line(), 1);
    layout->addSpacing(4);
    layout->addLayout(divider);

    connect(m_google, &QPushButton::clicked, this, [this] { press(Provider::Google); });
    connect(m_apple, &QPushButton::clicked, this, [this] { press(Provider::Apple); });
    connect(&m_context.i18n, &I18n::localeChanged, this, &ProviderButtons::retranslate);
    // A busy apple button keeps the icon it has; an idle one is repainted in the new text colour.
    // The google mark has fixed colours and is never redrawn. Both spinners follow the text colour
    // either way.
    connect(&m_context.theme, &Theme::themeChanged, this, [this] {
        if (!m_appleBusy)
            m_apple->setIcon(appleMark(m_context.theme.palette().text));
        m_googleSpinner->setColor(m_context.theme.palette().text);
        m_appleSpinner->setColor(m_context.theme.palette().text);
    });
    // The initial spinner colour is set here, because the theme handler only runs on a later
    // change.
    m_googleSpinner->setColor(m_context.theme.palette().text);
    m_appleSpinner->setColor(m_context.theme.palette().text);
    retranslate();
}

QPushButton *ProviderButtons::makeButton(const QString &name, const QString &mark)
{
    auto *button = new QPushButton(this);
    button->setObjectName(name);
    button->setProperty("variant", QStringLiteral("outline"));
    button->setCursor(Qt::PointingHandCursor);
    button->setIconSize(QSize(MarkSize, MarkSize));
    // Any mark name other than google gets the apple drawing in the current text colour.
    button->setIcon(mark == u"google" ? googleMark() : appleMark(m_context.theme.palette().text));
    return button;
}

bool ProviderButtons::isBusy(Provider provider) const
{
    return provider == Provider::Google ? m_googleBusy : m_appleBusy;
}

void ProviderButtons::retranslate()
{
    // A busy button shows the signing-in text in place of its name, and its accessible name
    // changes with it, so screen readers announce the same state.
    const QString busy = m_context.i18n.t(QStringLiteral("auth.signingIn"));
    const QString google = m_googleBusy ? busy : m_context.i18n.t(QStringLiteral("auth.google"));
    const QString apple = m_appleBusy ? busy : m_context.i18n.t(QStringLiteral("auth.apple"));
    m_google->setText(google);
    m_google->setAccessibleName(google);
    m_apple->setText(apple);
    m_apple->setAccessibleName(apple);
    m_divider->setText(m_context.i18n.t(QStringLiteral("auth.orContinue")));
}

void ProviderButtons::setBusy(Provider provider, bool busy)
{
    (provider == Provider::Google ? m_googleBusy : m_appleBusy) = busy;
    (provider == Provider::Google ? m_googleSpinner : m_appleSpinner)->setSpinning(busy);
    // Retranslated before the signal is emitted, so listeners already see the matching texts.
    retranslate();
    Q_EMIT busyChanged();
}

void ProviderButtons::press(Provider provider)
{
    // A second press, or a press while the store is already loading, does nothing at all, not even
    // a toast.
    if (isAnyBusy() || m_context.auth.isLoading())
        return;
    setBusy(provider, true);
    // Started without being awaited; errors other than those handled inside go to runDetached with
    // the log.
    runDetached(signIn(provider), m_context.log, QStringLiteral("provider sign-in"));
}

QCoro::Task<void> ProviderButtons::signIn(Provider provider)
{
    // Checked after the await: the widget may have been deleted by then.
    QPointer<ProviderButtons> self(this);
    // The page may be gone when the store answers; what is needed then is copied here.
    const AuthViewsContext context = m_context;
    std::exception_ptr failure;
    try {
        // This build is the direct one: Apple goes through the browser like Google.
        if (provider == Provider::Google)
            co_await context.auth.signInWithGoogle();
        else
            co_await context.auth.signInWithApple();
    } catch (const TaskAbandoned &) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // A successful call leaves the busy flag set and the spinner running.
    if (!failure)
        co_return;
    // The error becomes a translation key through AuthErrors and is shown through the copied
    // context. The flag is cleared only if the widget still exists, which re-enables the page
    // through busyChanged.
    context.toasts.error(context.i18n.t(AuthErrors::keyFor(failure)));
    if (self)
        self->setBusy(provider, false);
}
