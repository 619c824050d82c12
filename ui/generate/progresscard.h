#pragma once

#include <QElapsedTimer>
#include <QFrame>
#include <QTimer>
#include <optional>

class I18n;
class QLabel;
class Theme;

// What a running job shows in place of the player: a row of pulsing bars, the chunk being
// spoken with a shimmer and growing dots, and the time since the job started. The
// animations run only while the card is visible.
class ProgressCard : public QFrame
{
    Q_OBJECT
public:
    static constexpr int BarCount = 24;

    ProgressCard(I18n &i18n, Theme &theme, QWidget *parent = nullptr);

    // The progress text; none stops the dots.
    void setProgressText(const std::optional<QString> &text);
    // Seconds since the job started.
    void setElapsed(double seconds);

    QString shownText() const;
    QString elapsedText() const;

    // Bar i's height (fraction of the row) and opacity t seconds into the animation.
    static QPair<double, double> barShape(int index, double seconds);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    class Bars;
    class ShimmerText;

    void refreshText();

    I18n &m_i18n;
    Theme &m_theme;
    Bars *m_bars = nullptr;
    ShimmerText *m_text = nullptr;
    QLabel *m_elapsed = nullptr;
    std::optional<QString> m_progress;
    int m_dots = 0;
    QTimer m_dotTimer;
};
