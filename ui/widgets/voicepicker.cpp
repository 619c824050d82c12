/*
 * Builds and runs a voice chooser. A focusable trigger frame shows either a placeholder row or a
 * card for the selected voice, and a popup frame holds a search field, an empty-state label and a
 * scrolling list of voice cards. Each search edit rebuilds the list, ranked by FuzzyMatch over the
 * voice names. Arrow keys in the search field move a highlight index, and Enter or a card's select
 * request goes through pick, which stores the selection, closes the popup and emits voiceSelected.
 * A single PreviewPlayer owned by the widget plays the clips, and its playingChanged signal
 * updates the play state of every card. An event filter on the trigger, the search field and the
 * popup routes clicks and keys, and keeps the expanded state and the focus in step with the
 * popup's visibility.
 */
#include "voicepicker.h"

#include "accessiblerole.h"
#include "fuzzymatch.h"
#include "i18n.h"
#include "iconset.h"
#include "previewplayer.h"
#include "theme.h"
#include "toastservice.h"
#include "voicecard.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

// Caps the scroll area's fixed height. Past this the list scrolls inside the popover instead of
// making it taller.
constexpr int PopoverMaxListHeight = 300;

} // namespace

VoicePicker::VoicePicker(I18n &i18n, Theme &theme, ToastService &toasts, MediaFetch &media,
                         QWidget *parent)
    : QWidget(parent), m_i18n(i18n), m_theme(theme), m_toasts(toasts),
      m_preview(new PreviewPlayer(media, this))
{
    setObjectName(QStringLiteral("voicePicker"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    m_trigger = new QFrame(this);
    m_trigger->setObjectName(QStringLiteral("voicePickerTrigger"));
    m_trigger->setProperty("role", QStringLiteral("card"));
    m_trigger->setFocusPolicy(Qt::StrongFocus);
    m_trigger->setCursor(Qt::PointingHandCursor);
    // Opens a list to choose from: a drop-down to assistive technology.
    AccessibleRole::set(m_trigger, QAccessible::ComboBox);
    AccessibleRole::setExpanded(m_trigger, false);
    m_trigger->setAccessibleName(QStringLiteral("Select voice..."));
    // The filter turns left-button releases and Space, Return, Enter and Down into openPopover.
    m_trigger->installEventFilter(this);
    m_triggerLayout = new QVBoxLayout(m_trigger);
    m_triggerLayout->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_trigger);

    // Shown only while no voice in m_voices matches m_selectedId. Its chevron pixmap is set in
    // refreshTrigger, so it follows theme changes.
    m_placeholder = new QWidget(m_trigger);
    m_placeholder->setObjectName(QStringLiteral("voicePickerPlaceholder"));
    auto *placeholderRow = new QHBoxLayout(m_placeholder);
    placeholderRow->setContentsMargins(12, 14, 12, 14);
    auto *placeholderText = new QLabel(QStringLiteral("Select voice..."), m_placeholder);
    placeholderText->setProperty("role", QStringLiteral("muted"));
    placeholderRow->addWidget(placeholderText, 1);
    auto *chevron = new QLabel(m_placeholder);
    chevron->setObjectName(QStringLiteral("voicePickerChevron"));
    chevron->setFixedSize(16, 16);
    placeholderRow->addWidget(chevron);
    m_triggerLayout->addWidget(m_placeholder);

    // As a Qt::Popup the frame is its own top-level window, and Qt hides it on a click outside.
    // That Hide is handled in eventFilter.
    m_popover = new QFrame(this, Qt::Popup);
    m_popover->setObjectName(QStringLiteral("voicePickerPopover"));
    m_popover->setProperty("role", QStringLiteral("card"));
    m_popover->installEventFilter(this);
    auto *popoverLayout = new QVBoxLayout(m_popover);
    popoverLayout->setContentsMargins(6, 6, 6, 6);
    popoverLayout->setSpacing(4);
    m_search = new QLineEdit(m_popover);
    m_search->setObjectName(QStringLiteral("voicePickerSearch"));
    m_search->setPlaceholderText(QStringLiteral("Search voice..."));
    m_search->setAccessibleName(m_search->placeholderText());
    m_search->setClearButtonEnabled(true);
    m_search->installEventFilter(this);
    // Every edit deletes and rebuilds all list cards and resets the highlight to the first row.
    connect(m_search, &QLineEdit::textChanged, this, &VoicePicker::refreshList);
    popoverLayout->addWidget(m_search);
    m_empty = new QLabel(QStringLiteral("No voice found."), m_popover);
    m_empty->setObjectName(QStringLiteral("voicePickerEmpty"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setContentsMargins(0, 16, 0, 16);
    popoverLayout->addWidget(m_empty);
    m_group = new QLabel(QStringLiteral("Voices"), m_popover);
    m_group->setObjectName(QStringLiteral("voicePickerGroup"));
    m_group->setProperty("role", QStringLiteral("muted"));
    m_group->setContentsMargins(6, 4, 6, 0);
    popoverLayout->addWidget(m_group);
    m_scroll = new QScrollArea(m_popover);
    m_scroll->setObjectName(QStringLiteral("voicePickerList"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_listBody = new QWidget(m_scroll);
    m_listBody->setObjectName(QStringLiteral("voicePickerRows"));
    m_listBody->setAccessibleName(QStringLiteral("Voices"));
    AccessibleRole::set(m_listBody, QAccessible::List);
    m_listLayout = new QVBoxLayout(m_listBody);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(2);
    // The trailing stretch keeps the cards packed at the top. refreshList inserts each card just
    // before it, at count() - 1.
    m_listLayout->addStretch(1);
    m_scroll->setWidget(m_listBody);
    popoverLayout->addWidget(m_scroll, 1);

    connect(m_preview, &PreviewPlayer::playingChanged, this, &VoicePicker::showPlaying);
    connect(m_preview, &PreviewPlayer::failed, this, [this](const QString &message) {
        qWarning().noquote() << "Voice preview failed:" << message;
        m_toasts.error(m_i18n.t(QStringLiteral("voiceLibrary.previewFailed")));
    });
    connect(&m_theme, &Theme::themeChanged, this, &VoicePicker::refreshTrigger);
    // Builds the initial trigger content; with no voices yet, that is the placeholder.
    refreshTrigger();
}

VoicePicker::~VoicePicker()
{
    // The clip goes with the picker; nothing may answer its signals any more.
    m_preview->disconnect(this);
    m_preview->stop();
}

void VoicePicker::setVoices(const QList<Voice> &voices)
{
    m_voices = voices;
    refreshTrigger();
    // A closed popover is not rebuilt here, because openPopover rebuilds the list on every open.
    if (isPopoverOpen())
        refreshList();
}

void VoicePicker::setSelectedVoiceId(const QString &voiceId)
{
    // Skips rebuilding the trigger card when nothing changed. An id that matches no voice is still
    // stored, and the trigger then shows the placeholder.
    if (m_selectedId == voiceId)
        return;
    m_selectedId = voiceId;
    refreshTrigger();
    // Only restyles the existing cards, so the highlight and the scroll position stay.
    for (VoiceCard *card : std::as_const(m_cards))
        card->setSelected(card->voice().id == m_selectedId);
}

bool VoicePicker::isPopoverOpen() const
{
    return m_popover->isVisible();
}

void VoicePicker::openPopover()
{
    if (!isEnabled() || isPopoverOpen())
        return;
    // clear() emits textChanged only when there was text, so the explicit refresh covers an
    // already empty field.
    m_search->clear();
    refreshList();
    // The list is rebuilt before sizing, so adjustSize has already set the height. The popup then
    // matches the trigger's width and sits 4 px below it, in global coordinates.
    m_popover->setFixedWidth(m_trigger->width());
    m_popover->move(m_trigger->mapToGlobal(QPoint(0, m_trigger->height() + 4)));
    m_popover->show();
    m_search->setFocus(Qt::PopupFocusReason);
}

void VoicePicker::closePopover()
{
    m_popover->hide();
}

QStringList VoicePicker::shownVoiceIds() const
{
    QStringList ids;
    for (const VoiceCard *card : m_cards)
        ids << card->voice().id;
    return ids;
}

QString VoicePicker::highlightedVoiceId() const
{
    // A highlight of -1 or one past the end gives an empty id, which the Enter handler treats as
    // nothing to pick.
    return m_highlight >= 0 && m_highlight < m_cards.size() ? m_cards.at(m_highlight)->voice().id
                                                            : QString();
}

VoiceCard *VoicePicker::makeCard(const Voice &voice, QWidget *parent)
{
    auto *card = new VoiceCard(m_i18n, m_theme, parent);
    card->setMode(VoiceCard::Mode::Select);
    card->setVoice(voice);
    // A card is created after earlier playingChanged signals were sent, so it takes the current
    // clip's state here.
    card->setPlaying(m_preview->playingVoiceId() == voice.id);
    connect(card, &VoiceCard::playRequested, this, &VoicePicker::togglePreview);
    return card;
}

void VoicePicker::refreshTrigger()
{
    // Points into m_voices and is used only within this call, before the list can change.
    const Voice *selected = nullptr;
    for (const Voice &voice : std::as_const(m_voices)) {
        if (voice.id == m_selectedId) {
            selected = &voice;
            break;
        }
    }
    // m_triggerCard is a QPointer, so it is null when no card exists. The card is rebuilt on every
    // call, including theme changes.
    delete m_triggerCard;
    if (selected) {
        m_triggerCard = makeCard(*selected, m_trigger);
        m_triggerCard->setObjectName(QStringLiteral("voicePickerSelected"));
        m_triggerCard->setShowArrow(true);
        // Clicking the selected card opens the popover, the same as clicking the trigger.
        connect(m_triggerCard, &VoiceCard::selectRequested, this, &VoicePicker::openPopover);
        m_triggerLayout->addWidget(m_triggerCard);
        m_triggerCard->show();
        // A new card goes to the end of the window's Tab chain; its preview button belongs
        // right after the opener it sits in.
        QWidget *previous = m_trigger;
        for (QWidget *stop : m_triggerCard->tabStops()) {
            if (stop->focusPolicy() & Qt::TabFocus) {
                QWidget::setTabOrder(previous, stop);
                previous = stop;
            }
        }
    }
    m_placeholder->setVisible(!selected);
    if (auto *chevron = m_placeholder->findChild<QLabel *>(QStringLiteral("voicePickerChevron"))) {
        chevron->setPixmap(
            IconSet::icon(QStringLiteral("chevron-down"), m_theme.palette().mutedText)
                .pixmap(16, 16));
    }
    // Assistive technology hears the selected voice's name, or the prompt when nothing is
    // selected.
    m_trigger->setAccessibleName(selected ? selected->name : QStringLiteral("Select voice..."));
}

void VoicePicker::refreshList()
{
    qDeleteAll(m_cards);
    m_cards.clear();

    QList<QString> names;
    for (const Voice &voice : std::as_const(m_voices))
        names << voice.name;
    // The returned indices point into names, which line up with m_voices, so each index selects
    // its voice directly. Only the indices returned get a card.
    const QList<int> order = FuzzyMatch::rank(m_search->text().trimmed(), names);
    for (int index : order) {
        VoiceCard *card = makeCard(m_voices.at(index), m_listBody);
        card->setSelected(card->voice().id == m_selectedId);
        connect(card, &VoiceCard::selectRequested, this, &VoicePicker::pick);
        m_listLayout->insertWidget(m_listLayout->count() - 1, card);
        card->show();
        m_cards << card;
    }
    m_empty->setVisible(m_cards.isEmpty());
    m_group->setVisible(!m_cards.isEmpty());
    m_scroll->setVisible(!m_cards.isEmpty());
    // Setting 0 and then stepping by 0 applies the highlight styling to the first row and scrolls
    // to it without moving.
    m_highlight = m_cards.isEmpty() ? -1 : 0;
    moveHighlight(0);

    // Each card adds its hint height plus one spacing. For example, three cards with 56 px hints
    // give 174 px, while ten such cards give 580 px, capped to 300.
    int listHeight = 0;
    for (const VoiceCard *card : std::as_const(m_cards))
        listHeight += card->sizeHint().height() + m_listLayout->spacing();
    m_scroll->setFixedHeight(std::min(listHeight, PopoverMaxListHeight));
    // Lets the popover shrink or grow to the new list height while it is open.
    m_popover->adjustSize();
}

void VoicePicker::moveHighlight(int step)
{
    if (m_cards.isEmpty())
        return;
    // The highlight stops at the ends with no wrap-around; Up on row 0 stays on row 0.
    m_highlight = std::clamp(m_highlight + step, 0, int(m_cards.size()) - 1);
    for (int i = 0; i < m_cards.size(); ++i) {
        m_cards.at(i)->setHighlighted(i == m_highlight);
        // The focus stays in the search field; the highlighted row is what is heard.
        AccessibleRole::setCurrent(m_cards.at(i), i == m_highlight);
    }
    // With zero margins this scrolls just enough to bring the highlighted card into view.
    m_scroll->ensureWidgetVisible(m_cards.at(m_highlight), 0, 0);
}

void VoicePicker::pick(const QString &voiceId)
{
    // The selection is stored before closing, and the signal is sent last. Listeners therefore see
    // the new selectedVoiceId and a hidden popover, whose Hide handling has already stopped the
    // preview and refocused the trigger.
    setSelectedVoiceId(voiceId);
    closePopover();
    Q_EMIT voiceSelected(voiceId);
}

void VoicePicker::togglePreview(const QString &voiceId)
{
    // An id absent from m_voices is ignored. All cards share one PreviewPlayer, which receives the
    // toggle.
    for (const Voice &voice : std::as_const(m_voices)) {
        if (voice.id == voiceId) {
            m_preview->toggle(voice);
            return;
        }
    }
}

void VoicePicker::showPlaying(const QString &voiceId)
{
    // The trigger card is checked because it can be absent while no voice is selected.
    if (m_triggerCard)
        m_triggerCard->setPlaying(m_triggerCard->voice().id == voiceId);
    for (VoiceCard *card : std::as_const(m_cards))
        card->setPlaying(card->voice().id == voiceId);
}

bool VoicePicker::eventFilter(QObject *watched, QEvent *event)
{
    // However the popover closes (a pick, Escape, a click elsewhere), the opener says so.
    if (watched == m_popover && (event->type() == QEvent::Show || event->type() == QEvent::Hide))
        AccessibleRole::setExpanded(m_trigger, event->type() == QEvent::Show);
    if (watched == m_trigger) {
        if (event->type() == QEvent::MouseButtonRelease) {
            auto *mouse = static_cast<QMouseEvent *>(event);
            // Other buttons fall through to the base filter.
            if (mouse->button() == Qt::LeftButton) {
                openPopover();
                return true;
            }
        } else if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter ||
                key == Qt::Key_Down) {
                openPopover();
                return true;
            }
        }
    } else if (watched == m_search && event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent *>(event)->key()) {
        case Qt::Key_Down:
            moveHighlight(1);
            return true;
        case Qt::Key_Up:
            moveHighlight(-1);
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Enter is consumed even when the list is empty, and then nothing is picked.
            if (const QString id = highlightedVoiceId(); !id.isEmpty())
                pick(id);
            return true;
        case Qt::Key_Escape:
            closePopover();
            return true;
        default:
            break;
        }
    } else if (watched == m_popover && event->type() == QEvent::Hide) {
        m_preview->stop();
        m_trigger->setFocus(Qt::PopupFocusReason);
    }
    return QWidget::eventFilter(watched, event);
}

void VoicePicker::changeEvent(QEvent *event)
{
    // Disabling the picker closes an open popover, and openPopover refuses to open while the
    // picker is disabled.
    if (event->type() == QEvent::EnabledChange && !isEnabled())
        closePopover();
    QWidget::changeEvent(event);
}
