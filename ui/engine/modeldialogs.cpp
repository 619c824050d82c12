/*
 * Turns the model store's records into ModelCardData for two places, the first-run download dialog
 * and the Models settings tab, and keeps each place's cards in step through ModelCards::sync,
 * which reuses cards by model id, orders them as given and deletes the rest. Both views rebuild
 * their whole card list in refresh whenever the store (and, for the dialog, the setup) emits
 * changed or the locale changes, and wire each card's signals once, when the card is first
 * created. The dialog only downloads and restarts the engine; the tab also activates and deletes
 * models and reports outcomes through toasts. The tab's coroutines take what they need from the
 * tab before their first await.
 */
#include "modeldialogs.h"

#include "accessiblerole.h"
#include "asynctask.h"
#include "i18n.h"
#include "identity.h"
#include "modelcard.h"
#include "modelsetup.h"
#include "modelstore.h"
#include "theme.h"
#include "toastservice.h"

#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// Reads the capability "supported_languages" as a list of codes; a missing or non-array value
// gives an empty list.
QStringList languagesOf(const ModelInfo &model)
{
    QStringList codes;
    for (const QJsonValue &code :
         model.capabilities.value(QLatin1String("supported_languages")).toArray())
        codes << code.toString();
    return codes;
}

QString englishLanguageName(const QString &code)
{
    static const QHash<QString, QString> names{
        {QStringLiteral("da"), QStringLiteral("Danish")},
        {QStringLiteral("de"), QStringLiteral("German")},
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("es"), QStringLiteral("Spanish")},
        {QStringLiteral("fi"), QStringLiteral("Finnish")},
        {QStringLiteral("fr"), QStringLiteral("French")},
        {QStringLiteral("it"), QStringLiteral("Italian")},
        {QStringLiteral("nl"), QStringLiteral("Dutch")},
        {QStringLiteral("pt"), QStringLiteral("Portuguese")},
        {QStringLiteral("sv"), QStringLiteral("Swedish")},
        {QStringLiteral("vi"), QStringLiteral("Vietnamese")},
        {QStringLiteral("zh"), QStringLiteral("Chinese")},
    };
    // Codes outside the table fall back to upper case, e.g. "ja" becomes "JA".
    return names.value(code, code.toUpper());
}

// An empty display name falls back to the id, so every card has a title.
QString modelTitle(const ModelInfo &model)
{
    return model.display_name.isEmpty() ? model.id : model.display_name;
}

// A null role leaves the role property unset; every label made here wraps its text.
QLabel *label(const char *name, const char *role, QWidget *parent)
{
    auto *text = new QLabel(parent);
    text->setObjectName(QLatin1String(name));
    if (role)
        text->setProperty("role", QLatin1String(role));
    text->setWordWrap(true);
    return text;
}

} // namespace

// Dialog cards carry exactly one tag, of languages and size, and leave offerActivate false, so
// they never show Activate or Delete and ignore clicks and keys for activation.
ModelCardData ModelCards::forDialog(const I18n &i18n, const ModelInfo &model)
{
    ModelCardData data;
    data.model = model;
    data.title = modelTitle(model);
    data.description = ModelStore::descriptionOf(i18n, model, /*welcomeFirst=*/true);
    const QString icon = model.ui_config.value(QLatin1String("icon")).toString();
    const QStringList codes = languagesOf(model);
    // Size falls back from the store's human-readable size to the ui config's default size, then
    // to a fixed English text.
    QString size = model.total_size_human;
    if (size.isEmpty())
        size = model.ui_config.value(QLatin1String("defaultSize")).toString();
    if (size.isEmpty())
        size = QStringLiteral("Unknown Size");
    // An empty or "globe" icon gives the globe, any other value the zap. Codes ["en", "de"] with
    // size "1.2 GB" give "EN, DE • 1.2 GB"; no codes give "Multilingual • 1.2 GB".
    data.tags << ModelCardData::Tag{icon.isEmpty() || icon == u"globe" ? QStringLiteral("globe")
                                                                       : QStringLiteral("zap"),
                                    (codes.isEmpty() ? QStringLiteral("Multilingual")
                                                     : codes.join(QStringLiteral(", ")).toUpper()) +
                                        QStringLiteral(" • ") + size,
                                    {}};
    return data;
}

