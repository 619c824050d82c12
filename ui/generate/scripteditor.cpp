/*
 * Wraps a ScriptTextEdit in a frame and keeps m_text as the last accepted plain-text script,
 * emitting textChanged only when an accepted edit changes it. The length limit is applied before
 * text lands: callbacks handed to the edit route keys to handleKey, check insertions with fits and
 * report refused pastes through lengthAfter. onContentsChanged catches edits that get past those
 * checks, and refuseEdit restores m_text through a queued call. replaceDocument is the only
 * whole-document rewrite, and m_replacing makes its change signal ignored. When slash commands are
 * enabled, updateSlashCommand finds a "/" before the caret, filters the sound tags and places a
 * window-level SlashCommandList, and pick replaces the "/query" text with the chosen tag.
 */
#include "scripteditor.h"

#include "i18n.h"
#include "scripthighlighter.h"
#include "scripttextedit.h"
#include "slashcommandlist.h"
#include "theme.h"

#include <QFontInfo>
#include <QKeyEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

namespace {

constexpr int InnerPadding = 24;     // 1.5rem
constexpr qreal ParagraphGap = 0.75; // em

// A slash opens the menu after a space or a soft line break (from Shift/Ctrl+Enter); the start of
// a paragraph is handled by the caller, and tabs or other whitespace do not count.
bool startsLine(QChar before)
{
    return before == QLatin1Char(' ') || before == QChar::LineSeparator;
}

// Equal only if both lists have the same length and the same tag strings in the same order; labels
// are not compared.
bool sameTags(const QList<SoundTag> &a, const QList<SoundTag> &b)
{
    return std::equal(a.cbegin(), a.cend(), b.cbegin(), b.cend(),
                      [](const SoundTag &x, const SoundTag &y) { return x.tag == y.tag; });
}

} // namespace

ScriptEditor::ScriptEditor(I18n &i18n, Theme &theme, Options options, QWidget *parent)
    : QFrame(parent), m_i18n(i18n), m_theme(theme), m_options(std::move(options))
{
    setObjectName(QStringLiteral("scriptEditor"));
    setFrameShape(QFrame::NoFrame);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    // The three callbacks are: key handling, a length check on incoming text, and reporting the
    // length a refused paste would have produced.
    m_edit = new ScriptTextEdit(
        {[this](QKeyEvent *event) { return handleKey(event); },
         [this](const QString &text) { return fits(text.size()); },
         [this](const QString &text) { Q_EMIT pasteRefused(lengthAfter(text.size())); }},
        this);
    m_edit->setObjectName(QStringLiteral("scriptEditorInput"));
    // Translated once here; it does not follow later locale changes.
    m_edit->setAccessibleName(i18n.t(QStringLiteral("generate.script")));
    m_edit->setFrameShape(QFrame::NoFrame);
    m_edit->setAcceptRichText(false);
    // A tab character means nothing in a speech script; Tab takes the keyboard on.
    m_edit->setTabChangesFocus(true);
    m_edit->setAutoFormatting(QTextEdit::AutoNone);
    m_edit->setLineWrapMode(QTextEdit::WidgetWidth);
    m_edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_edit->setPlaceholderText(m_options.placeholder);
    m_edit->document()->setDocumentMargin(InnerPadding);
    layout->addWidget(m_edit);

    m_highlighter = new ScriptHighlighter(m_options.highlightPatternSources, m_edit->document());
    // Colours are applied before the first fill, so the initial text is highlighted with the
    // theme's formats.
    applyColours();
    connect(&m_theme, &Theme::themeChanged, this, &ScriptEditor::applyColours);

    // Filled before contentsChanged is connected, so the initial value emits no textChanged.
    replaceDocument(m_options.value);
    connect(m_edit->document(), &QTextDocument::contentsChanged, this,
            &ScriptEditor::onContentsChanged);
    if (m_options.slashCommandEnabled) {
        // Caret moves without any edit also update or close the menu.
        connect(m_edit, &QTextEdit::cursorPositionChanged, this, &ScriptEditor::updateSlashCommand);
    }
}

ScriptEditor::~ScriptEditor()
{
    // The menu is reparented to the window, so it does not die with this editor. QPointer is null
    // if the window already destroyed it, and deleting null does nothing.
    delete m_menu.data();
}

