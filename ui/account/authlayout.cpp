/*
 * Builds the frame around the sign-in pages. On the left is a hero column, shown only when the
 * width is at least TwoColumnWidth. On the right are Cancel, a scrolled slot holding the current
 * page, and the terms line. setPage swaps the page in the slot and retires the one before it. The
 * texts and the logo are set once during construction and again whenever the locale or theme
 * changes. The terms and privacy entries are buttons that open the configured site, or plain
 * labels when no site is configured.
 */
#include "authlayout.h"

#include "authpage.h"

#include "buildsettings.h"
#include "dragstrip.h"
#include "focustrap.h"
#include "i18n.h"
#include "retirewidget.h"
#include "router.h"
#include "shellservices.h"
#include "theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// The application's mark: audio bars on a rounded accent square, as on its desktop icon.
QPixmap logo(const QColor &accent, qreal ratio)
{
    // The mark is drawn in a 128-unit square scaled to LogoSize, so with 56 pixels one unit is
    // 0.4375 pixels. The pixmap holds size times ratio device pixels, which keeps it sharp on
    // high-density screens.
    const int size = AuthLayout::LogoSize;
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 128.0, size / 128.0);
    p.setPen(Qt::NoPen);
    p.setBrush(accent);
    p.drawRoundedRect(QRectF(4, 4, 120, 120), 28, 28);
    p.setPen(QPen(Qt::white, 9, Qt::SolidLine, Qt::RoundCap));
    // Every bar is centred on y 64, the same height as the dot drawn after them at x 100.
    const QLineF bars[] = {{34, 54, 34, 74}, {52, 40, 52, 88}, {70, 30, 70, 98}, {88, 46, 88, 82}};
    for (const QLineF &bar : bars)
        p.drawLine(bar);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(100, 64), 5, 5);
    return pixmap;
}

QLabel *plainLabel(QWidget *parent, const QString &name, const QString &role = {})
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    // With plain text, texts from the dictionary or the service are shown literally, never read as
    // rich text.
    label->setTextFormat(Qt::PlainText);
    if (!role.isEmpty())
        label->setProperty("role", role);
    return label;
}

} // namespace

