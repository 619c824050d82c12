/*
 * Builds the voice library page: a toolbar with search, language and gender filters, a sort toggle
 * and a clone button above a grid of voice cards, plus a delete confirmation overlay. A change to
 * the query, the store or the locale, and each non-spontaneous showing, runs refresh. refresh
 * filters the store's voices, shows the error, loading or empty state, rebuilds every card and
 * lays the cards out in one to three columns by width. Cards forward play, use, edit and delete
 * requests, and play toggles one shared preview player whose playing id marks the matching card. A
 * delete goes through askDelete, which records the pending id and name and opens the overlay, and
 * then deleteVoice, a coroutine that sets m_deleting while the engine call runs so the overlay
 * can't be dismissed or reused midway.
 */
#include "voicelibrarypage.h"

#include "accessiblerole.h"
#include "asynctask.h"
#include "confirmoverlay.h"
#include "engineservice.h"
#include "focustrap.h"
#include "i18n.h"
#include "iconset.h"
#include "loadingindicator.h"
#include "previewplayer.h"
#include "router.h"
#include "taskabandoned.h"
#include "theme.h"
#include "titlestore.h"
#include "toastservice.h"
#include "voicecard.h"
#include "voicelabels.h"
#include "voicestore.h"

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Page widths in pixels at which the card grid gains a column.
constexpr int TwoColumnsFrom = 640;
constexpr int ThreeColumnsFrom = 1024;

} // namespace

