/*
 * Wraps a QTextEdit so that every key and every inserted text passes through the owner's hooks
 * before the base class sees it. It also draws chip backgrounds from the ChipSpans stored on each
 * block. The key and accepts hooks are called without a check, so both must be set; refusedPaste
 * is checked before use and may be left empty.
 */
#include "scripttextedit.h"

#include "scripthighlighter.h"

#include <QAbstractTextDocumentLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <utility>

ScriptTextEdit::ScriptTextEdit(Hooks hooks, QWidget *parent)
    : QTextEdit(parent), m_hooks(std::move(hooks))
{}

void ScriptTextEdit::setChipBackground(const QColor &colour)
{
    m_chipBackground = colour;
    // Only a repaint is needed, because paintEvent reads the colour on every paint.
    viewport()->update();
}

void ScriptTextEdit::keyPressEvent(QKeyEvent *event)
{
    if (m_hooks.key(event)) {
        event->accept();
        return;
    }
    QTextEdit::keyPressEvent(event);
}

void ScriptTextEdit::inputMethodEvent(QInputMethodEvent *event)
{
    // A composition still in progress has an empty commit string and always passes; only committed
    // text is checked.
    if (!event->commitString().isEmpty() && !m_hooks.accepts(event->commitString())) {
        event->accept();
        return;
    }
    QTextEdit::inputMethodEvent(event);
}

void ScriptTextEdit::insertFromMimeData(const QMimeData *source)
{
    if (!source->hasText()) {
        QTextEdit::insertFromMimeData(source);
        return;
    }
    // Only the characters come in: formatting of the source never reaches the script.
    const QString text = source->text();
    if (!m_hooks.accepts(text)) {
        if (m_hooks.refusedPaste)
            m_hooks.refusedPaste(text);
        return;
    }
    QTextCursor cursor = textCursor();
    // The plain text replaces any selection and takes the cursor's current character format.
    cursor.insertText(text);
    setTextCursor(cursor);
    ensureCursorVisible();
}

void ScriptTextEdit::paintEvent(QPaintEvent *event)
{
    {
        QPainter painter(viewport());
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_chipBackground);
        const QPointF scrolled(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
        const QRect area = event->rect();
        // Starts at the block under the top of the dirty area and stops at the first block whose
        // layout begins below that area.
        for (QTextBlock block = cursorForPosition(area.topLeft()).block(); block.isValid();
             block = block.next()) {
            const QTextLayout *layout = block.layout();
            const QPointF origin = layout->position() + scrolled;
            if (origin.y() > area.bottom())
                break;
            const auto *chips = dynamic_cast<const ChipSpans *>(block.userData());
            if (!chips)
                continue;
            for (const BlockSpan &span : chips->spans) {
                for (int i = 0; i < layout->lineCount(); ++i) {
                    const QTextLine line = layout->lineAt(i);
                    // A chip that wraps is cut per line, so it gets one rounded rectangle for each
                    // line it touches.
                    const int from = std::max(span.start, line.textStart());
                    const int to =
                        std::min(span.start + span.length, line.textStart() + line.textLength());
                    if (from >= to)
                        continue;
                    const qreal left = line.cursorToX(from);
                    const qreal right = line.cursorToX(to);
                    const QRectF chip =
                        QRectF(left, line.y(), right - left, line.height()).translated(origin);
                    // Extends 3 px past the text on each side, with 4 px corner radii.
                    painter.drawRoundedRect(chip.adjusted(-3, 0, 3, 0), 4, 4);
                }
            }
        }
    }
    QTextEdit::paintEvent(event);
}
