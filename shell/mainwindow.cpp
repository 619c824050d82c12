#include "mainwindow.h"

#include <QCoreApplication>
#include <QIcon>
#include <QKeySequence>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

MainWindow::MainWindow(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Tavro Speech"));
    setWindowIcon(QIcon(QStringLiteral(":/shell/com.tavrospeech.desktop.svg")));
    setMinimumSize(900, 600);
    resize(1200, 800);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *reload = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R), this);
    reload->setContext(Qt::WindowShortcut);
    connect(reload, &QShortcut::activated, this, &MainWindow::reloadRequested);

    // The start-up benchmark measures exec to first paint of the real window.
    m_exitOnFirstPaint = qEnvironmentVariableIntValue("TAVRO_BENCH_EXIT_ON_PAINT") == 1;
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