// Settings cards list features as text-only tags in a fixed order (languages, voice clone, emotion
// tags, fast, size) and allow activation and deletion.
ModelCardData ModelCards::forSettings(const I18n &i18n, const ModelInfo &model)
{
    ModelCardData data;
    data.model = model;
    data.title = modelTitle(model);
    data.description = ModelStore::descriptionOf(i18n, model);
    const QStringList codes = languagesOf(model);
    // More than one language shows a count, with the English names in the tooltip; e.g. ["en",
    // "fr"] gives a tooltip of "English, French".
    if (codes.size() > 1) {
        QStringList names;
        for (const QString &code : codes)
            names << englishLanguageName(code);
        data.tags << ModelCardData::Tag{
            {},
            i18n.t(QStringLiteral("settings.modelTab.features.languages"),
                   {{QStringLiteral("count"), int(codes.size())}}),
            names.join(QStringLiteral(", "))};
    } else {
        // One language, or none at all, is shown as the English-only tag.
        data.tags << ModelCardData::Tag{
            {}, i18n.t(QStringLiteral("settings.modelTab.features.english")), {}};
    }
    if (model.capabilities.value(QLatin1String("supports_voice_clone")).toBool())
        data.tags << ModelCardData::Tag{
            {}, i18n.t(QStringLiteral("settings.modelTab.features.voiceClone")), {}};
    if (model.capabilities.value(QLatin1String("supports_emotion_tags")).toBool())
        data.tags << ModelCardData::Tag{
            {}, i18n.t(QStringLiteral("settings.modelTab.features.emotionTags")), {}};
    // Either "turbo" in the id or the "fast" tier marks the model as fast.
    if (model.id.contains(QLatin1String("turbo")) || model.tier == u"fast")
        data.tags << ModelCardData::Tag{
            {}, i18n.t(QStringLiteral("settings.modelTab.features.fast")), {}};
    if (!model.total_size_human.isEmpty())
        data.tags << ModelCardData::Tag{{}, model.total_size_human, {}};
    // Enables Activate and Delete on this card, subject to the card's own state checks.
    data.offerActivate = true;
    return data;
}

// Reconciles the cards with data by model id: existing cards are reused and updated, missing ones
// are created, their order in the layout follows data, and cards whose ids are gone are deleted.
// The layout must end with a stretch, since cards are inserted by index ahead of it.
void ModelCards::sync(QHash<QString, ModelCard *> &cards, QVBoxLayout *layout,
                      const QList<ModelCardData> &data, I18n &i18n, Theme &theme, QWidget *parent)
{
    QHash<QString, ModelCard *> kept;
    for (int i = 0; i < data.size(); ++i) {
        const QString id = data[i].model.id;
        // take removes the card from the old map, so whatever is left there after the loop is
        // exactly the cards no longer wanted.
        ModelCard *card = cards.take(id);
        if (!card)
            card = new ModelCard(i18n, theme, parent);
        card->setData(data[i]);
        // A card is moved only when out of place: with A, B, C shown and data B, A, B moves to 0,
        // A is then already at 1, and C is deleted.
        if (layout->indexOf(card) != i) {
            layout->removeWidget(card);
            layout->insertWidget(i, card);
            card->show();
        }
        kept.insert(id, card);
    }
    // Deleting the leftover cards also removes them from the layout.
    qDeleteAll(cards);
    cards = kept;
}

