/*
 * Builds one model's card and keeps it in step with the ModelCardData it is given: the constructor
 * lays out the head row, description, tag row, progress row and problem line once, and setData
 * stores the data and calls refresh, which redraws every part in place. refresh also runs on
 * locale and theme changes and when the delete confirmation times out. The card never acts on a
 * model itself; presses become downloadRequested, activateRequested or deleteRequested carrying
 * the model id. Delete needs two presses within five seconds, tracked by a single-shot timer that
 * refresh cancels whenever deleting stops being allowed.
 */
#include "modelcard.h"

#include "accessiblename.h"
#include "accessiblerole.h"
#include "i18n.h"
#include "iconset.h"
#include "modelstore.h"
#include "theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// Makes a fixed-size square label drawing the named icon in the given colour; used for the tag
// row, which is rebuilt whenever its tags or the muted colour change.
QLabel *iconLabel(const QString &icon, const QColor &colour, int size, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setFixedSize(size, size);
    label->setPixmap(IconSet::icon(icon, colour).pixmap(size, size));
    return label;
}

} // namespace

ModelCard::ModelCard(I18n &i18n, Theme &theme, QWidget *parent)
    : QFrame(parent), m_i18n(i18n), m_theme(theme)
{
    setProperty("role", QStringLiteral("card"));
    // Strong focus lets the card be reached with Tab, so keyPressEvent can activate it without a
    // mouse.
    setFocusPolicy(Qt::StrongFocus);
    AccessibleRole::set(this, QAccessible::ListItem);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 14, 16, 14);
    outer->setSpacing(8);

    auto *head = new QHBoxLayout;
    head->setSpacing(8);
    m_icon = new QLabel(this);
    m_icon->setFixedSize(20, 20);
    head->addWidget(m_icon);
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("modelTitle"));
    m_title->setProperty("role", QStringLiteral("title"));
    head->addWidget(m_title);
    m_activeBadge = new QLabel(this);
    m_activeBadge->setObjectName(QStringLiteral("activeBadge"));
    m_activeBadge->setProperty("role", QStringLiteral("badge"));
    head->addWidget(m_activeBadge);
    head->addStretch(1);
    m_busy = new QLabel(this);
    m_busy->setObjectName(QStringLiteral("modelBusy"));
    m_busy->setProperty("role", QStringLiteral("muted"));
    head->addWidget(m_busy);
    m_action = new QPushButton(this);
    m_action->setObjectName(QStringLiteral("modelAction"));
    m_action->setProperty("buttonSize", QStringLiteral("sm"));
    // The one action button serves download, retry and retry-connection alike; refresh only
    // changes its text and variant, so every case emits downloadRequested.
    connect(m_action, &QPushButton::clicked, this, [this] { Q_EMIT downloadRequested(modelId()); });
    head->addWidget(m_action);
    m_activate = new QPushButton(this);
    m_activate->setObjectName(QStringLiteral("modelActivate"));
    m_activate->setProperty("variant", QStringLiteral("outline"));
    m_activate->setProperty("buttonSize", QStringLiteral("sm"));
    connect(m_activate, &QPushButton::clicked, this,
            [this] { Q_EMIT activateRequested(modelId()); });
    head->addWidget(m_activate);
    m_delete = new QPushButton(this);
    m_delete->setObjectName(QStringLiteral("modelDelete"));
    m_delete->setProperty("variant", QStringLiteral("ghost"));
    m_delete->setProperty("buttonSize", QStringLiteral("sm"));
    // While this single-shot timer runs, the delete button is armed: refresh reads isActive() to
    // show the confirm text and the destructive look, and the timeout calls refresh to put the
    // plain Delete back.
    m_deleteArmed = new QTimer(this);
    m_deleteArmed->setSingleShot(true);
    m_deleteArmed->setInterval(5000);
    connect(m_deleteArmed, &QTimer::timeout, this, &ModelCard::refresh);
    // First press starts the 5 s timer and redraws as "confirm"; a second press while it runs
    // stops it, redraws as plain Delete, then emits. A press after the timeout starts over.
    connect(m_delete, &QPushButton::clicked, this, [this] {
        if (m_deleteArmed->isActive()) {
            m_deleteArmed->stop();
            refresh();
            Q_EMIT deleteRequested(modelId());
            return;
        }
        m_deleteArmed->start();
        refresh();
    });
    head->addWidget(m_delete);
    outer->addLayout(head);

    m_description = new QLabel(this);
    m_description->setObjectName(QStringLiteral("modelDescription"));
    m_description->setProperty("role", QStringLiteral("hint"));
    m_description->setWordWrap(true);
    outer->addWidget(m_description);

    m_tagsRow = new QWidget(this);
    m_tagsLayout = new QHBoxLayout(m_tagsRow);
    m_tagsLayout->setContentsMargins(0, 0, 0, 0);
    m_tagsLayout->setSpacing(6);
    outer->addWidget(m_tagsRow);

    m_progressRow = new QWidget(this);
    auto *progress = new QVBoxLayout(m_progressRow);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(4);
    auto *progressTexts = new QHBoxLayout;
    m_speed = new QLabel(m_progressRow);
    m_speed->setObjectName(QStringLiteral("downloadSpeed"));
    m_speed->setProperty("role", QStringLiteral("muted"));
    progressTexts->addWidget(m_speed);
    progressTexts->addStretch(1);
    m_percent = new QLabel(m_progressRow);
    m_percent->setObjectName(QStringLiteral("downloadPercent"));
    progressTexts->addWidget(m_percent);
    progress->addLayout(progressTexts);
    m_progress = new QProgressBar(m_progressRow);
    m_progress->setObjectName(QStringLiteral("downloadProgress"));
    // The bar works in whole percent; refresh clamps the value into this range while the text
    // beside it shows the raw number.
    m_progress->setRange(0, 100);
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(6);
    progress->addWidget(m_progress);
    outer->addWidget(m_progressRow);

    m_problem = new QLabel(this);
    m_problem->setObjectName(QStringLiteral("modelProblem"));
    m_problem->setWordWrap(true);
    outer->addWidget(m_problem);

    // Texts, icon colours and style sheets all come from the locale and palette, so either change
    // needs a full refresh.
    connect(&m_i18n, &I18n::localeChanged, this, &ModelCard::refresh);
    connect(&m_theme, &Theme::themeChanged, this, &ModelCard::refresh);
}

