#pragma once

#include <QDialog>
#include <QHash>
#include <QPointer>

#include "uiregistry.h"

class AppServices;
class QLabel;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class SettingsGeneralTab;

// The preferences dialog, bound to the settings store: open while isDialogOpen, showing
// activeTab (also when a new tab is asked for while it is open). Its close button, Escape
// and a click on the dimmed window behind it close it through setDialogOpen(false). With a
// parent it is a panel inside the parent's window over a dimmed backdrop, and Tab stays
// inside it while it is open.
class SettingsDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int MaxWidth = 900;
    static constexpr int MaxHeight = 600;
    static constexpr int TabColumnWidth = 192; // 12rem

    // tabs: the content of each tab by id, built now; the dialog owns what they build.
    SettingsDialog(AppServices &context, const QList<QPair<QString, WidgetFactory>> &tabs,
                   QWidget *parent);
    ~SettingsDialog() override;

    QString shownTab() const { return m_shownTab; }
    // Puts a tab's contents in place; the dialog takes ownership and drops what was there.
    void setTabContent(const QString &tab, QWidget *content);
    QWidget *tabContent(const QString &tab) const;
    SettingsGeneralTab *generalTab() const;

public Q_SLOTS:
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void sync();
    void showTab(const QString &tab);
    void chooseTab(const QString &tab);
    void retranslate();
    void refreshIcons();
    void placeOverWindow();
    void hideOverlay();

    AppServices &m_context;
    QString m_shownTab;
    QLabel *m_heading = nullptr;
    QLabel *m_tabTitle = nullptr;
    QToolButton *m_close = nullptr;
    QStackedWidget *m_stack = nullptr;
    QHash<QString, QToolButton *> m_tabButtons;
    QHash<QString, QScrollArea *> m_pages;
    QPointer<QWidget> m_backdrop;
    QPointer<QWidget> m_returnFocus;
};
