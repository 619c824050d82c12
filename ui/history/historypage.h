#pragma once

#include "historylog.h"

#include <QWidget>
#include <functional>

class Analytics;
class AudioPlayer;
class ConfirmOverlay;
class DiagnosticsLog;
class ExportFlow;
class HistoryListModel;
class I18n;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class Theme;
class TitleStore;
class ToastService;

// The "/history" page: every generation this account made, newest first, searchable by its
// text and voice. The selected one plays in the shared player (one at a time), can be used
// again (its script, voice and settings go back to the generate page), exported, or deleted
// (asked first; the file goes with the record). A file removed outside the application is
// shown as missing and can still be deleted. Keyboard: the arrow keys move, Enter plays,
// Delete asks.
class HistoryPage : public QWidget
{
    Q_OBJECT
public:
    struct Services
    {
        HistoryLog &history;
        ExportFlow &exporter;
        I18n &i18n;
        Theme &theme;
        ToastService &toasts;
        TitleStore &titles;
        DiagnosticsLog &log;
        Analytics &analytics;
        // Puts the entry's script, voice and settings into the generation and opens "/".
        std::function<void(const HistoryEntry &)> useAgain;
        std::function<void(const QString &path)> openFolder;
        std::function<qint64()> now; // milliseconds since the epoch; the system clock if empty
    };

    explicit HistoryPage(Services services, QWidget *parent = nullptr);
    ~HistoryPage() override;

    QListView *list() const { return m_list; }
    AudioPlayer *player() const { return m_player; }
    QString selectedId() const;
    // The selected entry: play, use again, export, ask to delete.
    void playSelected();
    void useSelectedAgain();
    void exportSelected();
    void askDeleteSelected();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void retranslate();
    // The line shown without rows: nothing made yet, or nothing that matches the search.
    void refreshEmptyText();
    void reload();
    void showSelection();
    void deleteEntry(const HistoryEntry &entry);
    std::optional<HistoryEntry> selectedEntry() const;

    Services m_s;
    HistoryListModel *m_model = nullptr;
    QLineEdit *m_search = nullptr;
    QListView *m_list = nullptr;
    QLabel *m_empty = nullptr;
    AudioPlayer *m_player = nullptr;
    QPushButton *m_useAgain = nullptr;
    QPushButton *m_delete = nullptr;
    QWidget *m_actions = nullptr;
    ConfirmOverlay *m_confirm = nullptr;
    QString m_pendingDelete;
};
