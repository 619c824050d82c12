/*
 * The History page: a search box over a list of past results, with a player, "use again" and
 * delete actions for the current row. reload fills HistoryListModel from the HistoryLog (all
 * entries or a search) whenever the query or the log changes, keeps the selected id where it can,
 * and showSelection then points the player at the current row's file unless it is missing.
 * Deleting goes through the confirm overlay: the id is stored at ask time, looked up again on
 * confirm, and deleteEntry releases the player before removing the file and then the record.
 */
#include "historypage.h"

#include "accessiblerole.h"
#include "asynctask.h"
#include "audioplayer.h"
#include "confirmoverlay.h"
#include "diagnosticslog.h"
#include "exportflow.h"
#include "historylist.h"
#include "i18n.h"
#include "taskabandoned.h"
#include "theme.h"
#include "titlestore.h"
#include "toastservice.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

HistoryPage::HistoryPage(Services services, QWidget *parent)
    : QWidget(parent), m_s(std::move(services))
{
    setObjectName(QStringLiteral("historyPage"));
    // Without an injected clock, relative times are measured against the system time.
    if (!m_s.now)
        m_s.now = [] { return QDateTime::currentMSecsSinceEpoch(); };
    m_model = new HistoryListModel(m_s.i18n, m_s.now, this);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);

    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("historySearch"));
    m_search->setClearButtonEnabled(true);
    layout->addWidget(m_search);

    m_list = new QListView(this);
    m_list->setObjectName(QStringLiteral("historyList"));
    m_list->setModel(m_model);
    m_list->setItemDelegate(new HistoryRowDelegate(m_s.theme, m_s.i18n, m_list));
    // Safe because the delegate's sizeHint depends only on the font and width, never on the row.
    m_list->setUniformItemSizes(true);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Needed for the delegate to receive the hover state it paints.
    m_list->setMouseTracking(true);
    m_list->setFrameShape(QFrame::NoFrame);
    // Lets the page catch the Delete key on the list (see eventFilter).
    m_list->installEventFilter(this);
    layout->addWidget(m_list, 1);

    m_empty = new QLabel(this);
    m_empty->setObjectName(QStringLiteral("historyEmpty"));
    m_empty->setProperty("role", QStringLiteral("empty"));
    m_empty->setTextFormat(Qt::PlainText);
    m_empty->setWordWrap(true);
    m_empty->setAlignment(Qt::AlignCenter);
    // The empty label shares the list's stretch; reload shows exactly one of the two.
    layout->addWidget(m_empty, 1);

    m_player = new AudioPlayer(m_s.i18n, m_s.theme, m_s.analytics, this);
    m_player->setObjectName(QStringLiteral("historyPlayer"));
    // Does nothing while the player holds no file, which is the case for a missing file.
    m_player->setOpenFolderAction([this] {
        if (m_s.openFolder && !m_player->filePath().isEmpty())
            m_s.openFolder(m_player->filePath());
    });
    // Export is the player's, as on the generate page.
    m_player->setExportAction([this] { exportSelected(); });
    layout->addWidget(m_player);

    m_actions = new QWidget(this);
    auto *actions = new QHBoxLayout(m_actions);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(8);
    const auto button = [this, actions](const char *name, const char *variant) {
        auto *b = new QPushButton(m_actions);
        b->setObjectName(QLatin1String(name));
        b->setProperty("variant", QLatin1String(variant));
        // Keeps Enter in the page from clicking these buttons.
        b->setAutoDefault(false);
        actions->addWidget(b);
        return b;
    };
    m_useAgain = button("historyUseAgain", "primary");
    actions->addStretch(1);
    m_delete = button("historyDelete", "outline");
    layout->addWidget(m_actions);

    // Sized to cover the whole page in resizeEvent.
    m_confirm = new ConfirmOverlay(m_s.theme, QStringLiteral("historyDelete"), this);

    connect(m_search, &QLineEdit::textChanged, this, [this] { reload(); });
    connect(m_list->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this] { showSelection(); });
    connect(m_list, &QListView::activated, this, [this] { playSelected(); });
    connect(m_useAgain, &QPushButton::clicked, this, [this] { useSelectedAgain(); });
    connect(m_delete, &QPushButton::clicked, this, [this] { askDeleteSelected(); });
    connect(m_confirm, &ConfirmOverlay::cancelled, this, [this] {
        m_pendingDelete.clear();
        m_confirm->hide();
        m_list->setFocus(Qt::OtherFocusReason);
    });
    connect(m_confirm, &ConfirmOverlay::confirmed, this, [this] {
        // The entry is fetched again by id, because the log may have changed since the question
        // was asked; if it is gone, the overlay is just closed.
        const std::optional<HistoryEntry> entry = m_s.history.entry(m_pendingDelete);
        if (!entry) {
            m_confirm->hide();
            return;
        }
        deleteEntry(*entry);
    });
    // Any change to the log, including one made by deleteEntry, rebuilds the list.
    connect(&m_s.history, &HistoryLog::changed, this, [this] { reload(); });
    connect(&m_s.i18n, &I18n::localeChanged, this, [this] {
        retranslate();
        // The rows build their text through i18n at paint time, so the viewport must repaint to
        // pick up the new locale.
        m_list->viewport()->update();
    });

    retranslate();
    reload();
}

