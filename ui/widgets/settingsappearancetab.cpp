/*
 * Offers three looks (light, dark and system) as checkable preview buttons, and keeps their check
 * marks and texts in step with the theme and the locale. Each preview is a small picture of the
 * app window painted from a palette; the system one shows the light and dark palettes split on the
 * diagonal. A click asks the theme for that look, and refresh then checks only the button whose
 * key equals the theme's current value. retranslate rewrites the labels and accessible names
 * whenever the locale changes.
 */
#include "settingsappearancetab.h"

#include "accessiblerole.h"
#include "i18n.h"
#include "theme.h"

#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr QSize PreviewSize(150, 96);

// All positions are fixed offsets from the top left and fractions of the width, laid out for the
// 150×96 preview: a title line at y 14, a sidebar 42 wide from y 15, and content from x 52.
void paintMiniWindow(QPainter &painter, const QRectF &area, const Palette &p)
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(p.window);
    painter.drawRect(area);
    // Title bar, sidebar and a few lines of content.
    painter.setBrush(p.border);
    painter.drawRect(QRectF(area.left(), area.top() + 14, area.width(), 1));
    painter.setBrush(p.muted);
    painter.drawRect(QRectF(area.left(), area.top() + 15, area.width() * 0.28, area.height() - 15));
    painter.setBrush(p.accent);
    painter.drawRoundedRect(QRectF(area.left() + 6, area.top() + 22, area.width() * 0.28 - 12, 6),
                            3, 3);
    painter.setBrush(p.mutedText);
    for (int i = 0; i < 2; ++i)
        painter.drawRoundedRect(
            QRectF(area.left() + 6, area.top() + 34 + i * 11, area.width() * 0.2, 5), 2.5, 2.5);
    // In the 150-wide area the content card starts at x 52 and is 150 − 52 − 10 = 88 wide; its
    // height of 96 − 32 = 64 ends it 10 above the bottom.
    const qreal x = area.left() + area.width() * 0.28 + 10;
    const qreal w = area.right() - x - 10;
    painter.setBrush(p.surface);
    painter.setPen(QPen(p.border, 1));
    painter.drawRoundedRect(QRectF(x, area.top() + 22, w, area.height() - 32), 4, 4);
    painter.setPen(Qt::NoPen);
    painter.setBrush(p.text);
    painter.drawRoundedRect(QRectF(x + 6, area.top() + 30, w * 0.55, 5), 2.5, 2.5);
    painter.setBrush(p.mutedText);
    painter.drawRoundedRect(QRectF(x + 6, area.top() + 41, w * 0.8, 4), 2, 2);
    painter.drawRoundedRect(QRectF(x + 6, area.top() + 50, w * 0.7, 4), 2, 2);
    painter.setBrush(p.accent);
    // The accent button sits in the card's lower right, at x 52 + 88 − 34 = 106 and y 96 − 24 =
    // 72.
    painter.drawRoundedRect(QRectF(x + w - 34, area.bottom() - 24, 28, 9), 3, 3);
}

QPixmap preview(const QString &look, qreal dpr)
{
    // The image is sized in device pixels but painted in logical ones: at ratio 2 it is 300×192
    // pixels, while all drawing uses the 150×96 area.
    QImage image(PreviewSize * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area(0, 0, PreviewSize.width(), PreviewSize.height());
    if (look == u"system") {
        // Half of each look, split on the diagonal.
        paintMiniWindow(painter, area, Palette::light());
        // The triangle through the top right, bottom right and bottom left is the lower-right
        // half, where the dark palette is painted over the light one.
        QPainterPath half;
        half.moveTo(area.topRight());
        half.lineTo(area.bottomRight());
        half.lineTo(area.bottomLeft());
        half.closeSubpath();
        painter.setClipPath(half);
        paintMiniWindow(painter, area, Palette::dark());
        painter.setClipping(false);
    } else {
        paintMiniWindow(painter, area, look == u"dark" ? Palette::dark() : Palette::light());
    }
    // The corners are cut last, from the finished picture, so every look gets the same
    // smooth rounding whatever was clipped inside.
    QPainterPath corners;
    corners.addRect(area);
    corners.addRoundedRect(area, 8, 8); // odd-even fill: only what lies outside the rounding
    // Clear mode makes every pixel under the path fully transparent instead of painting over it.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawPath(corners);
    painter.end();
    return QPixmap::fromImage(image);
}

} // namespace

SettingsAppearanceTab::SettingsAppearanceTab(Theme &theme, I18n &i18n, QWidget *parent)
    : QWidget(parent), m_theme(theme), m_i18n(i18n)
{
    setObjectName(QStringLiteral("appearanceTab"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 24);
    layout->setSpacing(16);

    m_description = new QLabel(this);
    m_description->setProperty("role", QStringLiteral("muted"));
    m_description->setWordWrap(true);
    layout->addWidget(m_description);

    m_themeLabel = new QLabel(this);
    m_themeLabel->setProperty("role", QStringLiteral("title"));
    layout->addWidget(m_themeLabel);

    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    for (const QString &look :
         {QStringLiteral("light"), QStringLiteral("dark"), QStringLiteral("system")}) {
        auto *button = new QToolButton(this);
        button->setObjectName(QStringLiteral("themeOption:") + look);
        button->setProperty("variant", QStringLiteral("preview"));
        button->setCheckable(true);
        AccessibleRole::set(button, QAccessible::RadioButton);
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setIconSize(PreviewSize);
        // The preview is rendered once, at the ratio the tab has when it is built.
        button->setIcon(QIcon(preview(look, devicePixelRatioF())));
        button->setFocusPolicy(Qt::StrongFocus);
        // Each button's lambda gets its own copy of the look string, which it passes to the theme
        // unchanged.
        connect(button, &QToolButton::clicked, this, [this, look] {
            m_theme.setTheme(look);
            // The check marks follow the theme, not the click.
            refresh();
        });
        row->addWidget(button);
        m_options.insert(look, button);
    }
    row->addStretch(1);
    layout->addLayout(row);
    layout->addStretch(1);

    connect(&m_theme, &Theme::themeChanged, this, &SettingsAppearanceTab::refresh);
    connect(&m_i18n, &I18n::localeChanged, this, &SettingsAppearanceTab::retranslate);
    retranslate();
    refresh();
}

void SettingsAppearanceTab::retranslate()
{
    m_description->setText(m_i18n.t(QStringLiteral("settings.appearanceDesc")));
    m_themeLabel->setText(m_i18n.t(QStringLiteral("settings.theme")));
    const QHash<QString, QString> keys{
        {QStringLiteral("light"), QStringLiteral("settings.lightMode")},
        {QStringLiteral("dark"), QStringLiteral("settings.darkMode")},
        {QStringLiteral("system"), QStringLiteral("settings.systemMode")}};
    for (auto it = m_options.constBegin(); it != m_options.constEnd(); ++it) {
        // Each option's look picks its translation key from the table above.
        const QString label = m_i18n.t(keys.value(it.key()));
        it.value()->setText(label);
        // The accessible name is the translated theme title, then ": ", then the option's label.
        it.value()->setAccessibleName(m_i18n.t(QStringLiteral("settings.theme")) +
                                      QStringLiteral(": ") + label);
    }
}

void SettingsAppearanceTab::refresh()
{
    for (auto it = m_options.constBegin(); it != m_options.constEnd(); ++it)
        it.value()->setChecked(it.key() == m_theme.theme());
}
