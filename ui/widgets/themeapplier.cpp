#include "themeapplier.h"

#include "focusring.h"
#include "stylesheet.h"
#include "theme.h"

#include <QApplication>
#include <QDirIterator>
#include <QFontDatabase>
#include <QPainter>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleOption>

#include <algorithm>

namespace {

QPalette qtPalette(const Palette &p)
{
    QPalette palette;
    palette.setColor(QPalette::Window, p.window);
    palette.setColor(QPalette::WindowText, p.text);
    palette.setColor(QPalette::Base, p.surface);
    palette.setColor(QPalette::AlternateBase, p.muted);
    palette.setColor(QPalette::Text, p.text);
    palette.setColor(QPalette::PlaceholderText, p.mutedText);
    palette.setColor(QPalette::Button, p.surface);
    palette.setColor(QPalette::ButtonText, p.text);
    palette.setColor(QPalette::BrightText, p.accentText);
    palette.setColor(QPalette::Highlight, p.accent);
    palette.setColor(QPalette::HighlightedText, p.accentText);
    palette.setColor(QPalette::Link, p.accent);
    palette.setColor(QPalette::LinkVisited, p.accent);
    palette.setColor(QPalette::ToolTipBase, p.surface);
    palette.setColor(QPalette::ToolTipText, p.text);
    palette.setColor(QPalette::Light, p.surface.lighter(110));
    palette.setColor(QPalette::Midlight, p.border);
    palette.setColor(QPalette::Mid, p.inputBorder);
    palette.setColor(QPalette::Dark, p.border.darker(130));
    palette.setColor(QPalette::Shadow, QColor(0, 0, 0, 60));
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, p.mutedText);
    return palette;
}

// What the style sheet cannot say: no second focus indicator over a focused control's
// text; the sheet's ring is the only one.
class FrameStyle : public QProxyStyle
{
public:
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget) const override
    {
        if (element == PE_FrameFocusRect)
            return;
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};

// Inter ships with the application for systems that lack it (Windows); where the system
// has it, its copy is used and the bundled files are never parsed.
void registerBundledFonts()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    if (QFontDatabase::hasFamily(QStringLiteral("Inter")))
        return;
    QDirIterator it(QStringLiteral(":/fonts"), {QStringLiteral("*.otf"), QStringLiteral("*.ttf")},
                    QDir::Files);
    while (it.hasNext())
        QFontDatabase::addApplicationFont(it.next());
}

} // namespace

ThemeApplier::ThemeApplier(Theme &theme, QObject *parent) : QObject(parent), m_theme(theme)
{
    connect(&m_theme, &Theme::themeChanged, this, &ThemeApplier::apply);
    if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
        registerBundledFonts();
        // Once per process: an interface reload keeps the style (the application owns it).
        static bool styled = false;
        if (!styled) {
            styled = true;
            QApplication::setStyle(new FrameStyle);
        }
        QApplication::setFont(uiFont());
        // Tool tips take their font from their own class, not from the application's.
        QApplication::setFont(uiFont(), "QTipLabel");
        FocusRing::install();
    }
    apply();
}

ThemeApplier::~ThemeApplier() = default;

void ThemeApplier::apply()
{
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    // Palette first, then the sheet: both switch the whole window in one repaint.
    QApplication::setPalette(qtPalette(m_theme.palette()));
    app->setStyleSheet(styleSheet(m_theme.palette()));
}
