#pragma once

#include <QFrame>
#include <QList>

class I18n;
class KeyValueStore;
class QKeySequence;
class QToolButton;
class QVBoxLayout;
class Router;
class Theme;

// The page links and, in the footer, the user menu. Expanded it is 14rem wide with labels;
// collapsed 3rem with icons only and the labels as tooltips. Every start begins expanded:
// the state is written to "sidebar_state" on each change but never read back.
class Sidebar : public QFrame
{
    Q_OBJECT
public:
    static constexpr int ExpandedWidth = 224;
    static constexpr int CollapsedWidth = 48;
    static inline const QString StateKey = QStringLiteral("sidebar_state");

    Sidebar(Router &router, I18n &i18n, Theme &theme, KeyValueStore &storage,
            QWidget *parent = nullptr);

    bool isExpanded() const { return m_expanded; }
    void setExpanded(bool expanded);
    void toggle() { setExpanded(!m_expanded); }

    // Ctrl+1, Ctrl+2, ... for the entries in order (the main layout binds them).
    static QKeySequence shortcutFor(int index);
    // "Label (Ctrl+1)", the way tooltips name a shortcut.
    static QString withShortcut(const QString &text, const QKeySequence &shortcut);
    QStringList paths() const;

    // The user menu's place; the sidebar takes ownership.
    void setFooterWidget(QWidget *widget);
    QWidget *footerWidget() const { return m_footer; }

Q_SIGNALS:
    void expandedChanged(bool expanded);

private:
    struct Entry
    {
        QString path;
        QString labelKey;
        QString icon;
        QToolButton *button = nullptr;
    };

    void retranslate();
    void refreshIcons();
    void refreshChecked();
    void applyExpanded();

    Router &m_router;
    I18n &m_i18n;
    Theme &m_theme;
    KeyValueStore &m_storage;
    QList<Entry> m_entries;
    QVBoxLayout *m_layout = nullptr;
    QWidget *m_footer = nullptr;
    bool m_expanded = true;
};
