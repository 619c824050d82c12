#pragma once

#include <QAbstractButton>
#include <QBasicTimer>
#include <QImage>
#include <QPointer>
#include <QString>

class MediaDownload;
class MediaFetch;
class Theme;

// The account's round picture: the image at its address, or a letter on a tinted disc
// while there is none or it cannot be fetched. It is a button so the Account tab can make
// it pressable; elsewhere it is only drawn (setInteractive(false)).
class AvatarView : public QAbstractButton
{
    Q_OBJECT
public:
    AvatarView(MediaFetch &media, Theme &theme, int diameter, QWidget *parent = nullptr);
    ~AvatarView() override;

    // An empty address shows the letter.
    void setPicture(const QString &url, const QString &initial);
    QString pictureUrl() const { return m_url; }
    QString initial() const { return m_initial; }
    // Whether the fetched picture is what shows (rather than the letter).
    bool showsPicture() const { return !m_picture.isNull(); }

    // Pressable, darkening with an icon on hover; otherwise mouse presses pass through.
    void setInteractive(bool interactive);
    // A spinner over the picture; a busy avatar cannot be pressed.
    void setBusy(bool busy);
    bool isBusy() const { return m_busy; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void fetch();

    MediaFetch &m_media;
    Theme &m_theme;
    int m_diameter;
    QString m_url;
    QString m_initial;
    QImage m_picture;
    QPointer<MediaDownload> m_download;
    bool m_interactive = false;
    bool m_hovered = false;
    bool m_busy = false;
    int m_spinAngle = 0;
    QBasicTimer m_spinTimer;
};