// "offline" counts as failed too, so it gets the red outline and the failure line; refresh checks
// for it first to give it its own button text.
bool ModelCard::isFailed() const
{
    const QString &status = m_data.model.status;
    return status == u"failed" || status == u"error" || status == u"offline";
}

bool ModelCard::isDownloading() const
{
    return m_data.downloading || m_data.model.status == u"downloading";
}

// Activation is offered only for a ready, inactive model on a card built with offerActivate and
// with no switch or initialisation under way; the click, key and cursor paths all go through this.
bool ModelCard::canActivate() const
{
    return isReady() && !m_data.active && m_data.offerActivate && !m_data.switching &&
           !m_data.initializing;
}

// Unlike activation, a corrupted model can be deleted, but never during a download; offerActivate
// is required here too, so cards without it never show Delete.
bool ModelCard::canDelete() const
{
    return (isReady() || isCorrupted()) && !m_data.active && m_data.offerActivate &&
           !m_data.switching && !m_data.initializing && !isDownloading();
}

void ModelCard::setData(const ModelCardData &data)
{
    m_data = data;
    // The object name carries the model id, so a card can be found by name among its siblings.
    setObjectName(QStringLiteral("modelCard:") + data.model.id);
    refresh();
}

// Safe to call at any rate: parts with costly redraws compare against the last shown state, the
// rest are plain setters.
void ModelCard::refresh()
{
    const Palette &palette = m_theme.palette();
    // Rank 0 gets the zap icon in the warning colour, rank 1 the globe in accent, every other rank
    // the database icon in muted text.
    const int rank = ModelStore::rankOf(m_data.model.id);
    const QString icon = rank == 0   ? QStringLiteral("zap")
                         : rank == 1 ? QStringLiteral("globe")
                                     : QStringLiteral("database");
    const QColor iconColour = rank == 0   ? palette.warning
                              : rank == 1 ? palette.accent
                                          : palette.mutedText;
    // The costly parts (icons drawn from SVG, rebuilt tags, style sheets) are redone only when
    // what they show changed: during a download every card is refreshed every second.
    const QString iconKey = icon + iconColour.name();
    if (iconKey != m_shownIcon) {
        m_shownIcon = iconKey;
        m_icon->setPixmap(IconSet::icon(icon, iconColour).pixmap(20, 20));
    }
    m_title->setText(m_data.title);

    m_activeBadge->setVisible(m_data.active);
    m_activeBadge->setText(QStringLiteral("✓ ") +
                           m_i18n.t(QStringLiteral("settings.modelTab.active")));

    const bool busy = m_data.switching || m_data.initializing;
    m_busy->setVisible(busy);
    m_busy->setText(m_data.initializing ? m_i18n.t(QStringLiteral("welcome.initializing"))
                                        : m_i18n.t(QStringLiteral("settings.modelTab.switching")));

    // Download or retry is offered only when nothing else is happening: not busy, not ready, not
    // active, not downloading. A corrupted or failed model therefore shows Retry here.
    const bool offerDownload = !busy && !isReady() && !m_data.active && !isDownloading();
    m_action->setVisible(offerDownload);
    QString variant = QStringLiteral("destructive");
    // Checked before isFailed, which is also true for "offline", so offline gets the
    // retry-connection text rather than plain retry.
    if (m_data.model.status == u"offline") {
        m_action->setText(m_i18n.t(QStringLiteral("welcome.retryConnection")));
    } else if (isFailed() || isCorrupted()) {
        m_action->setText(m_i18n.t(QStringLiteral("settings.modelTab.retry")));
    } else {
        m_action->setText(
            m_data.downloadLabel.value_or(m_i18n.t(QStringLiteral("welcome.download"))));
        variant = QStringLiteral("primary");
    }
    m_action->setAccessibleName(m_action->text() + QLatin1Char(' ') + m_data.title);
    // Style sheet rules keyed on the variant property are not reapplied when it changes, so the
    // button is unpolished and polished, but only when the value really differs.
    if (m_action->property("variant").toString() != variant) {
        m_action->setProperty("variant", variant);
        m_action->style()->unpolish(m_action);
        m_action->style()->polish(m_action);
    }

    // Always in view where it applies: offered only on hover, it could not be found without a
    // mouse and made the card grow under the pointer.
    m_activate->setText(m_i18n.t(QStringLiteral("settings.modelTab.activate")));
    m_activate->setAccessibleName(m_activate->text() + QLatin1Char(' ') + m_data.title);
    m_activate->setVisible(canActivate());

    // If the model can no longer be deleted (it became active, started downloading, a switch
    // began), a pending confirmation is dropped so a later press starts over.
    if (!canDelete())
        m_deleteArmed->stop();
    const bool armed = m_deleteArmed->isActive();
    m_delete->setText(m_i18n.t(armed ? QStringLiteral("settings.modelTab.deleteConfirm")
                                     : QStringLiteral("settings.modelTab.delete")));
    m_delete->setAccessibleName(m_delete->text() + QLatin1Char(' ') + m_data.title);
    m_delete->setVisible(canDelete());
    const QString deleteVariant = armed ? QStringLiteral("destructive") : QStringLiteral("ghost");
    if (m_delete->property("variant").toString() != deleteVariant) {
        m_delete->setProperty("variant", deleteVariant);
        m_delete->style()->unpolish(m_delete);
        m_delete->style()->polish(m_delete);
    }

    m_description->setText(m_data.description);
    m_description->setVisible(!m_data.description.isEmpty());

    // The key holds the muted colour and every tag's icon, text and tooltip; a theme change or any
    // tag edit therefore rebuilds the row, while an identical poll leaves it alone.
    QStringList tagsKey{palette.mutedText.name()};
    for (const ModelCardData::Tag &tag : std::as_const(m_data.tags))
        tagsKey << tag.icon << tag.text << tag.toolTip;
    if (tagsKey != m_shownTags) {
        m_shownTags = tagsKey;
        // takeAt(0) until it returns null empties the layout, including the old stretch; the
        // stretch has no widget, so only real labels get deleted.
        while (QLayoutItem *item = m_tagsLayout->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const ModelCardData::Tag &tag : std::as_const(m_data.tags)) {
            if (!tag.icon.isEmpty())
                m_tagsLayout->addWidget(iconLabel(tag.icon, palette.mutedText, 14, m_tagsRow));
            auto *text = new QLabel(tag.text, m_tagsRow);
            text->setProperty("role", QStringLiteral("muted"));
            text->setToolTip(tag.toolTip);
            m_tagsLayout->addWidget(text);
        }
        // The stretch goes back last so the tags stay packed to the left.
        m_tagsLayout->addStretch(1);
    }
    m_tagsRow->setVisible(!m_data.tags.isEmpty());

    const bool downloading = isDownloading();
    m_progressRow->setVisible(downloading);
    // Missing progress reads as 0 and fractions are cut off, e.g. 99.7 becomes 99.
    const int percent = int(m_data.model.downloadPercent.value_or(0));
    m_speed->setText(
        m_data.model.downloadSpeed.value_or(m_i18n.t(QStringLiteral("welcome.downloading"))));
    m_percent->setText(QString::number(percent) + QLatin1Char('%'));
    // The text keeps the raw number while the bar is held to 0..100: 105 shows "105%" with a full
    // bar.
    m_progress->setValue(std::clamp(percent, 0, 100));
    setAccessibleNameIfChanged(m_progress,
                               m_data.title + QStringLiteral(": ") +
                                   m_i18n.t(QStringLiteral("welcome.downloading")),
                               false);
    setAccessibleNameIfChanged(this, m_data.title, false);

    // A download in progress hides the problem line, so a retry does not show the old failure
    // beside its progress.
    m_problem->setVisible(!downloading && (isCorrupted() || isFailed()));
    // Corrupted takes precedence over the general failure text.
    m_problem->setText(isCorrupted() ? m_i18n.t(QStringLiteral("welcome.corrupted"))
                                     : m_i18n.t(QStringLiteral("settings.modelTab.failed")));
    const QString problemSheet = QStringLiteral("color: %1;").arg(palette.danger.name());
    // Setting a style sheet restyles the widget, so it is set only when the text differs.
    if (m_problem->styleSheet() != problemSheet)
        m_problem->setStyleSheet(problemSheet);

    // A failed or corrupted card is outlined as an error.
    const QString cardSheet =
        (isCorrupted() || isFailed()) && !downloading
            ? QStringLiteral("ModelCard { border: 1px solid %1; }").arg(palette.danger.name())
            : QString();
    if (styleSheet() != cardSheet)
        setStyleSheet(cardSheet);
    // The pointer hints at the same rule the click and key handlers use.
    setCursor(canActivate() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setAccessibleName(m_data.title);
}

void ModelCard::mouseReleaseEvent(QMouseEvent *event)
{
    QFrame::mouseReleaseEvent(event);
    // The base handler runs first; a left-button release then activates the card when canActivate
    // allows it.
    if (event->button() == Qt::LeftButton && canActivate())
        Q_EMIT activateRequested(modelId());
}

void ModelCard::keyPressEvent(QKeyEvent *event)
{
    // Return, Enter and Space activate an activatable card and are consumed; any other key, or any
    // key on a card that cannot be activated, goes to QFrame.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
         event->key() == Qt::Key_Space) &&
        canActivate()) {
        Q_EMIT activateRequested(modelId());
        return;
    }
    QFrame::keyPressEvent(event);
}