// The dialog shows either the engine-offline view with a restart button or the list of models to
// download; refresh picks between them from the store's error.
ModelDownloadDialog::ModelDownloadDialog(ModelStore &models, ModelSetup &setup, I18n &i18n,
                                         Theme &theme, DiagnosticsLog &log, QWidget *parent)
    : QDialog(parent), m_models(models), m_setup(setup), m_i18n(i18n), m_theme(theme), m_log(log)
{
    setObjectName(QStringLiteral("modelDialog"));
    setModal(true);
    AccessibleRole::setModal(this);
    // No close button: the footer decides how the dialog ends.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setMinimumWidth(560);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 20);
    m_views = new QStackedWidget(this);
    outer->addWidget(m_views);

    // Added first, so it is page 0 of the stack.
    auto *offline = new QWidget(m_views);
    offline->setObjectName(QStringLiteral("offlineView"));
    auto *offlineLayout = new QVBoxLayout(offline);
    m_offlineTitle = label("offlineTitle", "heading", offline);
    m_offlineText = label("offlineText", "muted", offline);
    m_restart = new QPushButton(offline);
    m_restart->setObjectName(QStringLiteral("restartEngineButton"));
    m_restart->setProperty("variant", QStringLiteral("primary"));
    connect(m_restart, &QPushButton::clicked, this, [this] {
        runDetached(m_setup.restartEngine(), m_log,
                    QStringLiteral("[ModelDownloadDialog] restart"));
    });
    offlineLayout->addWidget(m_offlineTitle);
    offlineLayout->addWidget(m_offlineText);
    offlineLayout->addWidget(m_restart, 0, Qt::AlignLeft);
    offlineLayout->addStretch(1);
    m_views->addWidget(offline);

    // Added second, so it is page 1.
    auto *main = new QWidget(m_views);
    main->setObjectName(QStringLiteral("mainView"));
    auto *mainLayout = new QVBoxLayout(main);
    mainLayout->setSpacing(12);
    m_title = label("modelDialogTitle", "heading", main);
    m_subtitle = label("modelDialogSubtitle", "muted", main);
    m_loading = label("modelDialogLoading", "muted", main);
    m_loading->setText(QStringLiteral("Loading models...")); // English in every locale
    mainLayout->addWidget(m_title);
    mainLayout->addWidget(m_subtitle);
    mainLayout->addWidget(m_loading);
    auto *list = new QWidget(main);
    m_cardList = new QVBoxLayout(list);
    m_cardList->setContentsMargins(0, 0, 0, 0);
    m_cardList->setSpacing(10);
    // Cards are inserted ahead of this stretch by ModelCards::sync, which keeps them at the top.
    m_cardList->addStretch(1);
    mainLayout->addWidget(list, 1);
    m_footer = new QPushButton(main);
    m_footer->setObjectName(QStringLiteral("modelDialogFooter"));
    m_footer->setProperty("variant", QStringLiteral("ghost"));
    // The footer does not close the dialog itself; it only tells the setup the user is done with
    // it.
    connect(m_footer, &QPushButton::clicked, this, [this] { m_setup.dismiss(); });
    mainLayout->addWidget(m_footer, 0, Qt::AlignRight);
    m_views->addWidget(main);

    connect(&m_models, &ModelStoreView::changed, this, &ModelDownloadDialog::refresh);
    connect(&m_setup, &ModelSetup::changed, this, &ModelDownloadDialog::refresh);
    connect(&m_i18n, &I18n::localeChanged, this, &ModelDownloadDialog::refresh);
    refresh();
}

// Escape does not reach QDialog::reject and so does not hide the dialog directly; it only asks the
// setup to dismiss, as the footer does.
void ModelDownloadDialog::reject()
{
    m_setup.dismiss();
}

void ModelDownloadDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // The model list is refreshed each time the dialog is shown; the task is not awaited here.
    runDetached(m_models.refreshModels(), m_log, QStringLiteral("[ModelDownloadDialog] refresh"));
}

