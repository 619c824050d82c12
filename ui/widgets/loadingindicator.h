#pragma once

#include <QBasicTimer>
#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;
class ShellServices;
class Theme;

// Improved Perlin noise in three dimensions over a permutation table shuffled at random
// when it is made, so each ring breathes differently.
class PerlinNoise
{
public:
    PerlinNoise();
    explicit PerlinNoise(quint32 seed);
    // In [-1, 1].
    double noise(double x, double y, double z) const;

private:
    int m_p[512];
};

// The animated ring: 36 radial bars whose lengths breathe with noise, in the accent
// colour, with an optional pulsing caption below. The animation runs only while the
// indicator is on screen: it stops when hidden and when the window is minimised or not
// exposed, and resumes when shown again.
class LoadingIndicator : public QWidget
{
    Q_OBJECT
public:
    static constexpr int BarCount = 36;
    static constexpr double TimeStep = 0.02;

    explicit LoadingIndicator(Theme &theme, const QString &text = {}, QWidget *parent = nullptr);

    void setText(const QString &text);
    QString text() const;
    // The animation clock; it advances by TimeStep per frame while animating.
    double timeValue() const { return m_time; }
    bool isAnimating() const { return m_timer.isActive(); }
    // v in [0, 1] for bar i, at the current time.
    double barValue(int index) const;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class Ring;
    void updateRunning();

    Theme &m_theme;
    Ring *m_ring = nullptr;
    QLabel *m_label = nullptr;
    QBasicTimer m_timer;
    double m_time = 0;
    int m_pulseFrame = 0;
    PerlinNoise m_noise;
    QWidget *m_watchedWindow = nullptr;
};

// The screen shown while the engine starts: the indicator with its caption in the middle
// and a drag strip along the top, since there is no title bar yet.
QWidget *createStartupScreen(Theme &theme, ShellServices &services, QWidget *parent = nullptr);
