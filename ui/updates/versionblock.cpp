/*
 * Builds the settings row that shows the current version and the update button, with a download
 * progress area and the beta debug panel beneath. The download object comes from
 * UpdateDownload::of, so every block built for one store shares it and a running download
 * reappears in a new block. render rebuilds all text and visibility from three sources: the
 * store's state, the download's state and the account. It runs on changes to any of them and on a
 * locale change. The single button's action follows the same precedence as render: restart when a
 * download is ready, else update when a release is known, else check.
 */
#include "versionblock.h"

#include "accountstate.h"
#include "asynctask.h"
#include "i18n.h"
#include "iconset.h"
#include "shellservices.h"
#include "updatedebugpanel.h"
#include "updatedownload.h"
#include "updatestore.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

VersionBlock::VersionBlock(UpdateStore &store, ShellServices &services, ToastService &toasts,
                           I18n &i18n, AccountState &auth, DiagnosticsLog &log,
                           std::function<qint64()> clockMs, QWidget *parent)
    : QWidget(parent), m_store(store), m_services(services), m_i18n(i18n), m_auth(auth), m_log(log),
      m_download(&UpdateDownload::of(store, services, toasts, i18n, std::move(clockMs)))
{
    setObjectName(QStringLiteral("versionBlock"));
    setProperty("role", QStringLiteral("row"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 14, 16, 14);
    outer->setSpacing(8);

    auto *top = new QHBoxLayout;
    top->setSpacing(16);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *titleLine = new QHBoxLayout;
    titleLine->setSpacing(8);
    m_title = new QLabel(QStringLiteral("Version"), this);
    m_title->setProperty("role", QStringLiteral("title"));
    m_betaBadge = new QLabel(QStringLiteral("Beta"), this);
    m_betaBadge->setObjectName(QStringLiteral("betaBadge"));
    m_betaBadge->setProperty("role", QStringLiteral("badge"));
    titleLine->addWidget(m_title);
    titleLine->addWidget(m_betaBadge);
    titleLine->addStretch();
    texts->addLayout(titleLine);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("versionText"));
    m_status->setProperty("role", QStringLiteral("hint"));
    m_status->setWordWrap(true);
    texts->addWidget(m_status);
    top->addLayout(texts, 1);
    m_button = new QPushButton(this);
    m_button->setObjectName(QStringLiteral("updateButton"));
    m_button->setProperty("buttonSize", QStringLiteral("sm"));
    connect(m_button, &QPushButton::clicked, this, &VersionBlock::onButton);
    top->addWidget(m_button, 0, Qt::AlignVCenter);
    outer->addLayout(top);

    m_progressRow = new QWidget(this);
    m_progressRow->setObjectName(QStringLiteral("downloadProgress"));
    auto *progress = new QVBoxLayout(m_progressRow);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(4);
    auto *barLine = new QHBoxLayout;
    m_progressBar = new QProgressBar(m_progressRow);
    m_progressBar->setObjectName(QStringLiteral("downloadBar"));
    m_progressBar->setRange(0, 100);
    m_progressBar->setTextVisible(false);
    m_progressBar->setFixedHeight(8);
    m_spinner = new QProgressBar(m_progressRow);
    m_spinner->setObjectName(QStringLiteral("downloadSpinner"));
    m_spinner->setRange(0, 0); // busy: the size is not known yet
    m_spinner->setTextVisible(false);
    m_spinner->setFixedSize(48, 8);
    m_preparing = new QLabel(m_progressRow);
    m_preparing->setObjectName(QStringLiteral("preparingDownload"));
    m_preparing->setProperty("role", QStringLiteral("hint"));
    barLine->addWidget(m_progressBar, 1);
    barLine->addWidget(m_spinner);
    barLine->addWidget(m_preparing, 1);
    progress->addLayout(barLine);
    auto *figures = new QHBoxLayout;
    m_sizes = new QLabel(m_progressRow);
    m_sizes->setObjectName(QStringLiteral("downloadSizes"));
    m_sizes->setProperty("role", QStringLiteral("hint"));
    m_speed = new QLabel(m_progressRow);
    m_speed->setObjectName(QStringLiteral("downloadSpeed"));
    m_speed->setProperty("role", QStringLiteral("hint"));
    m_cancel = new QToolButton(m_progressRow);
    m_cancel->setObjectName(QStringLiteral("cancelDownload"));
    m_cancel->setIconSize(QSize(16, 16));
    m_cancel->setProperty("variant", QStringLiteral("ghost"));
    // Cancel goes straight to the shared download object, not through this block.
    connect(m_cancel, &QToolButton::clicked, m_download, &UpdateDownload::cancel);
    figures->addWidget(m_sizes);
    figures->addStretch();
    figures->addWidget(m_speed);
    figures->addWidget(m_cancel);
    progress->addLayout(figures);
    outer->addWidget(m_progressRow);

    // Built for every user; render shows it only to beta testers.
    m_debugPanel = new UpdateDebugPanel(store, auth, toasts, i18n, log, this);
    outer->addWidget(m_debugPanel);

    connect(&m_store, &UpdateStore::changed, this, &VersionBlock::render);
    connect(m_download, &UpdateDownload::changed, this, &VersionBlock::render);
    connect(&m_auth, &AccountState::changed, this, &VersionBlock::render);
    connect(&m_i18n, &I18n::localeChanged, this, &VersionBlock::render);
    render();
}

