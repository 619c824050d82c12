#pragma once

#include "enginerecords.h"

#include <QAbstractButton>
#include <QFrame>

class I18n;
class QLabel;
class QMenu;
class QPushButton;
class QToolButton;
class Theme;

// The avatar of a voice: a rounded square in the gradient its name picks, with a round
// play or pause symbol in the middle. It is the preview's play/stop button, so its clicks
// stay with it and never reach the card underneath.
class VoiceAvatar : public QAbstractButton
{
    Q_OBJECT
public:
    static constexpr int Size = 48;

    VoiceAvatar(Theme &theme, QWidget *parent = nullptr);
    void setVoiceName(const QString &name);
    void setPlaying(bool playing);
    bool isPlaying() const { return m_playing; }
    int gradientIndex() const { return m_gradient; }

    QSize sizeHint() const override { return {Size, Size}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Theme &m_theme;
    int m_gradient = 0;
    bool m_playing = false;
};

// One voice as a row: the avatar, the name with its language and gender under it, and the
// controls of the mode. In Select mode a click anywhere but the avatar selects the voice and
// a selected card is highlighted with a check mark; in Library mode the card is framed and
// offers, on hover or focus, the Select button (when offered) and, for cloned voices, a menu
// with Edit and Delete.
class VoiceCard : public QFrame
{
    Q_OBJECT
public:
    enum class Mode { Select, Library };

    VoiceCard(I18n &i18n, Theme &theme, QWidget *parent = nullptr);
    ~VoiceCard() override;

    void setVoice(const Voice &voice);
    const Voice &voice() const { return m_voice; }
    void setMode(Mode mode);
    Mode mode() const { return m_mode; }
    void setPlaying(bool playing);
    bool isPlaying() const { return m_playing; }
    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    void setShowArrow(bool show);
    void setUseOffered(bool offered);
    // The keyboard's current entry in a list (the picker's arrow keys).
    void setHighlighted(bool highlighted);
    // The card and its buttons, in the order Tab visits them.
    QList<QWidget *> tabStops() const;
    bool isHighlighted() const { return m_highlighted; }

    VoiceAvatar *avatar() const { return m_avatar; }

Q_SIGNALS:
    void playRequested(const QString &voiceId);
    void selectRequested(const QString &voiceId);
    void useRequested(const QString &voiceId);
    void editRequested(const QString &voiceId);
    void deleteRequested(const QString &voiceId);

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();
    void refreshName();
    void openMenu();

    I18n &m_i18n;
    Theme &m_theme;
    Voice m_voice;
    Mode m_mode = Mode::Select;
    // The application's focus changes, followed while the card lives: QWidget's own
    // destructor still moves the focus, when this is no longer a card.
    QMetaObject::Connection m_focusWatch;
    bool m_playing = false;
    bool m_selected = false;
    bool m_showArrow = false;
    bool m_useOffered = false;
    bool m_highlighted = false;
    bool m_hovered = false;

    VoiceAvatar *m_avatar = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_subtitle = nullptr;
    QPushButton *m_use = nullptr;
    QToolButton *m_more = nullptr;
    QMenu *m_menu = nullptr;
    QLabel *m_check = nullptr;
    QLabel *m_arrow = nullptr;
};