void ModelDownloadDialog::refresh()
{
    // Any store error switches to the offline page, even when models were listed before.
    const bool offline = m_models.error().has_value();
    m_views->setCurrentIndex(offline ? 0 : 1);
    m_offlineTitle->setText(m_i18n.t(QStringLiteral("welcome.serverOffline")));
    m_offlineText->setText(
        m_i18n.t(QStringLiteral("welcome.serverOfflineDesc"),
                 {{QStringLiteral("appName"), m_i18n.t(QStringLiteral("app.name"))}}));
    m_restart->setText(m_setup.isRestarting()
                           ? m_i18n.t(QStringLiteral("welcome.initializing"))
                           : m_i18n.t(QStringLiteral("welcome.retryConnection")));
    // The restart button is disabled while a restart runs, so repeated presses start no second
    // restart.
    m_restart->setEnabled(!m_setup.isRestarting());

    m_title->setText(m_i18n.t(QStringLiteral("modelDialog.title")));
    // The dialog's name for assistive technology, which reads a window by its title.
    setWindowTitle(m_title->text());
    m_subtitle->setText(m_i18n.t(QStringLiteral("modelDialog.subtitle")));
    // The loading text appears only before the first list arrives; later reloads keep the cards in
    // view.
    m_loading->setVisible(m_models.models().isEmpty() && m_models.isLoading());
    QList<ModelCardData> cards;
    for (const ModelInfo &model : m_models.orderedEnabledModels()) {
        ModelCardData card = ModelCards::forDialog(m_i18n, model);
        card.downloadLabel = m_i18n.t(QStringLiteral("modelDialog.downloadModel"));
        // The card for the model being initialised shows the busy label and hides its download
        // button.
        card.initializing = m_setup.initializingId() == model.id;
        card.downloading = m_models.downloadingIds().contains(model.id);
        card.active = m_models.activeModelInfo() && m_models.activeModelInfo()->id == model.id;
        cards << card;
    }
    // Ids that already had cards before the sync; any other id after it belongs to a new card that
    // still needs its signal connected.
    const QSet<QString> known(m_cards.keyBegin(), m_cards.keyEnd());
    ModelCards::sync(m_cards, m_cardList, cards, m_i18n, m_theme, m_cardList->parentWidget());
    for (auto it = m_cards.cbegin(); it != m_cards.cend(); ++it) {
        if (!known.contains(it.key())) {
            // Dialog cards only ever offer a download, so only that signal is wired; it goes to
            // the setup rather than straight to the store.
            connect(it.value(), &ModelCard::downloadRequested, this, [this](const QString &id) {
                runDetached(m_setup.download(id), m_log,
                            QStringLiteral("[ModelDownloadDialog] download"));
            });
        }
    }
    // The footer reads "skip" while nothing downloads and "run in background" once a download is
    // under way.
    m_footer->setText(m_models.downloadingIds().isEmpty()
                          ? m_i18n.t(QStringLiteral("modelDialog.skipForNow"))
                          : m_i18n.t(QStringLiteral("modelDialog.runInBackground")));
}

