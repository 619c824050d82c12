/*
 * Shows beta testers what the update feed answers and lets them copy it. The constructor builds a
 * fixed grid of label and value rows, taking the labels from updateDebugRows called with empty
 * inputs. render then refills the values from the store's last debugInfo and a context of account
 * and check state, each time the store or the account signals a change. Showing the panel or
 * pressing refresh starts the store's refreshDebugInfo, whose progress and result come back
 * through that same store signal. The copy button puts updateDebugText of the same inputs on the
 * clipboard.
 */
#include "updatedebugpanel.h"

#include "accountstate.h"
#include "asynctask.h"
#include "i18n.h"
#include "toastservice.h"
#include "updatestore.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtDebug>

namespace {

// Gathers the account's session and profile user ids and the store's last check time;
// availableVersion is filled only when an update is known, otherwise it keeps its default.
UpdateDebugContext contextOf(const UpdateStore &store, const AccountState &auth)
{
    UpdateDebugContext context;
    context.sessionUser = auth.sessionUserId();
    context.profileUser = auth.profileUserId();
    context.lastCheckedAt = store.state().lastCheckedAt;
    if (store.state().availableUpdate)
        context.availableVersion = store.state().availableUpdate->version;
    return context;
}

} // namespace

UpdateDebugPanel::UpdateDebugPanel(UpdateStore &store, AccountState &auth, ToastService &toasts,
                                   I18n &i18n, DiagnosticsLog &log, QWidget *parent)
    : QWidget(parent), m_store(store), m_auth(auth), m_toasts(toasts), m_i18n(i18n), m_log(log)
{
    setObjectName(QStringLiteral("updateDebugPanel"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 0);
    layout->setSpacing(6);
    auto *title = new QLabel(QStringLiteral("Beta Update Debug"), this);
    title->setProperty("role", QStringLiteral("title"));
    auto *text = new QLabel(QStringLiteral("Uses the same auth and track headers as the "
                                           "updater, then requests `latest.json` directly."),
                            this);
    text->setProperty("role", QStringLiteral("hint"));
    text->setWordWrap(true);
    layout->addWidget(title);
    layout->addWidget(text);

    auto *buttons = new QHBoxLayout;
    auto *copyButton = new QPushButton(QStringLiteral("Copy Debug Info"), this);
    copyButton->setObjectName(QStringLiteral("copyDebugInfo"));
    copyButton->setProperty("variant", QStringLiteral("outline"));
    copyButton->setProperty("buttonSize", QStringLiteral("sm"));
    m_refresh = new QPushButton(this);
    m_refresh->setObjectName(QStringLiteral("refreshDebugInfo"));
    m_refresh->setProperty("variant", QStringLiteral("outline"));
    m_refresh->setProperty("buttonSize", QStringLiteral("sm"));
    buttons->addWidget(copyButton);
    buttons->addWidget(m_refresh);
    buttons->addStretch();
    layout->addLayout(buttons);
    connect(copyButton, &QPushButton::clicked, this, &UpdateDebugPanel::copy);
    connect(m_refresh, &QPushButton::clicked, this, &UpdateDebugPanel::refresh);

    m_grid = new QGridLayout;
    m_grid->setHorizontalSpacing(12);
    m_grid->setVerticalSpacing(2);
    // Called with empty info and context only to learn the row labels and their count; one
    // selectable value label per row is made here, named debugValue0, debugValue1 and so on, and
    // render later fills them by index.
    const auto rows = updateDebugRows({}, {});
    for (int i = 0; i < rows.size(); ++i) {
        auto *label = new QLabel(rows.at(i).first, this);
        label->setProperty("role", QStringLiteral("hint"));
        auto *value = new QLabel(this);
        value->setObjectName(QStringLiteral("debugValue%1").arg(i));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        value->setWordWrap(true);
        m_grid->addWidget(label, i, 0, Qt::AlignTop);
        m_grid->addWidget(value, i, 1);
        m_values << value;
    }
    m_grid->setColumnStretch(1, 1);
    layout->addLayout(m_grid);
    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("debugError"));
    m_error->setStyleSheet(QStringLiteral("color: #dc2626;"));
    m_error->setWordWrap(true);
    // Plain text, so a fetch error message is shown exactly as given and never read as rich text.
    m_error->setTextFormat(Qt::PlainText);
    layout->addWidget(m_error);

    // Any store or account change redraws the panel; the render call below fills the values before
    // either signal has fired.
    connect(&m_store, &UpdateStore::changed, this, &UpdateDebugPanel::render);
    connect(&m_auth, &AccountState::changed, this, &UpdateDebugPanel::render);
    render();
}

void UpdateDebugPanel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Every show starts a fresh look at the feed; the store ignores the request while a refresh is
    // already running.
    refresh();
}

void UpdateDebugPanel::refresh()
{
    // Not awaited: the result reaches the panel only through the store's changed signal and
    // render.
    runDetached(m_store.refreshDebugInfo(), m_log, QStringLiteral("[UpdateStore] debug refresh"));
}

void UpdateDebugPanel::render()
{
    // Before any fetch the store holds no debugInfo, so a default-built one is rendered.
    const UpdateDebugInfo info = m_store.state().debugInfo.value_or(UpdateDebugInfo{});
    const auto rows = updateDebugRows(info, contextOf(m_store, m_auth));
    // Bounded by both counts, so if updateDebugRows returns a different number of rows than the
    // labels built in the constructor, the extra ones are skipped.
    for (int i = 0; i < rows.size() && i < m_values.size(); ++i)
        m_values.at(i)->setText(rows.at(i).second);
    // The error line appears only when the fetch recorded an error, such as the store's "No
    // network".
    m_error->setVisible(!info.error.isEmpty());
    m_error->setText(QStringLiteral("Debug fetch error: ") + info.error);
    // While a refresh runs the button is disabled and relabelled, matching the store's own guard
    // against overlapping refreshes.
    const bool refreshing = m_store.state().isRefreshingDebug;
    m_refresh->setText(refreshing ? QStringLiteral("Refreshing")
                                  : QStringLiteral("Refresh Debug Info"));
    m_refresh->setEnabled(!refreshing);
}

QString UpdateDebugPanel::debugText() const
{
    // Uses the same inputs as render, so the copied text matches what the panel last showed.
    return updateDebugText(m_store.state().debugInfo.value_or(UpdateDebugInfo{}),
                           contextOf(m_store, m_auth));
}

void UpdateDebugPanel::copy()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    // With no clipboard the failure is logged and shown as an error toast, and nothing is copied.
    if (!clipboard) {
        qCritical().noquote() << "Failed to copy update debug info:"
                              << "no clipboard";
        m_toasts.error(m_i18n.t(QStringLiteral("settings.updateDebugCopyFailed")));
        return;
    }
    clipboard->setText(debugText());
    m_toasts.success(m_i18n.t(QStringLiteral("settings.updateDebugCopied")));
}
