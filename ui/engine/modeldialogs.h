#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QHash>
#include <QWidget>

class DiagnosticsLog;
class I18n;
class ModelCard;
class ModelSetup;
class ModelStore;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class Theme;
class ToastService;
struct ModelCardData;
struct ModelInfo;

// Card contents shared by the dialog and the Models tab.
namespace ModelCards {
// "EN, ZH • 3.3 MB" with the family's icon (dialog).
ModelCardData forDialog(const I18n &i18n, const ModelInfo &model);
// "12 languages", "Voice Clone", "Emotion Tags", "Optimized for Speed", size (Models tab).
ModelCardData forSettings(const I18n &i18n, const ModelInfo &model);
// Keeps one card per model in the layout, in the given order, reusing existing cards.
void sync(QHash<QString, ModelCard *> &cards, QVBoxLayout *layout, const QList<ModelCardData> &data,
          I18n &i18n, Theme &theme, QWidget *parent);
} // namespace ModelCards

// The first-run model download dialog: the welcome text and one card per model, or the
// "engine not running" view while the first load failed. Its actions are ModelSetup's.
class ModelDownloadDialog : public QDialog
{
    Q_OBJECT
public:
    ModelDownloadDialog(ModelStore &models, ModelSetup &setup, I18n &i18n, Theme &theme,
                        DiagnosticsLog &log, QWidget *parent);

public Q_SLOTS:
    void reject() override; // Escape: the same as Skip

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();

    ModelStore &m_models;
    ModelSetup &m_setup;
    I18n &m_i18n;
    Theme &m_theme;
    DiagnosticsLog &m_log;
    QStackedWidget *m_views = nullptr;
    QLabel *m_offlineTitle = nullptr;
    QLabel *m_offlineText = nullptr;
    QPushButton *m_restart = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
    QLabel *m_loading = nullptr;
    QVBoxLayout *m_cardList = nullptr;
    QHash<QString, ModelCard *> m_cards;
    QPushButton *m_footer = nullptr;
};

// The Models tab of the settings dialog.
class ModelsTab : public QWidget
{
    Q_OBJECT
public:
    ModelsTab(ModelStore &models, ToastService &toasts, I18n &i18n, Theme &theme,
              DiagnosticsLog &log, QWidget *parent = nullptr);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void noticeFinishedDownloads();
    QCoro::Task<> activate(QString modelId);
    QCoro::Task<> download(QString modelId);
    QCoro::Task<> remove(QString modelId);

    ModelStore &m_models;
    ToastService &m_toasts;
    I18n &m_i18n;
    Theme &m_theme;
    DiagnosticsLog &m_log;
    QHash<QString, QString> m_lastStatus;
    QHash<QString, int> m_downloadToasts; // model id → its "Downloading..." toast
    QWidget *m_offline = nullptr;
    QLabel *m_offlineTitle = nullptr;
    QLabel *m_offlineText = nullptr;
    QPushButton *m_retry = nullptr;
    QLabel *m_loading = nullptr;
    QVBoxLayout *m_cardList = nullptr;
    QHash<QString, ModelCard *> m_cards;
};