// Wires each control to the query and to refresh, then fills texts, styles and cards once; voices
// are fetched only when the page is shown.
VoiceLibraryPage::VoiceLibraryPage(VoiceStore &store, EngineService &client, I18n &i18n,
                                   Theme &theme, ToastService &toasts, Router &router,
                                   TitleStore &titles, MediaFetch &media, DiagnosticsLog &log,
                                   SelectVoice selectVoice, QWidget *parent)
    : QWidget(parent), m_store(store), m_client(client), m_i18n(i18n), m_theme(theme),
      m_toasts(toasts), m_router(router), m_titles(titles), m_log(log),
      m_selectVoice(std::move(selectVoice)), m_preview(new PreviewPlayer(media, this))
{
    setObjectName(QStringLiteral("voiceLibraryPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);

    auto *toolbar = new QHBoxLayout;
    toolbar->setSpacing(8);
    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("voiceLibrarySearch"));
    m_search->setClearButtonEnabled(true);
    m_search->setMinimumWidth(200);
    toolbar->addWidget(m_search, 1);
    m_language = new QComboBox(this);
    m_language->setObjectName(QStringLiteral("voiceLibraryLanguage"));
    toolbar->addWidget(m_language);
    m_gender = new QComboBox(this);
    m_gender->setObjectName(QStringLiteral("voiceLibraryGender"));
    toolbar->addWidget(m_gender);
    m_sort = new QPushButton(this);
    m_sort->setObjectName(QStringLiteral("voiceLibrarySort"));
    m_sort->setProperty("variant", QStringLiteral("outline"));
    m_sort->setAutoDefault(false);
    toolbar->addWidget(m_sort);
    toolbar->addStretch(1);
    m_clone = new QPushButton(this);
    m_clone->setObjectName(QStringLiteral("voiceLibraryClone"));
    m_clone->setProperty("variant", QStringLiteral("primary"));
    m_clone->setAutoDefault(false);
    toolbar->addWidget(m_clone);
    layout->addLayout(toolbar);

    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("voiceLibraryError"));
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    m_error->hide();
    layout->addWidget(m_error);

    m_loading = new LoadingIndicator(theme, {}, this);
    m_loading->setObjectName(QStringLiteral("voiceLibraryLoading"));
    m_loading->hide();
    layout->addWidget(m_loading, 1, Qt::AlignCenter);

    m_empty = new QFrame(this);
    m_empty->setObjectName(QStringLiteral("voiceLibraryEmpty"));
    auto *emptyLayout = new QVBoxLayout(m_empty);
    emptyLayout->setContentsMargins(32, 48, 32, 48);
    emptyLayout->setSpacing(16);
    m_emptyText = new QLabel(m_empty);
    m_emptyText->setObjectName(QStringLiteral("voiceLibraryEmptyText"));
    m_emptyText->setProperty("role", QStringLiteral("empty"));
    m_emptyText->setTextFormat(Qt::PlainText);
    m_emptyText->setWordWrap(true);
    m_emptyText->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(m_emptyText);
    m_emptyClone = new QPushButton(m_empty);
    m_emptyClone->setObjectName(QStringLiteral("voiceLibraryEmptyClone"));
    m_emptyClone->setAutoDefault(false);
    emptyLayout->addWidget(m_emptyClone, 0, Qt::AlignCenter);
    m_empty->hide();
    layout->addWidget(m_empty);

    m_scroll = new QScrollArea(this);
    // Its controls take the focus and scroll into view; the area itself is no Tab stop.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setObjectName(QStringLiteral("voiceLibraryScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_grid = new QWidget(m_scroll);
    m_grid->setObjectName(QStringLiteral("voiceLibraryGrid"));
    m_gridLayout = new QGridLayout(m_grid);
    m_gridLayout->setContentsMargins(0, 0, 0, 0);
    m_gridLayout->setSpacing(12);
    m_gridLayout->setAlignment(Qt::AlignTop);
    m_scroll->setWidget(m_grid);
    layout->addWidget(m_scroll, 1);
    layout->addStretch(0);

    // The overlay covers the page, and its parts are kept so retranslate and askDelete can set
    // their text and state directly.
    auto *overlay = new ConfirmOverlay(theme, QStringLiteral("voiceDelete"), this);
    m_confirm = overlay;
    m_confirmTitle = overlay->title();
    m_confirmBody = overlay->body();
    m_confirmCancel = overlay->cancelButton();
    m_confirmDelete = overlay->confirmButton();

    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_query.search = text;
        refresh();
    });
    // activated fires only on a user's choice, not on the programmatic clear and refill in
    // refreshLanguages, so rebuilding the menu never rewrites the query.
    connect(m_language, &QComboBox::activated, this, [this](int index) {
        m_query.language = m_language->itemData(index).toString();
        refresh();
    });
    connect(m_gender, &QComboBox::activated, this, [this](int index) {
        m_query.gender = m_gender->itemData(index).toString();
        refresh();
    });
    // The button's text and icon are redrawn before the cards so they match the new order.
    connect(m_sort, &QPushButton::clicked, this, [this] {
        m_query.newestFirst = !m_query.newestFirst;
        refreshSortButton();
        refresh();
    });
    connect(m_clone, &QPushButton::clicked, this,
            [this] { m_router.navigate(QStringLiteral("/clone")); });
    connect(m_emptyClone, &QPushButton::clicked, this,
            [this] { m_router.navigate(QStringLiteral("/clone")); });
    // Cancel and Escape alike.
    connect(overlay, &ConfirmOverlay::cancelled, this, [this] {
        // While a delete runs the overlay stays up; deleteVoice closes it once the call ends.
        if (!m_deleting)
            closeConfirm();
    });
    connect(m_confirmDelete, &QPushButton::clicked, this, [this] {
        // This guards against a second click during a delete and a click with no voice chosen. The
        // id is passed by value, so later changes to m_pendingId don't reach the running call.
        if (m_deleting || m_pendingId.isEmpty())
            return;
        runDetached(deleteVoice(m_pendingId), m_log, QStringLiteral("[Voices] delete voice"));
    });

    // An empty id means nothing plays, so every card is cleared; otherwise only the card whose
    // voice id matches is marked.
    connect(m_preview, &PreviewPlayer::playingChanged, this, [this](const QString &voiceId) {
        for (VoiceCard *card : std::as_const(m_cards))
            card->setPlaying(!voiceId.isEmpty() && card->voice().id == voiceId);
    });
    // A failure with no message falls back to a generic reason, so the toast never ends right
    // after its prefix.
    connect(m_preview, &PreviewPlayer::failed, this, [this](const QString &message) {
        const QString reason =
            message.isEmpty() ? m_i18n.t(QStringLiteral("voiceLibrary.unknownError")) : message;
        m_toasts.error(m_i18n.t(QStringLiteral("common.error")),
                       m_i18n.t(QStringLiteral("voiceLibrary.previewFailedWith")) + reason);
    });
    // A store change can add or drop languages, so the menu is rebuilt before the cards.
    connect(&m_store, &VoiceStore::changed, this, [this] {
        refreshLanguages();
        refresh();
    });
    connect(&m_i18n, &I18n::localeChanged, this, &VoiceLibraryPage::retranslate);
    connect(&m_theme, &Theme::themeChanged, this, &VoiceLibraryPage::restyle);

    retranslate();
    restyle();
    refresh();
}

VoiceLibraryPage::~VoiceLibraryPage()
{
    // The clip stops with the page, not some time after it.
    m_preview->stop();
}

void VoiceLibraryPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only showings the application asks for reset the page; spontaneous ones from the window
    // system, such as restoring a minimized window, keep the current query.
    if (event->spontaneous())
        return;
    m_titles.setTitleKey(QStringLiteral("nav.voiceLibrary"));
    // Each opening starts with no search, all languages and genders, newest first.
    m_query = {};
    {
        // Blocked so that clearing the text doesn't run refresh through textChanged before the
        // other filters are reset.
        const QSignalBlocker blocker(m_search);
        m_search->clear();
    }
    // Only the gender menu's row is reset because its items never depend on the voices; the
    // language menu is rebuilt and reselects All from the reset query.
    m_gender->setCurrentIndex(0);
    refreshLanguages();
    refreshSortButton();
    refresh();
    // Whatever the store already holds is shown first; the page doesn't wait for the fetch.
    runDetached(m_store.fetchVoices(), m_log, QStringLiteral("[Voices] fetch voices"));
}

void VoiceLibraryPage::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous())
        return;
    m_preview->stop();
    // A running delete keeps its overlay so its result can close it; otherwise hiding drops any
    // pending confirmation.
    if (!m_deleting)
        closeConfirm();
}

void VoiceLibraryPage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The overlay is placed by hand, not by the layout, so it has to follow the page size.
    m_confirm->setGeometry(rect());
    // Cards are re-placed only when the width crosses a column threshold, not on every pixel of a
    // resize.
    if (columnCount() != m_columns)
        layoutCards();
}

// A width of 800 is below 1024 but at least 640, so two columns; 639 gives one.
int VoiceLibraryPage::columnCount() const
{
    if (width() >= ThreeColumnsFrom)
        return 3;
    return width() >= TwoColumnsFrom ? 2 : 1;
}

// Refills every translated text, rebuilds the gender menu with new labels while keeping the chosen
// row, and ends with refresh because the cards are built with the translator too.
void VoiceLibraryPage::retranslate()
{
    const QString search = m_i18n.t(QStringLiteral("voiceLibrary.searchPlaceholder"));
    m_search->setPlaceholderText(search);
    m_search->setAccessibleName(m_i18n.t(QStringLiteral("voiceLibrary.searchLabel")));
    AccessibleRole::setHiddenLabel(m_language,
                                   m_i18n.t(QStringLiteral("voiceLibrary.languageFilter")));
    AccessibleRole::setHiddenLabel(m_gender, m_i18n.t(QStringLiteral("voiceLibrary.genderFilter")));

    {
        const QSignalBlocker blocker(m_gender);
        // The row is read before clear empties the box, and qMax turns a -1 from an empty box into
        // the All row.
        const int current = m_gender->currentIndex();
        m_gender->clear();
        m_gender->addItem(m_i18n.t(QStringLiteral("voiceLibrary.allGenders")), VoiceFilters::All);
        for (const QString &gender :
             {QStringLiteral("male"), QStringLiteral("female"), QStringLiteral("other")})
            m_gender->addItem(m_i18n.t(QStringLiteral("voice.gender.") + gender), gender);
        m_gender->setCurrentIndex(qMax(0, current));
    }
    refreshLanguages();
    refreshSortButton();

    m_clone->setText(m_i18n.t(QStringLiteral("nav.clone")));
    m_clone->setAccessibleName(m_clone->text());
    m_emptyClone->setText(m_clone->text());
    m_emptyClone->setAccessibleName(m_clone->text());
    m_loading->setText(m_i18n.t(QStringLiteral("common.loading")));

    m_confirmTitle->setText(m_i18n.t(QStringLiteral("voiceLibrary.confirmDeleteTitle")));
    refreshConfirmBody();
    m_confirmCancel->setText(m_i18n.t(QStringLiteral("common.cancel")));
    m_confirmCancel->setAccessibleName(m_confirmCancel->text());
    m_confirmDelete->setText(m_i18n.t(QStringLiteral("common.delete")));
    m_confirmDelete->setAccessibleName(m_confirmDelete->text());
    refresh();
}

void VoiceLibraryPage::refreshConfirmBody()
{
    // Both translated halves and the name are HTML-escaped, so a name such as a<b> shows as plain
    // text and only the quoted name is bold.
    m_confirmBody->setText(
        m_i18n.t(QStringLiteral("voiceLibrary.confirmDeleteDescStart")).toHtmlEscaped() +
        QStringLiteral(" <b>\"") + m_pendingName.toHtmlEscaped() + QStringLiteral("\"</b> ") +
        m_i18n.t(QStringLiteral("voiceLibrary.confirmDeleteDescEnd")).toHtmlEscaped());
}

