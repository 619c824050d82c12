#pragma once

#include "clipplayback.h"

#include <QFrame>
#include <QMediaPlayer>
#include <QPointer>
#include <QUrl>
#include <functional>

class Analytics;

class I18n;
class QAudioOutput;
class QLabel;
class QSlider;
class QToolButton;
class Theme;

// The transport bar of the last generated audio: skip back 10 s, play/pause, skip forward
// 10 s, a seek slider with the position and the length under it, and a button that opens the
// folder holding the file. Holds no download: the engine has already saved the file. A new
// player starts stopped at 0; removing it stops playback.
class AudioPlayer : public QFrame
{
    Q_OBJECT
public:
    static constexpr double SkipSeconds = 10;

    AudioPlayer(I18n &i18n, Theme &theme, Analytics &analytics, QWidget *parent = nullptr);
    ~AudioPlayer() override;

    // The audio's address; an empty one disables the transport.
    void setSource(const QUrl &source);
    QUrl source() const { return m_source; }
    // The file on disk; without one the folder button is disabled.
    void setFilePath(const QString &filePath);
    QString filePath() const { return m_filePath; }
    // The length the engine reported; 0 leaves it to the audio's own.
    void setDuration(double seconds);
    // What the folder button does.
    void setOpenFolderAction(std::function<void()> action);
    // What the export button does; without one the button is hidden.
    void setExportAction(std::function<void()> action);

    bool isPlaying() const { return m_playing; }
    double position() const { return m_position; }
    double length() const { return m_length; }
    // Which of the two plays the clip: a WAV on disk goes straight to the audio output,
    // anything else (no file here, compressed audio, no output device) through the media
    // pipeline. At most one is set.
    QMediaPlayer *mediaPlayer() const { return m_player; }
    ClipPlayback *clipPlayback() const { return m_clip; }

    // A result still being made, heard while it is made: startStream() clears the player,
    // each finished piece (a WAV file, in order) is appended, the first starts playing at
    // once, and finishStream() takes the complete file over at the same position. A piece
    // this cannot play without the media pipeline ends the streaming (false); the complete
    // file then comes as a plain source. stopStream() silences and forgets it (a cancel, a
    // failure).
    void startStream();
    bool appendStreamPiece(const QString &wavPath);
    void finishStream(const QUrl &source, const QString &filePath, double duration);
    void stopStream();
    bool isStreaming() const { return m_streaming; }

    void togglePlay();
    void skipBackward();
    void skipForward();
    void seek(double seconds);

    // "mm:ss" with at least two digits each, minutes not capped; "00:00" when not finite.
    static QString formatTime(double seconds);
    // Where a skip of delta seconds from current lands: never below 0 nor beyond length.
    static double skipTarget(double current, double delta, double length);

private:
    void deferBackend();
    void ensureBackend();
    void chooseBackend();
    void dropBackend();
    // Plays `wav` straight to the audio output when it can; false leaves the player as it was.
    bool takeClip(const QByteArray &wav);
    void refresh();
    void refreshIcons();
    void setPosition(double seconds);
    double elementTime() const;

    I18n &m_i18n;
    Theme &m_theme;
    Analytics &m_analytics;
    QUrl m_source;
    QString m_filePath;
    double m_durationInput = 0;
    std::function<void()> m_openFolder;
    std::function<void()> m_export;

    bool m_playing = false;
    bool m_streaming = false;
    double m_position = 0;
    double m_length = 0;
    bool m_iconShowsPause = false;

    QPointer<QMediaPlayer> m_player;
    QPointer<ClipPlayback> m_clip;
    bool m_choosing = false;
    double m_pendingSeek = -1; // seconds, for a media pipeline still loading
    QToolButton *m_back = nullptr;
    QToolButton *m_play = nullptr;
    QToolButton *m_forward = nullptr;
    QSlider *m_slider = nullptr;
    QLabel *m_positionText = nullptr;
    QLabel *m_lengthText = nullptr;
    QToolButton *m_folder = nullptr;
    QToolButton *m_exportButton = nullptr;
};
