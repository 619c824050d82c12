#pragma once

#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;
class Theme;

// A question asked over a page before it does something that cannot be undone: the page
// behind is dimmed, the pointer and the Tab key stay inside the panel, and Escape cancels.
// The object names start with the given prefix ("<prefix>Confirm" for the overlay, then
// "Panel", "Title", "Body", "Cancel", "ConfirmButton"), so each page's question can be found.
class ConfirmOverlay : public QWidget
{
    Q_OBJECT
public:
    ConfirmOverlay(Theme &theme, const QString &namePrefix, QWidget *parent);

    QLabel *title() const { return m_title; }
    QLabel *body() const { return m_body; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *confirmButton() const { return m_confirm; }

    // Covers the parent, comes to the front and gives the keyboard to Cancel.
    void ask();
    // Both buttons off while the confirmed action runs (Escape then does nothing either).
    void setBusy(bool busy);
    bool isBusy() const { return m_busy; }

Q_SIGNALS:
    // Cancel, or Escape, while not busy; the page decides whether to hide.
    void cancelled();
    void confirmed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    Theme &m_theme;
    QLabel *m_title = nullptr;
    QLabel *m_body = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_confirm = nullptr;
    bool m_busy = false;
};
