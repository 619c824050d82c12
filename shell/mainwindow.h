#pragma once

#include <QWidget>

// The application's only window, "main". Its content is the interface layer, which can
// be replaced at run time (interface reload).
class MainWindow : public QWidget
{
    Q_OBJECT
public:
    static constexpr QSize PreferredSize{1200, 800};
    static constexpr QSize MinimumSize{900, 600};

    explicit MainWindow(QWidget *parent = nullptr);

    // Before the first show: the size, position and maximised state that saveState()
    // gave last time, or, without one, the preferred size fitted to the available screen
    // and centred on it. The minimum never exceeds the screen either.
    void restoreState(const QByteArray &saved);
    QByteArray saveState() const;

    void setContent(QWidget *content);
    QWidget *content() const { return m_content; }

Q_SIGNALS:
    void reloadRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // frame: the window manager's title bar and borders around the client area.
    void fitToScreen(const QMargins &frame);

    QWidget *m_content = nullptr;
    bool m_fitted = false; // placed by fitToScreen rather than restored
    bool m_shownOnce = false;
    bool m_exitOnFirstPaint = false;
};