HistoryPage::~HistoryPage() = default;

void HistoryPage::retranslate()
{
    I18n &i18n = m_s.i18n;
    m_search->setPlaceholderText(i18n.t(QStringLiteral("history.search")));
    m_search->setAccessibleName(i18n.t(QStringLiteral("history.search")));
    m_list->setAccessibleName(i18n.t(QStringLiteral("history.listLabel")));
    m_useAgain->setText(i18n.t(QStringLiteral("history.useAgain")));
    m_delete->setText(i18n.t(QStringLiteral("history.delete")));
    m_confirm->title()->setText(i18n.t(QStringLiteral("history.deleteTitle")));
    // The translation is HTML-escaped so any markup characters in it are shown as plain text.
    m_confirm->body()->setText(i18n.t(QStringLiteral("history.deleteBody")).toHtmlEscaped());
    m_confirm->cancelButton()->setText(i18n.t(QStringLiteral("common.cancel")));
    m_confirm->confirmButton()->setText(i18n.t(QStringLiteral("history.delete")));
    refreshEmptyText();
}

void HistoryPage::refreshEmptyText()
{
    const QString query = m_search->text().trimmed();
    // An empty history and a search with no hits get different messages; the latter names the
    // query.
    m_empty->setText(query.isEmpty() ? m_s.i18n.t(QStringLiteral("nav.historyEmpty"))
                                     : m_s.i18n.t(QStringLiteral("history.noMatch"),
                                                  {{QStringLiteral("query"), query}}));
}

void HistoryPage::reload()
{
    // Read before setEntries, since resetting the model clears the view's current index.
    const QString keep = selectedId();
    const QString query = m_search->text().trimmed();
    m_model->setEntries(query.isEmpty() ? m_s.history.entries() : m_s.history.search(query));
    const bool any = m_model->rowCount() > 0;
    m_list->setVisible(any);
    m_empty->setVisible(!any);
    refreshEmptyText();
    int row = m_model->rowOf(keep);
    // A kept id that no longer matches falls back to the first row; with no rows nothing is
    // selected and showSelection hides the player and actions.
    if (row < 0 && any)
        row = 0;
    if (row >= 0)
        m_list->setCurrentIndex(m_model->index(row));
    showSelection();
}

std::optional<HistoryEntry> HistoryPage::selectedEntry() const
{
    const QModelIndex current = m_list->currentIndex();
    // Returns a copy, so callers keep a valid entry even if the model is reset meanwhile.
    if (!current.isValid() || current.row() >= m_model->entries().size())
        return std::nullopt;
    return m_model->entries().at(current.row());
}

QString HistoryPage::selectedId() const
{
    const std::optional<HistoryEntry> entry = selectedEntry();
    return entry ? entry->id : QString();
}

