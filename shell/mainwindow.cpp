#include "mainwindow.h"

#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QKeySequence>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

namespace {

// A plain top-level widget is a "filler" to assistive technology; this one is the window.
QAccessibleInterface *windowInterface(const QString &className, QObject *object)
{
    if (className == QLatin1String("MainWindow") && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    return nullptr;
}

} // namespace

MainWindow::MainWindow(QWidget *parent) : QWidget(parent)
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(windowInterface);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    // Built while the base class was constructed, the interface knew only a QWidget.
    if (QAccessibleInterface *built = QAccessible::queryAccessibleInterface(this);
        built && built->role() != QAccessible::Window)
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(built));
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Tavro Speech"));
    setWindowIcon(QIcon(QStringLiteral(":/shell/com.tavrospeech.desktop.svg")));
    setMinimumSize(MinimumSize);
    resize(PreferredSize);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *reload = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R), this);
    reload->setContext(Qt::WindowShortcut);
    connect(reload, &QShortcut::activated, this, &MainWindow::reloadRequested);

    // Ctrl+Q on every platform, Windows included, where the system has no quit key.
    auto *quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    quit->setContext(Qt::WindowShortcut);
    connect(quit, &QShortcut::activated, this, &QWidget::close);

    // The start-up benchmark measures exec to first paint of the real window.
    m_exitOnFirstPaint = qEnvironmentVariableIntValue("TAVRO_BENCH_EXIT_ON_PAINT") == 1;
}

void MainWindow::restoreState(const QByteArray &saved)
{
    // Before the first show the window manager's frame is unknown: the style's title bar
    // and frame width stand in for it.
    const int title = style()->pixelMetric(QStyle::PM_TitleBarHeight);
    const int border = style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
    fitToScreen(QMargins(border, title + border, border, border));
    m_fitted = true;
    // restoreGeometry() brings a window saved on a screen that is gone back onto one.
    if (!saved.isEmpty() && restoreGeometry(saved))
        m_fitted = false;
}

void MainWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_shownOnce)
        return;
    m_shownOnce = true;
    // Once shown, the real frame is known: a fitted window whose frame still passes the
    // available area (a tall title bar) is fitted again with it.
    QTimer::singleShot(0, this, [this] {
        const QScreen *shown = screen();
        if (!m_fitted || !shown || isMaximized() || isFullScreen())
            return;
        const QRect outer = frameGeometry();
        const QRect inner = geometry();
        const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(),
                             outer.right() - inner.right(), outer.bottom() - inner.bottom());
        if (!shown->availableGeometry().contains(outer))
            fitToScreen(frame);
    });
}

QByteArray MainWindow::saveState() const
{
    return saveGeometry();
}

void MainWindow::fitToScreen(const QMargins &frame)
{
    const QScreen *shown = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!shown)
        return;
    // Logical pixels: at 150 % a 1400x900 screen offers about 933x600 minus the task bar,
    // and the client area that minus the frame.
    const QRect available = shown->availableGeometry();
    const QSize room = available.size().shrunkBy(frame);
    const QSize minimum = MinimumSize.boundedTo(room);
    setMinimumSize(minimum);
    const QSize size = PreferredSize.boundedTo(room).expandedTo(minimum);
    resize(size);
    // move() places the frame. Not from QRect::center(), which rounds down and puts a
    // screen-sized window a pixel past the top-left edge.
    const QSize outer = size.grownBy(frame);
    move(available.topLeft() + QPoint((available.width() - outer.width()) / 2,
                                      (available.height() - outer.height()) / 2));
}

void MainWindow::setContent(QWidget *content)
{
    if (m_content) {
        layout()->removeWidget(m_content);
        delete m_content;
    }
    m_content = content;
    if (m_content)
        layout()->addWidget(m_content);
}

void MainWindow::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    if (m_exitOnFirstPaint) {
        m_exitOnFirstPaint = false;
        std::fprintf(stdout, "FIRST_PAINT\n");
        std::fflush(stdout);
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }
}
