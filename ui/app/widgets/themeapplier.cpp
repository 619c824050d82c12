/*
 * Keeps the application's look in step with a Theme: at construction and on every themeChanged it
 * maps the theme's palette onto a QPalette, sets it application-wide, then installs the style
 * sheet built from the same palette.
 */
#include "themeapplier.h"

#include "stylesheet.h"
#include "theme.h"

#include <QApplication>
#include <QPalette>

namespace {

// Roles map to the palette's colours; a few shades are derived from them.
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
    // Light is the surface raised by 10 percent, and Dark the border deepened by 30 percent.
    palette.setColor(QPalette::Light, p.surface.lighter(110));
    palette.setColor(QPalette::Midlight, p.border);
    palette.setColor(QPalette::Mid, p.border);
    palette.setColor(QPalette::Dark, p.border.darker(130));
    // A black at alpha 60 of 255, the same in every look.
    palette.setColor(QPalette::Shadow, QColor(0, 0, 0, 60));
    // Disabled text in any of these roles uses the muted text colour.
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, p.mutedText);
    return palette;
}

} // namespace

ThemeApplier::ThemeApplier(Theme &theme, QObject *parent) : QObject(parent), m_theme(theme)
{
    // Connected before the first apply, so later theme changes are followed too.
    connect(&m_theme, &Theme::themeChanged, this, &ThemeApplier::apply);
    apply();
}

ThemeApplier::~ThemeApplier() = default;

void ThemeApplier::apply()
{
    // Without a QApplication (a console-only application) there is nothing to style, so apply does
    // nothing.
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    // Palette first, then the sheet: both switch the whole window in one repaint.
    QApplication::setPalette(qtPalette(m_theme.palette()));
    app->setStyleSheet(styleSheet(m_theme.palette()));
}
