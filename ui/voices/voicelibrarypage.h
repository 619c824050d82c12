#pragma once

#include "enginerecords.h"
#include "voicefilters.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>

class DiagnosticsLog;
class EngineService;
class I18n;
class LoadingIndicator;
class PreviewPlayer;
class QComboBox;
class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class MediaFetch;
class QPushButton;
class QScrollArea;
class Router;
class Theme;
class TitleStore;
class ToastService;
class VoiceCard;
class VoiceStore;

// The voices the engine holds, as a searchable, filterable grid of library cards: each card
// previews its voice, selects it for generation, and, for a cloned voice, opens it for
// editing or deletes it after a confirmation. Search, filters and sort belong to the page and
// start afresh every time it opens. The generation store is reached through selectVoice so
// the voices library does not depend on it.
class VoiceLibraryPage : public QWidget
{
    Q_OBJECT
public:
    using SelectVoice = std::function<void(const QString &voiceId)>;

    VoiceLibraryPage(VoiceStore &store, EngineService &client, I18n &i18n, Theme &theme,
                     ToastService &toasts, Router &router, TitleStore &titles, MediaFetch &media,
                     DiagnosticsLog &log, SelectVoice selectVoice, QWidget *parent = nullptr);
    ~VoiceLibraryPage() override;

    // The voices the grid shows, in its order.
    const QList<Voice> &shownVoices() const { return m_shown; }
    PreviewPlayer &preview() const { return *m_preview; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void retranslate();
    void restyle();
    void refreshConfirmBody();
    void refreshLanguages();
    void refreshSortButton();
    void refresh();
    void layoutCards();
    int columnCount() const;
    void askDelete(const QString &voiceId);
    void closeConfirm();
    QCoro::Task<> deleteVoice(QString voiceId);

    VoiceStore &m_store;
    EngineService &m_client;
    I18n &m_i18n;
    Theme &m_theme;
    ToastService &m_toasts;
    Router &m_router;
    TitleStore &m_titles;
    DiagnosticsLog &m_log;
    SelectVoice m_selectVoice;
    PreviewPlayer *m_preview = nullptr;

    VoiceFilters::Query m_query;
    QList<Voice> m_shown;
    QList<VoiceCard *> m_cards;
    int m_columns = 0;

    QLineEdit *m_search = nullptr;
    QComboBox *m_language = nullptr;
    QComboBox *m_gender = nullptr;
    QPushButton *m_sort = nullptr;
    QPushButton *m_clone = nullptr;
    QLabel *m_error = nullptr;
    LoadingIndicator *m_loading = nullptr;
    QFrame *m_empty = nullptr;
    QLabel *m_emptyText = nullptr;
    QPushButton *m_emptyClone = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_grid = nullptr;
    QGridLayout *m_gridLayout = nullptr;

    // The delete confirmation, drawn over the page; it remembers the voice it asks about.
    QWidget *m_confirm = nullptr;
    QLabel *m_confirmTitle = nullptr;
    QLabel *m_confirmBody = nullptr;
    QPushButton *m_confirmCancel = nullptr;
    QPushButton *m_confirmDelete = nullptr;
    QString m_pendingId;
    QString m_pendingName;
    bool m_deleting = false;
};