void VoiceLibraryPage::restyle()
{
    const Palette &palette = m_theme.palette();
    QColor soft = palette.danger;
    // A 10% alpha of the danger color tints the box faintly, while the full color is used for text
    // and border; HexArgb keeps that alpha in the color string.
    soft.setAlphaF(0.1f);
    m_error->setStyleSheet(
        QStringLiteral("QLabel#voiceLibraryError { background: %1; color: %2; border: 1px solid "
                       "%2; border-radius: 8px; padding: 10px 12px; }")
            .arg(soft.name(QColor::HexArgb), palette.danger.name()));
    m_empty->setStyleSheet(QStringLiteral("QFrame#voiceLibraryEmpty { border: 2px dashed %1; "
                                          "border-radius: 12px; background: transparent; }")
                               .arg(palette.border.name()));
    // The sort icon is tinted with the palette's text color, so it has to be redrawn for the new
    // theme.
    refreshSortButton();
}

void VoiceLibraryPage::refreshLanguages()
{
    // Every loaded voice's language is offered, not only the shown ones'.
    const QSignalBlocker blocker(m_language);
    m_language->clear();
    m_language->addItem(m_i18n.t(QStringLiteral("voiceLibrary.allLanguages")), VoiceFilters::All);
    for (const QString &code : VoiceFilters::languageCodes(m_store.voices()))
        m_language->addItem(VoiceLabels::languageLabel(m_i18n, code).value_or(code), code);
    const int current = m_language->findData(m_query.language);
    // findData gives -1 when the chosen code is no longer offered, and qMax turns that into the
    // All row.
    m_language->setCurrentIndex(qMax(0, current));
}

void VoiceLibraryPage::refreshSortButton()
{
    const bool newest = m_query.newestFirst;
    m_sort->setText(m_i18n.t(newest ? QStringLiteral("voiceLibrary.newestFirst")
                                    : QStringLiteral("voiceLibrary.oldestFirst")));
    m_sort->setIcon(IconSet::icon(newest ? QStringLiteral("arrow-down-wide-narrow")
                                         : QStringLiteral("arrow-up-narrow-wide"),
                                  m_theme.palette().text));
    // The accessible name adds the sort label, so a screen reader announces the button's purpose
    // as well as its current order.
    m_sort->setAccessibleName(m_i18n.t(QStringLiteral("voiceLibrary.sortOrder")) +
                              QStringLiteral(": ") + m_sort->text());
}

void VoiceLibraryPage::refresh()
{
    const QList<Voice> &all = m_store.voices();
    m_shown = VoiceFilters::apply(all, m_query);

    const std::optional<QString> error = m_store.error();
    m_error->setText(error.value_or(QString()));
    // The error shows alongside the other states and doesn't hide the cards.
    m_error->setVisible(error.has_value());

    // The spinner shows only while nothing is loaded yet, so a refetch over an existing list keeps
    // the cards on screen.
    const bool loading = m_store.isLoading() && all.isEmpty();
    const bool nothing = !loading && m_shown.isEmpty();
    m_loading->setVisible(loading);
    m_empty->setVisible(nothing);
    // An empty store gets the first-run text and a clone button; if there are voices but all fail
    // the filters, a no-results text shows without the button.
    m_emptyText->setText(m_i18n.t(all.isEmpty() ? QStringLiteral("voiceLibrary.empty")
                                                : QStringLiteral("voiceLibrary.noResults")));
    m_emptyClone->setVisible(all.isEmpty());
    m_scroll->setVisible(!loading && !nothing);

    // Cards are made afresh so the grid's order is always the filter's.
    for (VoiceCard *card : std::as_const(m_cards)) {
        // Each old card is hidden and detached at once so it leaves the grid now; deleteLater
        // defers freeing it to the event loop, so a card whose own signal led here isn't destroyed
        // under it.
        card->hide();
        card->setParent(nullptr);
        card->deleteLater();
    }
    m_cards.clear();
    // The new cards start unmarked, so the card of the voice still playing is marked again.
    const QString playing = m_preview->playingVoiceId();
    for (const Voice &voice : std::as_const(m_shown)) {
        auto *card = new VoiceCard(m_i18n, m_theme, m_grid);
        card->setMode(VoiceCard::Mode::Library);
        card->setVoice(voice);
        card->setUseOffered(true);
        card->setPlaying(!playing.isEmpty() && voice.id == playing);
        connect(card, &VoiceCard::playRequested, this, [this](const QString &id) {
            // The voice is looked up by id in the store, so a request for a voice that was removed
            // in the meantime does nothing.
            if (const std::optional<Voice> found = m_store.getVoiceById(id))
                m_preview->toggle(*found);
        });
        connect(card, &VoiceCard::useRequested, this, [this](const QString &id) {
            // Without a selection callback, Use still goes back to the main route.
            if (m_selectVoice)
                m_selectVoice(id);
            m_router.navigate(QStringLiteral("/"));
        });
        connect(card, &VoiceCard::editRequested, this, [this](const QString &id) {
            m_router.navigate(QStringLiteral("/clone?edit=") + id);
        });
        // askDelete ignores requests while a delete runs.
        connect(card, &VoiceCard::deleteRequested, this, &VoiceLibraryPage::askDelete);
        m_cards << card;
    }
    m_columns = 0;
    layoutCards();
}

