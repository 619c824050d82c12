#pragma once

#include <QColor>
#include <QTextEdit>
#include <functional>

// The rich-text field inside ScriptEditor. It forwards keys and inserted text to its owner
// first, pastes text only, and paints the rounded backgrounds of sound-tag chips under the
// text.
class ScriptTextEdit : public QTextEdit
{
    Q_OBJECT
public:
    struct Hooks
    {
        // Returns true when the key was handled and must not reach the text field.
        std::function<bool(QKeyEvent *)> key;
        // Whether text may replace the selection (the length limit).
        std::function<bool(const QString &)> accepts;
        // A paste that accepts turned away, so that the user is told why nothing came in.
        std::function<void(const QString &)> refusedPaste;
    };

    ScriptTextEdit(Hooks hooks, QWidget *parent = nullptr);

    void setChipBackground(const QColor &colour);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void insertFromMimeData(const QMimeData *source) override;
    void paintEvent(QPaintEvent *event) override;

private:
    Hooks m_hooks;
    QColor m_chipBackground;
};