QTextEdit *ScriptEditor::textEdit() const
{
    return m_edit;
}

QString ScriptEditor::documentText() const
{
    QString text = m_edit->document()->toPlainText();
    // Soft breaks become line feeds as well, so Enter and Shift+Enter both reach the owner as
    // "\n".
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text;
}

void ScriptEditor::setText(const QString &value)
{
    // An unchanged value leaves the caret and focus alone.
    if (value == m_text)
        return;
    replaceDocument(value);
    m_edit->moveCursor(QTextCursor::End);
    m_edit->setFocus(Qt::OtherFocusReason);
}

void ScriptEditor::replaceDocument(const QString &value)
{
    m_text = value;
    m_replacing = true;
    QTextDocument *document = m_edit->document();
    // Replacing a script the user has (an Auto Split, a restored draft) is one step Ctrl+Z
    // takes back; filling an empty editor is no step at all.
    const bool undoable = !document->isEmpty();
    if (!undoable)
        document->setUndoRedoEnabled(false);
    QTextCursor all(document);
    all.beginEditBlock();
    // One paragraph per line, every line taken literally.
    all.select(QTextCursor::Document);
    all.removeSelectedText();
    all.insertText(value);
    // Every paragraph carries the gap below it, and new ones inherit it; the page's bottom
    // padding gives the last one's back, so no gap shows after the last paragraph.
    const qreal gap = ParagraphGap * QFontInfo(m_edit->font()).pixelSize();
    all.select(QTextCursor::Document);
    QTextBlockFormat paragraph;
    paragraph.setBottomMargin(gap);
    all.mergeBlockFormat(paragraph);
    QTextFrameFormat page = document->rootFrame()->frameFormat();
    page.setBottomMargin(InnerPadding - gap);
    document->rootFrame()->setFrameFormat(page);
    all.endEditBlock();
    if (!undoable)
        document->setUndoRedoEnabled(true);
    m_replacing = false;
}

void ScriptEditor::insertContent(const QString &text)
{
    // An insertion over the limit is dropped entirely, but focus still moves to the editor.
    if (fits(text.size())) {
        QTextCursor cursor = m_edit->textCursor();
        cursor.insertText(text);
        m_edit->setTextCursor(cursor);
    }
    m_edit->setFocus(Qt::OtherFocusReason);
}

qsizetype ScriptEditor::lengthAfter(qsizetype inserted) const
{
    const QTextCursor cursor = m_edit->textCursor();
    // Paragraph breaks count one unit each, like the line feeds they become.
    const qsizetype length = m_edit->document()->characterCount() - 1;
    // The selection is replaced, so it is subtracted. With length 10, 3 selected and 5 inserted,
    // the result is 12.
    const qsizetype selected = cursor.selectionEnd() - cursor.selectionStart();
    return length - selected + inserted;
}

bool ScriptEditor::fits(qsizetype inserted) const
{
    // Without a limit every insertion fits.
    return !m_options.maxLength || lengthAfter(inserted) <= *m_options.maxLength;
}

void ScriptEditor::onContentsChanged()
{
    // Changes made by replaceDocument, or during a refusal or history step, are not treated as
    // user edits.
    if (m_replacing || m_refusing)
        return;
    const QString text = documentText();
    if (m_options.maxLength && text.size() > *m_options.maxLength) {
        refuseEdit();
        return;
    }
    if (text != m_text) {
        m_text = text;
        Q_EMIT textChanged(text);
    }
    // The menu is rechecked on every accepted change, even when the plain text is unchanged.
    updateSlashCommand();
}

// Typed, pasted and inserted text is checked before it lands and the history is stepped
// here; this catches what slips past both (a drop, say) and puts the accepted text back once
// the editor has finished applying the edit.
void ScriptEditor::refuseEdit()
{
    m_refusing = true;
    // Queued, so the restore runs after the text edit has finished applying the current edit.
    // m_refusing stays true until then and blocks re-entry.
    QMetaObject::invokeMethod(
        this,
        [this] {
            replaceDocument(m_text);
            m_edit->moveCursor(QTextCursor::End);
            m_refusing = false;
        },
        Qt::QueuedConnection);
}

