/*
 * Decides which of two fixed palettes the application uses, from the stored choice and, while that
 * choice is "system", from the platform's own palette. Theme reads the stored choice once at
 * construction and keeps "system" for anything missing or unknown. It then resolves the choice to
 * "light" or "dark" together with the matching Palette. setTheme stores a new known choice and
 * resolves again. When no SystemColorScheme is passed in, PlatformColorScheme watches theme and
 * palette events across the application and emits changed only when the answer flips. Every
 * resolve emits themeChanged, even when the result is the same as before.
 */
#include "theme.h"

#include "keyvaluestore.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformtheme.h>

namespace {

// Only these three names are accepted; any other value, whether stored or passed to setTheme, is
// ignored, so m_theme always holds one of them.
bool isKnownTheme(const QString &theme)
{
    return theme == u"light" || theme == u"dark" || theme == u"system";
}

// Qt 6.4 has no colour-scheme query. The platform theme's own palette tells it: the
// application palette cannot, because the chosen look replaces it.
class PlatformColorScheme : public SystemColorScheme
{
public:
    explicit PlatformColorScheme(QObject *parent) : SystemColorScheme(parent)
    {
        // The answer is taken once here so that prefersDark is correct before the first event
        // arrives; later changes come through eventFilter.
        m_dark = query();
        // Without an application object nothing is filtered, and the value stays as it was first
        // queried.
        if (qApp)
            qApp->installEventFilter(this);
    }

    bool prefersDark() const override { return m_dark; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Either event may come with a switch of the system scheme; changed is sent only when dark
        // and light actually swap, so repeated events do not resolve the theme again.
        if (event->type() == QEvent::ThemeChange ||
            event->type() == QEvent::ApplicationPaletteChange) {
            const bool dark = query();
            if (dark != m_dark) {
                m_dark = dark;
                Q_EMIT changed();
            }
        }
        // The event is not consumed: the base class's answer is returned, so the event still
        // reaches its target.
        return SystemColorScheme::eventFilter(watched, event);
    }

private:
    static bool query()
    {
        const QPlatformTheme *theme = QGuiApplicationPrivate::platformTheme();
        const QPalette *palette = theme ? theme->palette(QPlatformTheme::SystemPalette) : nullptr;
        // With no platform theme or no palette, white is assumed, which reads as light.
        const QColor window = palette ? palette->color(QPalette::Window) : QColor(Qt::white);
        // Lightness runs from 0 to 255 and anything below 128 counts as dark; for example, a
        // window colour of 0x202020 has lightness 32 and gives true.
        return window.lightness() < 128;
    }

    bool m_dark = false;
};

} // namespace

Palette Palette::light()
{
    Palette p;
    p.window = QColor(0xffffff);
    p.surface = QColor(0xffffff);
    p.muted = QColor(0xf4f4f5);
    p.text = QColor(0x09090b);
    p.mutedText = QColor(0x71717a);
    p.border = QColor(0xe4e4e7);
    p.inputBorder = QColor(0x85858e);
    p.accent = QColor(0x4f46e5);
    p.accentText = QColor(0xffffff);
    // Hover darker than the sidebar's fill, so it shows there as well as on white.
    p.hover = QColor(0xe4e4e7);
    p.selection = QColor(0xd7d4fa);
    p.danger = QColor(0xdc2626);
    p.success = QColor(0x16a34a);
    p.warning = QColor(0xf59e0b);
    p.warningText = QColor(0x92400e);
    p.info = QColor(0x2563eb);
    p.overlay = QColor(0, 0, 0, 128);
    return p;
}

Palette Palette::dark()
{
    Palette p;
    p.window = QColor(0x09090b);
    p.surface = QColor(0x18181b);
    p.muted = QColor(0x18181b);
    p.text = QColor(0xfafafa);
    p.mutedText = QColor(0xa1a1aa);
    p.border = QColor(0x27272a);
    p.inputBorder = QColor(0x6b6b74);
    p.accent = QColor(0x818cf8);
    p.accentText = QColor(0x0b0b0f);
    p.hover = QColor(0x2e2e33);
    p.selection = QColor(0x35327f);
    p.danger = QColor(0xef4444);
    p.success = QColor(0x22c55e);
    p.warning = QColor(0xf59e0b);
    p.warningText = QColor(0xfbbf24);
    p.info = QColor(0x60a5fa);
    p.overlay = QColor(0, 0, 0, 153);
    return p;
}

Theme::Theme(KeyValueStore &storage, SystemColorScheme *system, QObject *parent)
    : QObject(parent), m_storage(storage), m_system(system ? system : new PlatformColorScheme(this))
{
    if (const auto stored = m_storage.getItem(StorageKey); stored && isKnownTheme(*stored))
        m_theme = *stored;
    m_palette = Palette::light();
    connect(m_system, &SystemColorScheme::changed, this, [this] {
        // Followed only while the user leaves the choice to the system.
        if (m_theme == u"system")
            resolve();
    });
    // Resolving here makes palette() and resolvedTheme() valid as soon as the object exists;
    // nothing outside can be connected yet, so this first themeChanged reaches no one.
    resolve();
}

void Theme::setTheme(const QString &theme)
{
    if (!isKnownTheme(theme))
        return;
    // The choice is written to storage before resolving, and even an unchanged choice is stored
    // again and triggers another themeChanged.
    m_theme = theme;
    m_storage.setItem(StorageKey, theme);
    resolve();
}

void Theme::resolve()
{
    // For "system" the scheme's current preference picks the name; otherwise the chosen name is
    // the result, so m_resolved is always "light" or "dark".
    const QString resolved =
        m_theme == u"system"
            ? (m_system->prefersDark() ? QStringLiteral("dark") : QStringLiteral("light"))
            : m_theme;
    m_resolved = resolved;
    m_palette = resolved == u"dark" ? Palette::dark() : Palette::light();
    Q_EMIT themeChanged();
}