// The tab shows the offline panel, a loading line, or the enabled models as cards with download,
// activate and delete; it remembers each model's last status to toast when a download ends.
ModelsTab::ModelsTab(ModelStore &models, ToastService &toasts, I18n &i18n, Theme &theme,
                     DiagnosticsLog &log, QWidget *parent)
    : QWidget(parent), m_models(models), m_toasts(toasts), m_i18n(i18n), m_theme(theme), m_log(log)
{
    setObjectName(QStringLiteral("modelsTab"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 24);
    layout->setSpacing(12);

    m_offline = new QWidget(this);
    m_offline->setObjectName(QStringLiteral("modelsOffline"));
    auto *offline = new QVBoxLayout(m_offline);
    m_offlineTitle = label("modelsOfflineTitle", "title", m_offline);
    m_offlineText = label("modelsOfflineText", "muted", m_offline);
    m_retry = new QPushButton(m_offline);
    m_retry->setObjectName(QStringLiteral("modelsRetry"));
    m_retry->setProperty("variant", QStringLiteral("outline"));
    connect(m_retry, &QPushButton::clicked, this, [this] {
        runDetached(m_models.refreshModels(), m_log, QStringLiteral("[Settings] models retry"));
    });
    offline->addWidget(m_offlineTitle);
    offline->addWidget(m_offlineText);
    offline->addWidget(m_retry, 0, Qt::AlignLeft);
    layout->addWidget(m_offline);

    m_loading = label("modelsLoading", "muted", this);
    layout->addWidget(m_loading);
    auto *list = new QWidget(this);
    m_cardList = new QVBoxLayout(list);
    m_cardList->setContentsMargins(0, 0, 0, 0);
    m_cardList->setSpacing(10);
    m_cardList->addStretch(1);
    layout->addWidget(list, 1);

    // Finished downloads are noticed before the cards are rebuilt, comparing the last seen status
    // with the new one.
    connect(&m_models, &ModelStoreView::changed, this, [this] {
        noticeFinishedDownloads();
        refresh();
    });
    connect(&m_i18n, &I18n::localeChanged, this, &ModelsTab::refresh);
    // Seeding with the current statuses means a model already past its download when the tab is
    // built raises no toast.
    for (const ModelInfo &model : m_models.modelInfos())
        m_lastStatus.insert(model.id, model.status);
    refresh();
}

void ModelsTab::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    runDetached(m_models.refreshModels(), m_log, QStringLiteral("[Settings] models refresh"));
}

// Works on status changes between two store updates; a model that went from "downloading" to
// anything else loses the progress toast this tab showed for it.
void ModelsTab::noticeFinishedDownloads()
{
    for (const ModelInfo &model : m_models.modelInfos()) {
        const QString before = m_lastStatus.value(model.id);
        // The outcome replaces "Downloading..." rather than standing beside it.
        if (before == u"downloading" && model.status != u"downloading" &&
            m_downloadToasts.contains(model.id))
            m_toasts.dismiss(m_downloadToasts.take(model.id));
        // Ready gives a success toast and "failed" an error toast whether or not this tab started
        // the download; any other end status, such as "error" or "offline", gives none.
        if (before == u"downloading" && model.status == u"ready")
            m_toasts.success(m_i18n.t(QStringLiteral("settings.modelTab.success")));
        else if (before == u"downloading" && model.status == u"failed")
            m_toasts.error(m_i18n.t(QStringLiteral("settings.modelTab.failed")));
        // Updated for every model on each pass, so each transition is reported once.
        m_lastStatus.insert(model.id, model.status);
    }
}

// Switching to the model that is already active sends no request. A failed switch shows only the
// generic message.
QCoro::Task<> ModelsTab::activate(QString modelId)
{
    const std::optional<ModelInfo> active = m_models.activeModelInfo();
    if (active && active->id == modelId)
        co_return;
    // The store and the toasts outlive the tab; only the tab itself must be checked.
    ModelStore &models = m_models;
    ToastService &toasts = m_toasts;
    const QString failed = m_i18n.t(QStringLiteral("settings.modelTab.failedSwitch"));
    try {
        co_await models.switchModel(modelId);
    } catch (const std::exception &) {
        toasts.error(failed);
    }
}

// The title is taken from the card when one exists, else the id, and both toasts' texts are built
// before the await, so only the store and the toast service are used after it.
QCoro::Task<> ModelsTab::remove(QString modelId)
{
    ModelStore &models = m_models;
    ToastService &toasts = m_toasts;
    QString name = modelId;
    if (const ModelCard *card = m_cards.value(modelId))
        name = card->data().title;
    const QString deleted =
        m_i18n.t(QStringLiteral("settings.modelTab.deleted"), {{QStringLiteral("name"), name}});
    const QString failed = m_i18n.t(QStringLiteral("settings.modelTab.deleteFailed"));
    try {
        co_await models.deleteModel(modelId);
        toasts.success(deleted);
    } catch (const std::exception &error) {
        toasts.error(failed, QString::fromUtf8(error.what()));
    }
}

