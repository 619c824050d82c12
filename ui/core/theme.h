#pragma once

#include <QColor>
#include <QObject>
#include <QString>

class KeyValueStore;

// The named colours of one look; the widgets layer turns them into the style sheet.
struct Palette
{
    QColor window;  // the window's background
    QColor surface; // cards, dialogs, inputs
    QColor muted;   // sidebar, settings tab column, subtle fills
    QColor text;
    QColor mutedText;
    QColor border;
    QColor inputBorder; // outlines of fields and drop-downs, 3:1 against their fill
    QColor accent;      // primary actions, highlights, the loading indicator
    QColor accentText;  // text on accent
    QColor hover;       // hovered rows and buttons, distinct from muted and selection
    QColor selection;   // selected entries: an accent tint, distinct from muted and hover
    QColor danger;
    QColor success;
    QColor warning; // the no-model banner
    QColor warningText;
    QColor info;
    QColor overlay; // behind modal dialogs

    static Palette light();
    static Palette dark();
};

// Tells whether the system prefers a dark colour scheme, and when that changes.
class SystemColorScheme : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool prefersDark() const = 0;

Q_SIGNALS:
    void changed();
};

// Light, dark or following the system; persisted under "tavrospeech-theme".
// Theme decides and announces; ThemeApplier (widgets) paints the whole application.
class Theme : public QObject
{
    Q_OBJECT
public:
    static inline const QString StorageKey = QStringLiteral("tavrospeech-theme");

    // system may be null: the platform's palette is then watched (PlatformColorScheme).
    explicit Theme(KeyValueStore &storage, SystemColorScheme *system = nullptr,
                   QObject *parent = nullptr);

    QString theme() const { return m_theme; }
    void setTheme(const QString &theme);
    // "light" or "dark".
    QString resolvedTheme() const { return m_resolved; }
    const Palette &palette() const { return m_palette; }

Q_SIGNALS:
    void themeChanged();

private:
    void resolve();

    KeyValueStore &m_storage;
    SystemColorScheme *m_system;
    QString m_theme = QStringLiteral("system");
    QString m_resolved = QStringLiteral("light");
    Palette m_palette;
};
