#pragma once

#include "waveformpeaks.h"

#include <QByteArray>
#include <QMediaPlayer>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <atomic>
#include <memory>
#include <optional>

class DiagnosticsLog;
class I18n;
class QAbstractSlider;
class QAudioOutput;
class QBuffer;
class QLabel;

class MediaDownload;
class MediaFetch;
class QTimer;
class QToolButton;
class Theme;

// The drawing of the clip: bars from its peaks, the played part in the primary colour, the
// trim region with a grip at each end, and the playhead above all of it. Dragging a grip
// moves that end, dragging the region's body moves the whole region, a click elsewhere
// moves the playhead.
class WaveformView : public QWidget
{
    Q_OBJECT
public:
    static constexpr int ViewHeight = 80;
    static constexpr int BarWidth = 2;
    static constexpr int BarGap = 1;
    static constexpr int GripWidth = 8;
    static constexpr int BorderWidth = 3;
    static constexpr double MinimumRegionSeconds = 0.1;

    explicit WaveformView(Theme &theme, QWidget *parent = nullptr);

    void setWaveform(const Waveform &waveform);
    void setRegion(std::optional<QPair<double, double>> region);
    std::optional<QPair<double, double>> region() const { return m_region; }
    void setPosition(double seconds);
    double position() const { return m_position; }
    double duration() const { return m_waveform.duration; }
    // The x coordinate of a time, and the time under an x coordinate.
    double xOf(double seconds) const;
    double timeAt(double x) const;
    // The region's ends as keyboard controls (arrows move by a tenth of a second, Page keys
    // by a second); they take the focus, carry the accessible values, and leave the mouse
    // to the drawing. Null until the region is set.
    QAbstractSlider *startHandle() const { return m_handles[0]; }
    QAbstractSlider *endHandle() const { return m_handles[1]; }

Q_SIGNALS:
    // While an end or the body is being dragged.
    void regionMoved(double start, double end);
    // Once the drag is over.
    void regionChangeFinished(double start, double end);
    void seekRequested(double seconds);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    enum class Drag { None, Start, End, Body };
    Drag dragAt(double x) const;
    // Moves one end as far as the region's rules allow; false when nothing changed.
    bool moveEnd(Drag end, double seconds);
    void syncHandles();
    void onHandleMoved(int which, int tenths);

    Theme &m_theme;
    Waveform m_waveform;
    QList<float> m_bars; // for the current width
    std::optional<QPair<double, double>> m_region;
    double m_position = 0;
    Drag m_drag = Drag::None;
    double m_grabOffset = 0; // seconds between the pointer and the region's start
    QAbstractSlider *m_handles[2] = {nullptr, nullptr};
};

// Shows an audio clip's waveform with play, pause and five-second skips, and, with trimming,
// one region over it whose ends and body can be dragged: the part of the clip to keep.
// Everything is built for one source; a new source takes a new trimmer.
class WaveformTrimmer : public QWidget
{
    Q_OBJECT
public:
    // In-memory audio, or an address fetched with a plain GET.
    struct Source
    {
        QByteArray data;
        QUrl url;
    };
    struct Options
    {
        bool enableTrimming = false;
        double initialStart = 0;
        double initialEnd = 0;
        bool trimOffered = false; // the apply-trim button
    };

    WaveformTrimmer(Source source, Options options, I18n &i18n, Theme &theme, MediaFetch &media,
                    DiagnosticsLog &log, QWidget *parent = nullptr);
    ~WaveformTrimmer() override;

    bool isReady() const { return m_ready; }
    double duration() const { return m_view->duration(); }
    double position() const { return m_view->position(); }
    std::optional<QPair<double, double>> region() const { return m_view->region(); }
    bool isPlaying() const { return m_playing; }
    // The player of the clip while it plays or is paused; null once released.
    QMediaPlayer *mediaPlayer() const { return m_player; }
    WaveformView *view() const { return m_view; }

    void togglePlay();
    void skip(double seconds);
    // Spinner on the apply-trim button, which cannot be pressed meanwhile.
    void setTrimBusy(bool busy);

Q_SIGNALS:
    void ready(double duration);
    void regionChanged(double start, double end);
    void trimRequested(double start, double end);
    void loadFailed(const QString &message);

private:
    void load(QByteArray audio);
    void onFetched(MediaDownload *download);
    QCoro::Task<> computeWaveform(QByteArray audio);
    void onWaveform(const std::optional<Waveform> &waveform);
    void seek(double seconds);
    void play();
    void pause();
    void releasePlayer();
    void refreshReadout();
    void refreshButtons();
    void retranslate();
    void restyle();
    void onSpace();

    I18n &m_i18n;
    Theme &m_theme;
    DiagnosticsLog &m_log;
    Options m_options;
    QByteArray m_audio;
    QPointer<MediaDownload> m_download;
    // Set when the trimmer goes, so that a decode still running for it stops.
    std::shared_ptr<std::atomic_bool> m_abandoned = std::make_shared<std::atomic_bool>(false);
    bool m_ready = false;
    bool m_playing = false;
    bool m_trimBusy = false;
    int m_spinnerAngle = 0;

    WaveformView *m_view = nullptr;
    QToolButton *m_back = nullptr;
    QToolButton *m_play = nullptr;
    QToolButton *m_forward = nullptr;
    QToolButton *m_trim = nullptr;
    QLabel *m_readout = nullptr;
    QLabel *m_status = nullptr;
    QTimer *m_ticker = nullptr;  // follows the playhead while playing
    QTimer *m_spinner = nullptr; // turns the apply-trim button's spinner
    QPointer<QMediaPlayer> m_player;
    QPointer<QAudioOutput> m_output;
    QPointer<QBuffer> m_buffer;
};