// An undo or redo that would make the text too long is stepped back at once.
void ScriptEditor::stepHistory(bool undo)
{
    m_refusing = true;
    // Applying the opposite step returns the document to where it was. m_refusing keeps both steps
    // from being reported.
    undo ? m_edit->undo() : m_edit->redo();
    const bool tooLong = m_options.maxLength && documentText().size() > *m_options.maxLength;
    if (tooLong)
        undo ? m_edit->redo() : m_edit->undo();
    m_refusing = false;
    if (!tooLong)
        onContentsChanged();
}

bool ScriptEditor::handleKey(QKeyEvent *event)
{
    const int key = event->key();
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    // Menu keys are consumed only while the menu shows. Enter with nothing highlighted falls
    // through to normal Enter handling.
    if (m_menu && m_menu->isVisible()) {
        switch (key) {
        case Qt::Key_Down:
            m_menu->moveHighlight(1);
            return true;
        case Qt::Key_Up:
            m_menu->moveHighlight(-1);
            return true;
        case Qt::Key_Escape:
            m_menuDismissed = true;
            showMenu(false);
            return true;
        default:
            if (enter && m_menu->highlighted() >= 0) {
                pick(m_entries.at(m_menu->highlighted()));
                return true;
            }
        }
    }

    // The keypad flag is dropped so the keypad Enter key with Shift or Ctrl acts like the main
    // Enter key.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const bool undo = event->matches(QKeySequence::Undo);
    if (undo || event->matches(QKeySequence::Redo) ||
        (modifiers == Qt::ControlModifier && key == Qt::Key_Y)) {
        stepHistory(undo);
        return true;
    }
    if (enter) {
        // Enter adds one unit and is swallowed when the script is full.
        if (!fits(1))
            return true;
        if (modifiers & (Qt::ShiftModifier | Qt::ControlModifier)) {
            // A soft break keeps the paragraph; plain Enter returns false so the edit creates a
            // new paragraph.
            m_edit->textCursor().insertText(QString(QChar::LineSeparator));
            m_edit->ensureCursorVisible();
            return true;
        }
        return false;
    }
    if (modifiers == Qt::ControlModifier &&
        (key == Qt::Key_B || key == Qt::Key_I || key == Qt::Key_U)) {
        toggleFormat(key);
        return true;
    }
    if (modifiers == (Qt::ControlModifier | Qt::ShiftModifier) && key == Qt::Key_S) {
        toggleFormat(key);
        return true;
    }
    const QString text = event->text();
    // Printable text or a tab, without Ctrl, is consumed (true) only when it would pass the limit;
    // otherwise the edit handles it.
    if (!(modifiers & Qt::ControlModifier) && !text.isEmpty() &&
        (text.front().isPrint() || text.front() == QLatin1Char('\t')))
        return !fits(text.size());
    return false;
}

void ScriptEditor::toggleFormat(int key)
{
    const QTextCharFormat current = m_edit->currentCharFormat();
    QTextCharFormat change;
    switch (key) {
    case Qt::Key_B:
        // Any weight above Normal counts as bold and toggles back to Normal.
        change.setFontWeight(current.fontWeight() > QFont::Normal ? QFont::Normal : QFont::Bold);
        break;
    case Qt::Key_I:
        change.setFontItalic(!current.fontItalic());
        break;
    case Qt::Key_U:
        change.setFontUnderline(!current.fontUnderline());
        break;
    // Only Key_S reaches here, from Ctrl+Shift+S.
    default:
        change.setFontStrikeOut(!current.fontStrikeOut());
        break;
    }
    // Applies to the selection, or to the text typed next when nothing is selected.
    m_edit->mergeCurrentCharFormat(change);
}