void HistoryPage::showSelection()
{
    const std::optional<HistoryEntry> entry = selectedEntry();
    const bool missing = !entry || m_model->isMissing(m_list->currentIndex().row());
    const QString path = entry && !missing ? entry->filePath : QString();
    // Only a changed path resets the player, so a reload that keeps the same row does not
    // interrupt playback.
    if (m_player->filePath() != path) {
        m_player->setFilePath(path);
        m_player->setSource(path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path));
        m_player->setDuration(entry && !missing ? entry->durationSeconds : 0);
    }
    // Shown for any selected entry, even one whose file is missing, so it can still be deleted or
    // used again.
    m_player->setVisible(entry.has_value());
    m_actions->setVisible(entry.has_value());
    m_useAgain->setEnabled(entry.has_value());
    m_delete->setEnabled(entry.has_value());
}

void HistoryPage::playSelected()
{
    // Syncs the player with the current row first; for a missing file the path stays empty and
    // nothing plays.
    showSelection();
    if (!m_player->filePath().isEmpty())
        m_player->togglePlay();
}

void HistoryPage::useSelectedAgain()
{
    if (const std::optional<HistoryEntry> entry = selectedEntry(); entry && m_s.useAgain)
        m_s.useAgain(*entry);
}

void HistoryPage::exportSelected()
{
    const std::optional<HistoryEntry> entry = selectedEntry();
    // A missing file leaves the player without a path, so export is skipped for it.
    if (!entry || m_player->filePath().isEmpty())
        return;
    runDetached(m_s.exporter.run(entry->filePath, QFileInfo(entry->filePath).completeBaseName()),
                m_s.log, QStringLiteral("[History] export"));
}

void HistoryPage::askDeleteSelected()
{
    const std::optional<HistoryEntry> entry = selectedEntry();
    // While the overlay is up, a second request (such as a repeated Delete key) is ignored and
    // does not replace the pending id.
    if (!entry || m_confirm->isVisible())
        return;
    // Only the id is kept; the confirmed handler looks the entry up again.
    m_pendingDelete = entry->id;
    m_confirm->ask();
}

void HistoryPage::deleteEntry(const HistoryEntry &entry)
{
    // The player lets go of the file first: a clip that is playing holds it open.
    if (m_player->filePath() == entry.filePath) {
        m_player->setSource(QUrl());
        m_player->setFilePath(QString());
    }
    QString failure;
    // A file already gone counts as removed, so its record can still be deleted.
    if (!entry.filePath.isEmpty() && QFileInfo::exists(entry.filePath)) {
        QFile file(entry.filePath);
        if (!file.remove())
            failure = file.errorString();
    }
    // The record is removed only after the file is, so a failed file removal leaves the entry
    // listed.
    if (failure.isEmpty() && !m_s.history.remove(entry.id))
        failure = m_s.i18n.t(QStringLiteral("history.recordNotRemoved"));
    m_pendingDelete.clear();
    m_confirm->hide();
    if (failure.isEmpty()) {
        m_s.toasts.success(m_s.i18n.t(QStringLiteral("history.deleted")));
    } else {
        qWarning().noquote() << "[History] Delete failed:" << failure;
        m_s.toasts.error(m_s.i18n.t(QStringLiteral("history.deleteFailed"),
                                    {{QStringLiteral("reason"), failure}}));
        // On failure the player, released above, is pointed back at the selection.
        showSelection();
    }
    m_list->setFocus(Qt::OtherFocusReason);
}

void HistoryPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_s.titles.setTitleKey(QStringLiteral("nav.history"));
}

void HistoryPage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The overlay always covers the full page.
    m_confirm->setGeometry(rect());
}

bool HistoryPage::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Only a plain Delete asks; with modifiers the key goes on to the list, and it is consumed
        // here so the list does not handle it too.
        if (key->key() == Qt::Key_Delete && key->modifiers() == Qt::NoModifier) {
            askDeleteSelected();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