// Shows a progress toast and records it under the model id, so noticeFinishedDownloads can dismiss
// it when the status leaves "downloading", or the catch below can if the start fails.
QCoro::Task<> ModelsTab::download(QString modelId)
{
    ModelStore &models = m_models;
    ToastService &toasts = m_toasts;
    const QString started = m_i18n.t(QStringLiteral("welcome.downloading"));
    const QString failed = m_i18n.t(QStringLiteral("settings.modelTab.failed"));
    // Shown before the start is confirmed: a short download can end before that.
    const int toast = toasts.info(started);
    m_downloadToasts.insert(modelId, toast);
    // The tab may be destroyed while the start is awaited; the guard keeps the map access below
    // from touching a deleted tab.
    QPointer<ModelsTab> self(this);
    try {
        co_await models.startDownload(modelId);
    } catch (const std::exception &) {
        toasts.dismiss(toast);
        // The toast itself is dismissed through the service either way; only the tab's record of
        // it needs the tab.
        if (self)
            m_downloadToasts.remove(modelId);
        toasts.error(failed);
    }
}

// Rebuilds texts and cards from the store; runs on store changes and locale changes.
void ModelsTab::refresh()
{
    // Unlike the dialog, an error hides the list only when there are no models to show; with
    // models known, the cards stay.
    const bool offline = m_models.error().has_value() && m_models.models().isEmpty();
    m_offline->setVisible(offline);
    m_offlineTitle->setText(m_i18n.t(QStringLiteral("settings.modelTab.engineOffline")));
    m_offlineText->setText(m_i18n.t(QStringLiteral("settings.modelTab.engineOfflineDesc")));
    m_retry->setText(m_i18n.t(QStringLiteral("settings.modelTab.retry")));
    m_loading->setText(m_i18n.t(QStringLiteral("settings.modelTab.loading")));
    m_loading->setVisible(!offline && m_models.isLoading() && m_models.models().isEmpty());

    const std::optional<ModelInfo> active = m_models.activeModelInfo();
    QList<ModelCardData> cards;
    if (!offline) {
        for (const ModelInfo &model : m_models.orderedEnabledModels()) {
            ModelCardData card = ModelCards::forSettings(m_i18n, model);
            const bool downloading = m_models.downloadingIds().contains(model.id);
            card.active = active && active->id == model.id;
            card.downloading = downloading;
            // While the store is loading, every card other than the active or downloading one
            // shows "switching" and hides its buttons, which also cancels an armed delete.
            card.switching = m_models.isLoading() && !downloading && !card.active;
            cards << card;
        }
    }
    // Same pattern as the dialog: only cards created by this sync get their signals, so no card is
    // connected twice.
    const QSet<QString> known(m_cards.keyBegin(), m_cards.keyEnd());
    ModelCards::sync(m_cards, m_cardList, cards, m_i18n, m_theme, m_cardList->parentWidget());
    for (auto it = m_cards.cbegin(); it != m_cards.cend(); ++it) {
        if (known.contains(it.key()))
            continue;
        // Each press runs the matching coroutine without awaiting it here.
        connect(it.value(), &ModelCard::downloadRequested, this, [this](const QString &id) {
            runDetached(download(id), m_log, QStringLiteral("[Settings] model download"));
        });
        connect(it.value(), &ModelCard::activateRequested, this, [this](const QString &id) {
            runDetached(activate(id), m_log, QStringLiteral("[Settings] model activate"));
        });
        connect(it.value(), &ModelCard::deleteRequested, this, [this](const QString &id) {
            runDetached(remove(id), m_log, QStringLiteral("[Settings] model delete"));
        });
    }
}
