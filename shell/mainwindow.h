#pragma once

#include <QWidget>

// The application's only window, "main". Its content is the interface layer, which can
// be replaced at run time (interface reload).
class MainWindow : public QWidget
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);

    void setContent(QWidget *content);
    QWidget *content() const { return m_content; }

Q_SIGNALS:
    void reloadRequested();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *m_content = nullptr;
    bool m_exitOnFirstPaint = false;
};