void VoiceLibraryPage::layoutCards()
{
    // Cards go row by row: with 2 columns, the card at index 4 lands in row 4/2 = 2, column 4%2 =
    // 0.
    m_columns = columnCount();
    // Removing the cards first lets the same cards be added again at new cells without duplicates.
    for (VoiceCard *card : std::as_const(m_cards))
        m_gridLayout->removeWidget(card);
    for (int column = 0; column < 3; ++column)
        m_gridLayout->setColumnStretch(column, column < m_columns ? 1 : 0);
    for (int i = 0; i < m_cards.size(); ++i) {
        m_gridLayout->addWidget(m_cards.at(i), i / m_columns, i % m_columns);
        m_cards.at(i)->show();
    }
    // Tab runs through the cards in reading order, and through each card's buttons before
    // the next card (ordering the cards alone would skip their buttons).
    QWidget *previous = nullptr;
    for (VoiceCard *card : std::as_const(m_cards)) {
        for (QWidget *stop : card->tabStops()) {
            if (previous)
                setTabOrder(previous, stop);
            previous = stop;
        }
    }
}

void VoiceLibraryPage::askDelete(const QString &voiceId)
{
    // Requests for an id the store no longer has, or made while a delete runs, are dropped.
    const std::optional<Voice> voice = m_store.getVoiceById(voiceId);
    if (!voice || m_deleting)
        return;
    m_pendingId = voice->id;
    // The name is copied now, so the overlay text stays put even if the cards are rebuilt.
    m_pendingName = voice->name;
    refreshConfirmBody();
    // Both buttons are enabled again because deleteVoice leaves them disabled after it finishes.
    m_confirmCancel->setEnabled(true);
    m_confirmDelete->setEnabled(true);
    // Sizing and raising the overlay again makes it cover the page and sit above any cards created
    // since construction.
    m_confirm->setGeometry(rect());
    m_confirm->raise();
    m_confirm->show();
    // Focus starts on Cancel, the choice that changes nothing.
    m_confirmCancel->setFocus(Qt::OtherFocusReason);
}

void VoiceLibraryPage::closeConfirm()
{
    // With the id cleared, the delete button's handler does nothing until the next askDelete.
    m_pendingId.clear();
    m_pendingName.clear();
    m_confirm->hide();
}

// Runs the engine delete with both overlay buttons disabled. On success it stops any preview of
// that voice, drops the voice from the store and shows a toast; on failure it logs and reports the
// error. It closes the overlay either way.
QCoro::Task<> VoiceLibraryPage::deleteVoice(QString voiceId)
{
    QPointer<VoiceLibraryPage> self(this);
    m_deleting = true;
    m_confirmCancel->setEnabled(false);
    m_confirmDelete->setEnabled(false);
    bool deleted = false;
    QString failure;
    try {
        co_await m_client.deleteVoice(voiceId);
        deleted = true;
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    } catch (const TaskAbandoned &) {
        throw;
    } catch (...) {
        // An unknown exception leaves no message, so the generic delete error text is shown.
        failure.clear();
    }
    // The page can be destroyed during the await; self is then null and no member is touched.
    if (!self)
        co_return;
    m_deleting = false;
    if (deleted) {
        // The preview stops before the voice leaves the store, so nothing keeps playing a voice
        // that has no card.
        if (m_preview->playingVoiceId() == voiceId)
            m_preview->stop();
        m_store.removeVoice(voiceId);
        m_toasts.success(m_i18n.t(QStringLiteral("voiceLibrary.deleted")));
    } else {
        qWarning().noquote() << "Delete voice error:" << failure;
        m_toasts.error(m_i18n.t(QStringLiteral("common.error")),
                       failure.isEmpty() ? m_i18n.t(QStringLiteral("errors.deleteVoice"))
                                         : failure);
    }
    // A voice whose delete failed stays in the store and can be asked about again.
    closeConfirm();
}
