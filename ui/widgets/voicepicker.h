#pragma once

#include "enginerecords.h"

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QString>

class I18n;
class PreviewPlayer;
class QLabel;
class QLineEdit;
class MediaFetch;
class QScrollArea;
class QVBoxLayout;
class Theme;
class ToastService;
class VoiceCard;

// Chooses a voice: a full-width trigger showing the selected voice (or "Select voice..."),
// which opens a popover as wide as itself with a search box and the voices as cards, best
// fuzzy matches of the typed text first. Arrow keys move the highlight and Enter picks;
// picking announces the id and closes the popover. Every avatar previews its voice, one clip
// at a time; closing the popover or removing the picker stops and releases the clip.
class VoicePicker : public QWidget
{
    Q_OBJECT
public:
    VoicePicker(I18n &i18n, Theme &theme, ToastService &toasts, MediaFetch &media,
                QWidget *parent = nullptr);
    ~VoicePicker() override;

    void setVoices(const QList<Voice> &voices);
    const QList<Voice> &voices() const { return m_voices; }
    void setSelectedVoiceId(const QString &voiceId);
    QString selectedVoiceId() const { return m_selectedId; }

    void openPopover();
    void closePopover();
    bool isPopoverOpen() const;
    QWidget *popover() const { return m_popover; }
    PreviewPlayer &preview() const { return *m_preview; }
    // The ids the popover lists, in their order.
    QStringList shownVoiceIds() const;
    QString highlightedVoiceId() const;

Q_SIGNALS:
    void voiceSelected(const QString &voiceId);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refreshTrigger();
    void refreshList();
    void moveHighlight(int step);
    void pick(const QString &voiceId);
    void togglePreview(const QString &voiceId);
    void showPlaying(const QString &voiceId);
    VoiceCard *makeCard(const Voice &voice, QWidget *parent);

    I18n &m_i18n;
    Theme &m_theme;
    ToastService &m_toasts;
    PreviewPlayer *m_preview = nullptr;
    QList<Voice> m_voices;
    QString m_selectedId;

    QFrame *m_trigger = nullptr;
    QVBoxLayout *m_triggerLayout = nullptr;
    QPointer<VoiceCard> m_triggerCard;
    QWidget *m_placeholder = nullptr;

    QFrame *m_popover = nullptr;
    QLineEdit *m_search = nullptr;
    QLabel *m_empty = nullptr;
    QLabel *m_group = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_listBody = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
    QList<VoiceCard *> m_cards; // in the order shown
    int m_highlight = -1;
};
