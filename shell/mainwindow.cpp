#include "mainwindow.h"

#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QKeySequence>
#include <QScreen>
#include <QShortcut>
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
    fitToScreen();
    // restoreGeometry() brings a window saved on a screen that is gone back onto one.
    if (!saved.isEmpty())
        restoreGeometry(saved);
}

QByteArray MainWindow::saveState() const
{
    return saveGeometry();
}

void MainWindow::fitToScreen()
{
    const QScreen *shown = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!shown)
        return;
    // Logical pixels: at 150 % a 1400x900 screen offers about 933x600 minus the task bar.
    const QRect available = shown->availableGeometry();
    const QSize minimum = MinimumSize.boundedTo(available.size());
    setMinimumSize(minimum);
    const QSize size = PreferredSize.boundedTo(available.size()).expandedTo(minimum);
    resize(size);
    // Not from QRect::center(), which rounds down and puts a screen-sized window a pixel
    // past the top-left edge.
    move(available.topLeft() +
         QPoint((available.width() - size.width()) / 2, (available.height() - size.height()) / 2));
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