AuthLayout::AuthLayout(const AuthViewsContext &context, QWidget *parent)
    : QWidget(parent), m_context(context)
{
    setObjectName(QStringLiteral("authLayout"));
    setAttribute(Qt::WA_StyledBackground);
    auto *columns = new QHBoxLayout(this);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);

    // The hero column on the sidebar's neutral background.
    m_hero = new QFrame(this);
    m_hero->setObjectName(QStringLiteral("authHero"));
    m_hero->setProperty("role", QStringLiteral("sidebar"));
    auto *hero = new QVBoxLayout(m_hero);
    hero->setContentsMargins(48, 48, 48, 48);
    hero->setSpacing(16);
    auto *brand = new QHBoxLayout;
    brand->setSpacing(14);
    m_logo = plainLabel(m_hero, QStringLiteral("authLogo"));
    m_logo->setFixedSize(LogoSize, LogoSize);
    m_name = plainLabel(m_hero, QStringLiteral("authProductName"), QStringLiteral("heading"));
    m_name->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: 700;"));
    brand->addWidget(m_logo);
    brand->addWidget(m_name, 1);
    m_quote = plainLabel(m_hero, QStringLiteral("authHeroQuote"), QStringLiteral("muted"));
    m_quote->setWordWrap(true);
    m_quote->setStyleSheet(QStringLiteral("font-size: 18px;"));
    hero->addStretch(1);
    hero->addLayout(brand);
    hero->addWidget(m_quote);
    hero->addStretch(1);
    columns->addWidget(m_hero, 1);

    auto *right = new QWidget(this);
    right->setObjectName(QStringLiteral("authMain"));
    auto *main = new QVBoxLayout(right);
    // The top margin adds half of DragStrip::Height, giving the Cancel row room below the
    // DragStrip that is created at the end of the constructor.
    main->setContentsMargins(16, 16 + DragStrip::Height / 2, 16, 16);
    main->setSpacing(0);
    auto *top = new QHBoxLayout;
    top->addStretch(1);
    m_cancel = new QPushButton(right);
    m_cancel->setObjectName(QStringLiteral("authCancel"));
    m_cancel->setProperty("variant", QStringLiteral("ghost"));
    m_cancel->setCursor(Qt::PointingHandCursor);
    connect(m_cancel, &QPushButton::clicked, this,
            [this] { AuthPage::navigateSoon(m_context.router, QStringLiteral("/")); });
    top->addWidget(m_cancel);
    main->addLayout(top);

    // Tall pages scroll on short windows instead of squeezing their fields.
    auto *scroll = new QScrollArea(right);
    scroll->setObjectName(QStringLiteral("authScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus);
    // The slot is created without a parent; setWidget below hands it to the scroll area.
    auto *slot = new QWidget;
    slot->setObjectName(QStringLiteral("authPageSlot"));
    m_pageSlot = new QVBoxLayout(slot);
    m_pageSlot->setContentsMargins(0, 0, 0, 0);
    scroll->setWidget(slot);
    main->addWidget(scroll, 1);

    auto *foot = new QHBoxLayout;
    foot->setSpacing(0);
    m_agree = plainLabel(right, QStringLiteral("authAgree"), QStringLiteral("hint"));
    m_website = BuildSettings::websiteUrl();
    // Every trailing slash is removed, so "site/" followed by "/terms" becomes "site/terms" rather
    // than "site//terms".
    while (m_website.endsWith(QLatin1Char('/')))
        m_website.chop(1);
    const bool linked = !m_website.isEmpty();
    auto link = [&](const QString &name, const QString &path) {
        auto *button = new QPushButton(right);
        button->setObjectName(name);
        button->setProperty("variant", QStringLiteral("ghost"));
        button->setProperty("buttonSize", QStringLiteral("sm"));
        button->setCursor(Qt::PointingHandCursor);
        // path is captured by value because the button's handler outlives this call of the link
        // lambda.
        connect(button, &QPushButton::clicked, this, [this, path] { openSitePage(path); });
        return button;
    };
    foot->addStretch(1);
    foot->addWidget(m_agree);
    foot->addSpacing(4);
    // Without the maker's site configured there is nowhere to send the user: the words stay.
    if (linked) {
        m_terms = link(QStringLiteral("authTerms"), QStringLiteral("/terms"));
        m_privacy = link(QStringLiteral("authPrivacy"), QStringLiteral("/privacy"));
        foot->addWidget(m_terms);
        foot->addWidget(plainLabel(right, QStringLiteral("authAmpersand"), QStringLiteral("hint")));
        foot->addWidget(m_privacy);
    } else {
        m_termsText = plainLabel(right, QStringLiteral("authTerms"), QStringLiteral("hint"));
        m_privacyText = plainLabel(right, QStringLiteral("authPrivacy"), QStringLiteral("hint"));
        foot->addWidget(m_termsText);
        foot->addWidget(plainLabel(right, QStringLiteral("authAmpersand"), QStringLiteral("hint")));
        foot->addWidget(m_privacyText);
    }
    // Each branch creates exactly one "authAmpersand" label, so this finds that label and gives it
    // its text.
    if (auto *amp = right->findChild<QLabel *>(QStringLiteral("authAmpersand")))
        amp->setText(QStringLiteral(" & "));
    foot->addStretch(1);
    main->addLayout(foot);
    columns->addWidget(right, 1);

    // Created last, the strip is stacked above the other children of this widget.
    new DragStrip(m_context.services, this);

    connect(&m_context.i18n, &I18n::localeChanged, this, &AuthLayout::retranslate);
    connect(&m_context.theme, &Theme::themeChanged, this, &AuthLayout::refreshLogo);
    retranslate();
    refreshLogo();
    // This sets the visibility from the width at construction; resizeEvent keeps it up to date
    // afterwards.
    m_hero->setVisible(width() >= TwoColumnWidth);
}

void AuthLayout::setPage(QWidget *page)
{
    // Passing the page already shown does nothing; otherwise retiring it would remove the page
    // about to be shown.
    if (m_page == page)
        return;
    // m_page is a QPointer, so a page already deleted elsewhere arrives here as null.
    retireWidget(m_page);
    m_page = page;
    if (page) {
        m_pageSlot->addWidget(page);
        page->show();
        focusPageIfFocusLost(page);
    }
}

void AuthLayout::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // At exactly 1024 pixels the hero column is still shown.
    m_hero->setVisible(event->size().width() >= TwoColumnWidth);
}

namespace {

// The system the program runs on, as its users call it.
QString platformName()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("Windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("Mac");
#else
    return QStringLiteral("Linux");
#endif
}

} // namespace

void AuthLayout::retranslate()
{
    // Null widgets are skipped. Only one pair of terms widgets exists (buttons when a site is set,
    // labels otherwise), and the other pair stays null.
    auto set = [this](QWidget *widget, const QString &key, const QVariantMap &options = {}) {
        if (!widget)
            return;
        const QString text = m_context.i18n.t(key, options);
        if (auto *label = qobject_cast<QLabel *>(widget))
            label->setText(text);
        if (auto *button = qobject_cast<QPushButton *>(widget))
            button->setText(text);
        widget->setAccessibleName(text);
    };
    set(m_name, QStringLiteral("app.name"));
    set(m_quote, QStringLiteral("auth.heroQuote"), {{QStringLiteral("platform"), platformName()}});
    set(m_cancel, QStringLiteral("common.cancel"));
    set(m_agree, QStringLiteral("auth.agreeToTerms"));
    set(m_terms, QStringLiteral("auth.termsOfService"));
    set(m_privacy, QStringLiteral("auth.privacyPolicy"));
    set(m_termsText, QStringLiteral("auth.termsOfService"));
    set(m_privacyText, QStringLiteral("auth.privacyPolicy"));
    // The logo shows no text, so it only receives an accessible name.
    m_logo->setAccessibleName(m_context.i18n.t(QStringLiteral("app.name")));
}

void AuthLayout::refreshLogo()
{
    // The pixmap is redrawn with the theme's current accent and the widget's current pixel ratio
    // each time the theme changes.
    m_logo->setPixmap(logo(m_context.theme.palette().accent, devicePixelRatioF()));
}

void AuthLayout::openSitePage(const QString &path)
{
    // Only linked buttons call this, and those exist only when the site is set; the check repeats
    // that rule.
    if (!m_website.isEmpty())
        m_context.services.openUrl(m_website + path);
}