void ScriptEditor::updateSlashCommand()
{
    if (!m_options.slashCommandEnabled)
        return;
    int trigger = -1;
    QString query;
    const QTextCursor cursor = m_edit->textCursor();
    if (!cursor.hasSelection()) {
        const QString line = cursor.block().text();
        const int caret = cursor.positionInBlock();
        // Walks back from the caret to the first slash or space. For "say /lau" with the caret at
        // 8, the slash is at 4 after a space, so the trigger is the block position + 4 and the
        // query is "lau".
        for (int at = caret - 1; at >= 0; --at) {
            const QChar c = line.at(at);
            if (c == QLatin1Char('/')) {
                if (at == 0 || startsLine(line.at(at - 1))) {
                    trigger = cursor.block().position() + at;
                    query = line.mid(at + 1, caret - at - 1);
                }
                // A slash inside a word ends the search with no trigger.
                break;
            }
            if (c.isSpace())
                break;
        }
    }
    // A new trigger position undoes an Escape dismissal; the same trigger stays dismissed.
    if (trigger != m_trigger) {
        m_trigger = trigger;
        m_menuDismissed = false;
    }
    const QList<SoundTag> entries = trigger < 0 ? QList<SoundTag>{} : soundTagsMatching(query);
    if (!sameTags(entries, m_entries)) {
        m_entries = entries;
        // The menu is created on the first non-empty match. Once it exists it is updated even with
        // an empty list.
        if (m_menu || !entries.isEmpty()) {
            if (!m_menu) {
                m_menu = new SlashCommandList;
                connect(m_menu, &SlashCommandList::picked, this, &ScriptEditor::pick);
            }
            QStringList labels;
            for (const SoundTag &tag : entries)
                labels << m_i18n.t(tag.labelKey);
            m_menu->setEntries(entries, labels);
        }
    }
    showMenu(trigger >= 0 && !entries.isEmpty() && !m_menuDismissed);
}

void ScriptEditor::showMenu(bool visible)
{
    if (!m_menu)
        return;
    if (!visible) {
        m_menu->hide();
        return;
    }
    QWidget *window = m_edit->window();
    // Reparented to the top-level window so the editor does not clip it; placed 4 px below the
    // caret, mapped from viewport coordinates.
    if (m_menu->parentWidget() != window)
        m_menu->setParent(window);
    const QRect caret = m_edit->cursorRect();
    m_menu->move(m_edit->viewport()->mapTo(window, caret.bottomLeft() + QPoint(0, 4)));
    m_menu->raise();
    m_menu->show();
}

void ScriptEditor::pick(const SoundTag &tag)
{
    // Without a trigger there is no "/query" to replace.
    if (m_trigger < 0)
        return;
    QTextCursor cursor = m_edit->textCursor();
    const int caret = cursor.position();
    cursor.setPosition(m_trigger);
    // Selects from the slash to the caret, so the whole "/query" is replaced by the tag and a
    // space.
    cursor.setPosition(caret, QTextCursor::KeepAnchor);
    const QString inserted = tag.tag + QLatin1Char(' ');
    const qsizetype length = m_edit->document()->characterCount() - 1;
    // Length check as in lengthAfter: 100 units, a 4-unit "/lau" and an 8-unit insertion give 104.
    if (!m_options.maxLength ||
        length - (caret - m_trigger) + inserted.size() <= *m_options.maxLength) {
        cursor.insertText(inserted);
        m_edit->setTextCursor(cursor);
    }
    m_edit->setFocus(Qt::OtherFocusReason);
}

void ScriptEditor::mousePressEvent(QMouseEvent *event)
{
    // Clicks on the frame outside the text still focus the editor.
    m_edit->setFocus(Qt::MouseFocusReason);
    QFrame::mousePressEvent(event);
}

void ScriptEditor::applyColours()
{
    const Palette &colours = m_theme.palette();
    // Only the resolved name "dark" picks the dark chip colours.
    const bool dark = m_theme.resolvedTheme() == QLatin1String("dark");
    // Light brand fill with dark brand text; the other way round in the dark theme.
    const QColor chipText = dark ? colours.accent.lighter(130) : colours.accent.darker(150);
    QTextCharFormat chip;
    chip.setForeground(chipText);
    chip.setFontWeight(QFont::Medium);
    m_highlighter->setChipFormat(chip);
    m_edit->setChipBackground(colours.selection);

    QTextCharFormat mark;
    QColor markFill = colours.warning;
    // Alpha 40 out of 255 gives a faint tint behind the warning text.
    markFill.setAlpha(40);
    mark.setBackground(markFill);
    mark.setForeground(colours.warningText);
    mark.setUnderlineStyle(QTextCharFormat::WaveUnderline);
    mark.setUnderlineColor(colours.warning);
    m_highlighter->setMarkFormat(mark);

    QPalette palette = m_edit->palette();
    palette.setColor(QPalette::PlaceholderText, colours.mutedText);
    m_edit->setPalette(palette);
    // Existing text is restyled at once with the new formats.
    m_highlighter->rehighlight();
}