void VersionBlock::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The current version is read on each show, not in the constructor, so until the first show
    // the status prints "..." in its place.
    m_currentVersion = m_services.appVersion();
    // Drawn in the palette of the moment, which follows the theme.
    m_cancel->setIcon(
        IconSet::icon(QStringLiteral("circle-x"), palette().color(QPalette::WindowText)));
    render();
}

void VersionBlock::render()
{
    const UpdateDownload::State &download = m_download->state();
    const auto &known = m_store.state().availableUpdate;
    m_title->setText(m_i18n.t(QStringLiteral("settings.version")));
    const QString current =
        m_i18n.t(QStringLiteral("settings.currentVersion"),
                 {{QStringLiteral("version"),
                   m_currentVersion.isEmpty() ? QStringLiteral("...") : m_currentVersion}});
    const QString available = m_i18n.t(QStringLiteral("settings.updateAvailable"));
    // Status precedence: a running download, then a finished one, then a known update, then the
    // current version alone; for example, a known update reads as the current-version text, " • ",
    // the available text and ": v2.0".
    if (download.isDownloading) {
        m_status->setText(m_i18n.t(QStringLiteral("settings.downloading")) + QStringLiteral(" v") +
                          download.newVersion);
    } else if (download.isReadyToInstall) {
        m_status->setText(m_i18n.t(QStringLiteral("settings.updateDownloaded")));
    } else if (known) {
        m_status->setText(current + QStringLiteral(" • ") + available + QStringLiteral(": v") +
                          known->version);
    } else {
        m_status->setText(current);
    }

    // The badge and the debug panel both follow the account's beta flag.
    const bool beta = m_auth.isBetaTester();
    m_betaBadge->setVisible(beta);
    m_debugPanel->setVisible(beta);

    // Without an updater (no release feed configured, or a package manager owns the install)
    // there is nothing to check: the block shows the version alone.
    m_button->setVisible(!download.isDownloading &&
                         (m_services.updater() || download.isReadyToInstall));
    // Ready to install wins over a known update because the download already happened; both use
    // the primary variant, while the check button uses outline and is disabled during a check.
    if (download.isReadyToInstall) {
        m_button->setText(m_i18n.t(QStringLiteral("settings.restartNow")));
        m_button->setProperty("variant", QStringLiteral("primary"));
        m_button->setEnabled(true);
    } else if (known) {
        m_button->setText(m_i18n.t(QStringLiteral("settings.updateAndRestart")));
        m_button->setProperty("variant", QStringLiteral("primary"));
        m_button->setEnabled(true);
    } else {
        const bool checking = m_store.state().isChecking;
        m_button->setText(m_i18n.t(checking ? QStringLiteral("settings.checking")
                                            : QStringLiteral("settings.checkUpdate")));
        m_button->setProperty("variant", QStringLiteral("outline"));
        m_button->setEnabled(!checking);
    }
    // Unpolishing and polishing make the style re-read the variant property just set; without them
    // the button keeps its previous look.
    m_button->style()->unpolish(m_button);
    m_button->style()->polish(m_button);

    m_progressRow->setVisible(download.isDownloading);
    // Determinate only when the download reported a positive total; otherwise the busy spinner and
    // the preparing text are shown in place of the bar.
    const bool determinate = download.isProgressDeterminate && download.totalBytes > 0;
    m_progressBar->setVisible(determinate);
    m_progressBar->setValue(download.progressPercent);
    m_spinner->setVisible(!determinate);
    m_preparing->setVisible(!determinate);
    m_preparing->setText(m_i18n.t(QStringLiteral("settings.preparingDownload")));
    // Sizes stay hidden until the total is known, so "0 B / 0 B" is never shown.
    m_sizes->setVisible(download.totalBytes > 0);
    m_sizes->setText(UpdateDownload::formatBytes(download.downloadedBytes) + QStringLiteral(" / ") +
                     UpdateDownload::formatBytes(download.totalBytes));
    // The state's initial speed is "0 KB", shown as "0 KB/s" until the first sample.
    m_speed->setText(download.speed + QStringLiteral("/s"));
    const QString cancel = m_i18n.t(QStringLiteral("common.cancel"));
    m_cancel->setToolTip(cancel);
    m_cancel->setAccessibleName(cancel);
}

void VersionBlock::onButton()
{
    const UpdateDownload::State &download = m_download->state();
    // Same precedence as render, so the action always matches the button's label.
    if (download.isReadyToInstall) {
        m_download->restartNow();
    } else if (m_store.state().availableUpdate) {
        // Not awaited; updateNow reports through toasts and the download's changed signal.
        runDetached(m_download->updateNow(), m_log, QStringLiteral("[UpdateStore] update now"));
    } else {
        runDetached(m_store.checkForUpdate(false), m_log,
                    QStringLiteral("[UpdateStore] manual check"));
        // A manual check by a beta tester also refreshes the debug panel's direct look at the
        // feed.
        if (m_auth.isBetaTester())
            runDetached(m_store.refreshDebugInfo(), m_log,
                        QStringLiteral("[UpdateStore] debug refresh"));
    }
}
