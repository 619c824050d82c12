/*
 * Tests the script editor widget by driving a real, shown window with simulated keys, clipboard
 * pastes and input method events. Each test then checks the plain text the editor reports, its
 * textChanged emissions and the character formats its highlighter leaves in each block's layout. A
 * Harness builds the stores, the editor and a spy on textChanged, and must be made ready before
 * keys are sent. Free helpers reduce highlighted layouts to sorted (start, length) spans, or grab
 * the painted field so two editors can be compared pixel for pixel.
 */
#include "i18n.h"
#include "keyvaluestore.h"
#include "scripteditor.h"
#include "slashcommandlist.h"
#include "theme.h"
#include "themeapplier.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <memory>

namespace {

using Spans = QList<QPair<int, int>>;

// A window holding one editor, shown and active so focus and key input behave as for a user.
struct Harness
{
    // Builds i18n and the theme from the same store, puts the editor in a window that owns it, and
    // shows the window; the spy is made last, so anything emitted while the editor is built is not
    // recorded.
    explicit Harness(ScriptEditor::Options options)
        : i18n(storage, QStringLiteral("en")), theme(storage)
    {
        auto *layout = new QVBoxLayout(&window);
        editor = new ScriptEditor(i18n, theme, std::move(options), &window);
        layout->addWidget(editor);
        window.resize(640, 480);
        window.show();
        window.activateWindow();
        // Found by object name; stays null if the editor has no such child, which ready() reports
        // as failure.
        input = window.findChild<QTextEdit *>(QStringLiteral("scriptEditorInput"));
        changes = std::make_unique<QSignalSpy>(editor, &ScriptEditor::textChanged);
    }

    // Returns false if the window never becomes active or the field is missing; otherwise focuses
    // the field so key clicks and shortcuts reach it.
    bool ready()
    {
        if (!QTest::qWaitForWindowActive(&window) || !input)
            return false;
        input->setFocus();
        return true;
    }

    // With no anchor the caret lands at position with no selection; with an anchor, the text
    // between anchor and position is selected, e.g. moveCaret(9, 4) selects positions 4 to 8.
    void moveCaret(int position, int anchor = -1)
    {
        QTextCursor cursor = input->textCursor();
        cursor.setPosition(anchor < 0 ? position : anchor);
        if (anchor >= 0)
            cursor.setPosition(position, QTextCursor::KeepAnchor);
        input->setTextCursor(cursor);
    }

    // The menu, when it is on screen.
    SlashCommandList *visibleMenu() const
    {
        // A menu that exists but is hidden counts as absent, so tests can tell a dismissed menu
        // from an open one.
        auto *menu = window.findChild<SlashCommandList *>(QStringLiteral("slashCommandList"));
        return menu && menu->isVisible() ? menu : nullptr;
    }

    // An empty list means no menu is on screen; the slash-menu rows rely on this to express "no
    // menu".
    QStringList menuLabels() const
    {
        QStringList labels;
        if (SlashCommandList *menu = visibleMenu()) {
            const auto *list =
                menu->findChild<QListWidget *>(QStringLiteral("slashCommandEntries"));
            for (int row = 0; row < list->count(); ++row)
                labels << list->item(row)->text();
        }
        return labels;
    }

    // The first argument of the latest textChanged emission, or a null QString if nothing has been
    // emitted yet.
    QString lastReported() const
    {
        return changes->isEmpty() ? QString() : changes->last().first().toString();
    }

    // Declared before i18n and theme because both are built from it; members are built in
    // declaration order.
    KeyValueStore storage;
    I18n i18n;
    Theme theme;
    // Owns the editor, and is destroyed before theme and i18n, so the editor never outlives the
    // objects it was given.
    QWidget window;
    ScriptEditor *editor = nullptr;
    QTextEdit *input = nullptr;
    std::unique_ptr<QSignalSpy> changes;
};

// The spans of a block (the first unless told) that the highlighter gave a format matching is.
Spans highlighted(const QTextEdit *input, const std::function<bool(const QTextCharFormat &)> &is,
                  int block = 0)
{
    // Reads the layout's formats, the ranges a highlighter adds on top of the document's own
    // character formats.
    Spans spans;
    for (const QTextLayout::FormatRange &range :
         input->document()->findBlockByNumber(block).layout()->formats()) {
        if (is(range.format))
            spans << qMakePair(range.start, range.length);
    }
    // Sorting by start and then length makes the result independent of the order in which the
    // highlighter added ranges.
    std::sort(spans.begin(), spans.end());
    return spans;
}

// A chip is recognised only by its medium font weight.
bool isChip(const QTextCharFormat &format)
{
    return format.fontWeight() == QFont::Medium;
}

// A mark is recognised only by a wave underline.
bool isMark(const QTextCharFormat &format)
{
    return format.underlineStyle() == QTextCharFormat::WaveUnderline;
}

// Text that has no key of its own arrives as an input method's commit.
void commitInput(QWidget *input, const QString &text)
{
    // Carries a commit string and no preedit, so the text goes straight into the document as
    // finished input.
    QInputMethodEvent event;
    event.setCommitString(text);
    QApplication::sendEvent(input, &event);
}

// Every other option keeps its default.
ScriptEditor::Options withValue(const QString &value)
{
    ScriptEditor::Options options;
    options.value = value;
    return options;
}

// Each block's spans, in block order.
QList<Spans> highlightedBlocks(const QTextEdit *input,
                               const std::function<bool(const QTextCharFormat &)> &is)
{
    QList<Spans> blocks;
    for (int block = 0; block < input->document()->blockCount(); ++block)
        blocks << highlighted(input, is, block);
    return blocks;
}

// The editor's field as it shows now, without the caret.
QImage shown(QTextEdit *input)
{
    // Removing focus stops the caret from being drawn. The field loses focus as a side effect.
    input->clearFocus();
    return input->viewport()->grab().toImage();
}

} // namespace

// Each _data slot fills a table whose rows run through the same-named slot via QFETCH.
class TestScriptEditor : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void paragraphsRoundTripThroughUndo();
    void lineBreaks_data();
    void lineBreaks();
    void insertions_data();
    void insertions();
    void soundTagChips_data();
    void soundTagChips();
    void unsupportedTextMarks();
    void marksFollowEdits_data();
    void marksFollowEdits();
    void marksFollowTheTheme();
    void marksStepAsideForComposition();
    void slashMenuOffers_data();
    void slashMenuOffers();
    void slashMenuKeysAndPick();
    void insertContentReplacesSelection();
    void valueFromOutside();
    void tabLeavesTheEditor();
    void aPastePastTheLimitIsRefusedAndSaysSo();
};

// A tab character means nothing in a speech script: Tab and Shift+Tab take the keyboard on,
// so the controls after the editor are reachable, and the field says what it is.
void TestScriptEditor::tabLeavesTheEditor()
{
    Harness h(withValue(QStringLiteral("Hello")));
    // Added to the layout after the editor, so it follows the field in the focus chain.
    auto *after = new QPushButton(QStringLiteral("After"), &h.window);
    h.window.layout()->addWidget(after);
    QVERIFY(h.ready());
    QCOMPARE(h.input->accessibleName(), QStringLiteral("Script"));
    // The text is still "Hello" afterwards, so Tab moved focus and inserted no tab character.
    QTest::keyClick(h.input, Qt::Key_Tab);
    QCOMPARE(h.editor->documentText(), QStringLiteral("Hello"));
    QCOMPARE(QApplication::focusWidget(), after);
    // Backtab is sent to the button and must land back on the editor's field.
    QTest::keyClick(after, Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), h.input);
}

// A paste that would pass the limit brings nothing in, and the editor says how long the
// script would have been, so the page can tell the user why.
void TestScriptEditor::aPastePastTheLimitIsRefusedAndSaysSo()
{
    ScriptEditor::Options options = withValue(QStringLiteral("Hello"));
    // "Hello" uses 5 of the 10 allowed.
    options.maxLength = 10;
    Harness h(std::move(options));
    QVERIFY(h.ready());
    QSignalSpy refused(h.editor, &ScriptEditor::pasteRefused);
    h.input->moveCursor(QTextCursor::End);
    QApplication::clipboard()->setText(QStringLiteral(" world!"));
    // 5 + 7 = 12, which is more than 10, so the whole paste is refused.
    QTest::keyClick(h.input, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(h.editor->documentText(), QStringLiteral("Hello"));
    QCOMPARE(refused.count(), 1);
    // The signal's argument is the length the script would have had, 12, and not the excess.
    QCOMPARE(refused.first().first().value<qsizetype>(), qsizetype(12));
    // One that fits comes in, and says nothing.
    QApplication::clipboard()->setText(QStringLiteral(" all"));
    // 5 + 4 = 9 fits within 10.
    QTest::keyClick(h.input, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(h.editor->documentText(), QStringLiteral("Hello all"));
    QCOMPARE(refused.count(), 1);
}

void TestScriptEditor::paragraphsRoundTripThroughUndo()
{
    // The empty middle line has to survive as a block of its own.
    Harness h(withValue(QStringLiteral("First\n\nThird")));
    QVERIFY(h.ready());
    QTextDocument *document = h.input->document();
    QCOMPARE(document->blockCount(), 3);
    QCOMPARE(document->findBlockByNumber(1).text(), QString());
    QCOMPARE(h.editor->documentText(), QStringLiteral("First\n\nThird"));

    h.input->moveCursor(QTextCursor::End);
    QTest::keyClicks(h.input, QStringLiteral("!"));
    QCOMPARE(h.lastReported(), QStringLiteral("First\n\nThird!"));
    // Undo also goes through textChanged, with the restored text.
    QTest::keyClick(h.input, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(h.lastReported(), QStringLiteral("First\n\nThird"));
    QCOMPARE(h.editor->text(), QStringLiteral("First\n\nThird"));
    QCOMPARE(document->blockCount(), 3);
}

void TestScriptEditor::lineBreaks_data()
{
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::newRow("Enter") << Qt::KeyboardModifiers(Qt::NoModifier);
    QTest::newRow("Shift+Enter") << Qt::KeyboardModifiers(Qt::ShiftModifier);
    QTest::newRow("Ctrl+Enter") << Qt::KeyboardModifiers(Qt::ControlModifier);
}

// A paragraph break and a hard break both reach the script as one line feed.
void TestScriptEditor::lineBreaks()
{
    QFETCH(Qt::KeyboardModifiers, modifiers);
    Harness h(withValue(QStringLiteral("Hello world")));
    QVERIFY(h.ready());
    h.moveCaret(5);
    // Caret 5 sits between "Hello" and " world"; every modifier row must give the same text.
    QTest::keyClick(h.input, Qt::Key_Return, modifiers);
    // One key gives exactly one emission.
    QCOMPARE(h.changes->count(), 1);
    QCOMPARE(h.lastReported(), QStringLiteral("Hello\n world"));
}

void TestScriptEditor::insertions_data()
{
    QTest::addColumn<QString>("present");
    QTest::addColumn<bool>("selectAll");
    QTest::addColumn<bool>("paste"); // false: typed
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    // Two units short of the 5000 limit.
    const QString full = QString(4998, QLatin1Char('a'));
    // 4998 + 5 = 5003 > 5000, so nothing is inserted and the text stays as it was.
    QTest::newRow("pasting 5 into 4998 is refused")
        << full << false << true << QString() << QStringLiteral("bcdef") << full;
    // 4998 + 2 = 5000 reaches the limit exactly and is allowed.
    QTest::newRow("pasting 2 into 4998 is accepted")
        << full << false << true << QString() << QStringLiteral("bc")
        << full + QStringLiteral("bc");
    // The present text is already 5000, so one more character makes 5001.
    QTest::newRow("typing past 5000 is refused")
        << full + QStringLiteral("bc") << false << false << QString() << QStringLiteral("d")
        << full + QStringLiteral("bc");
    // 4999 + 2 = 5001: a code point above U+FFFF takes a surrogate pair, two UTF-16 units, so it
    // does not fit in the single unit left.
    QTest::newRow("a character beyond the plane counts two")
        << full + QStringLiteral("b") << false << true << QString() << QStringLiteral("\U0001F600")
        << full + QStringLiteral("b");
    // Select-all takes the 5000 existing units out of the count, leaving 3 for "xyz".
    QTest::newRow("replacing a selection frees its length")
        << full + QStringLiteral("bc") << true << true << QString() << QStringLiteral("xyz")
        << QStringLiteral("xyz");
    // Each pasted line feed becomes a block break, including the empty line.
    QTest::newRow("pasted line feeds stay")
        << QStringLiteral("Start ") << false << true << QString()
        << QStringLiteral("one\ntwo\n\nfour") << QStringLiteral("Start one\ntwo\n\nfour");
    // The HTML sits next to the plain text on the clipboard; only the plain characters may reach
    // the document.
    QTest::newRow("formatted paste brings only its characters")
        << QString() << false << true << QStringLiteral("<h1>Big</h1><ul><li><b>bold</b></li></ul>")
        << QStringLiteral("Big bold") << QStringLiteral("Big bold");
}

// The 5000 limit of the generate page, counted in UTF-16 units, refuses an edit whole.
void TestScriptEditor::insertions()
{
    QFETCH(QString, present);
    QFETCH(bool, selectAll);
    QFETCH(bool, paste);
    QFETCH(QString, html);
    QFETCH(QString, text);
    QFETCH(QString, expected);

    ScriptEditor::Options options = withValue(present);
    options.maxLength = 5000;
    Harness h(options);
    QVERIFY(h.ready());
    // Puts the caret at the end so typed or pasted text is appended.
    h.input->moveCursor(QTextCursor::End);
    if (selectAll)
        h.input->selectAll();
    if (paste) {
        // The clipboard takes ownership of the mime data, so it is not deleted here.
        auto *mime = new QMimeData;
        mime->setText(text);
        if (!html.isEmpty())
            mime->setHtml(html);
        QGuiApplication::clipboard()->setMimeData(mime);
        QTest::keyClick(h.input, Qt::Key_V, Qt::ControlModifier);
    } else {
        QTest::keyClicks(h.input, text);
    }
    // Lets any queued work from the paste or key events finish before the checks.
    QCoreApplication::processEvents();

    QCOMPARE(h.editor->documentText(), expected);
    QCOMPARE(h.editor->text(), expected);
    // A refused edit must emit nothing at all.
    if (expected == present)
        QCOMPARE(h.changes->count(), 0);
    else
        QCOMPARE(h.lastReported(), expected);
    // Nothing of the source's formatting or block structure comes in.
    QCOMPARE(h.input->document()->blockCount(), int(expected.count(QLatin1Char('\n'))) + 1);
    // Every fragment must carry normal weight, and no block may be a list item or a heading.
    for (QTextBlock block = h.input->document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it)
            QCOMPARE(it.fragment().charFormat().fontWeight(), int(QFont::Normal));
        QVERIFY(!block.textList());
        QCOMPARE(block.blockFormat().headingLevel(), 0);
    }
}

void TestScriptEditor::soundTagChips_data()
{
    QTest::addColumn<QString>("text");
    // The index where two characters are typed in bold before bold is switched off again.
    QTest::addColumn<int>("boldFrom"); // -1: no formatting
    QTest::addColumn<Spans>("chips");

    // Spans: "[sigh]" at 0 length 6, "[Sigh]" at 12 length 6, "[LAUGH]" at 20 length 7, "[clear
    // throat]" at 32 length 14.
    QTest::newRow("tags in any case")
        << QStringLiteral("[sigh] then [Sigh], [LAUGH] and [clear throat]") << -1
        << Spans{{0, 6}, {12, 6}, {20, 7}, {32, 14}};
    // Names outside the known set, inner spaces, empty brackets and doubled brackets give no chip.
    QTest::newRow("other brackets are not tags")
        << QStringLiteral("[whispering] [sighs] [ laugh] [] [[cough]") << -1 << Spans{};
    // "[la" is plain, "ug" bold and the rest plain, so only "[cough]" at 8 with length 7 becomes a
    // chip.
    QTest::newRow("a tag typed partly bold is not one tag")
        << QStringLiteral("[laugh] [cough]") << 3 << Spans{{8, 7}};
}

void TestScriptEditor::soundTagChips()
{
    QFETCH(QString, text);
    QFETCH(int, boldFrom);
    QFETCH(Spans, chips);

    Harness h(withValue(QString()));
    QVERIFY(h.ready());
    QTest::keyClicks(h.input, text.left(boldFrom < 0 ? text.size() : boldFrom));
    if (boldFrom >= 0) {
        // Ctrl+B toggles bold for the characters typed next.
        QTest::keyClick(h.input, Qt::Key_B, Qt::ControlModifier);
        QTest::keyClicks(h.input, text.mid(boldFrom, 2));
        QTest::keyClick(h.input, Qt::Key_B, Qt::ControlModifier);
        QTest::keyClicks(h.input, text.mid(boldFrom + 2));
    }
    // Display only: the text keeps the tags as typed.
    QCOMPARE(h.lastReported(), text);
    QCOMPARE(highlighted(h.input, isChip), chips);
}

void TestScriptEditor::unsupportedTextMarks()
{
    ScriptEditor::Options options = withValue(QString());
    // The second pattern matches the empty string everywhere; only non-empty matches count.
    options.highlightPatternSources = {QStringLiteral("[\\x{3040}-\\x{30ff}\\x{4e00}-\\x{9fff}]+"),
                                       QStringLiteral("q*"), QStringLiteral("\\d+")};
    Harness h(options);
    QVERIFY(h.ready());
    QTest::keyClicks(h.input, QStringLiteral("Hi "));
    // These characters have no keys, so they come in as an input method commit.
    commitInput(h.input, QStringLiteral("\u4f60\u597d"));
    QTest::keyClicks(h.input, QStringLiteral(" 42 qq [laugh] "));
    commitInput(h.input, QStringLiteral("\u3072"));
    QCOMPARE(h.lastReported(), QStringLiteral("Hi \u4f60\u597d 42 qq [laugh] \u3072"));
    // Marks fall on the two committed characters at 3, "42" at 6, "qq" at 9 and the last committed
    // character at 20.
    QCOMPARE(highlighted(h.input, isMark), (Spans{{3, 2}, {6, 2}, {9, 2}, {20, 1}}));
    // "[laugh]" at 12 gets a chip whatever the patterns say.
    QCOMPARE(highlighted(h.input, isChip), (Spans{{12, 7}}));

    // With no patterns nothing is marked.
    Harness plain(withValue(QStringLiteral("Hi \u4f60\u597d 42")));
    QCOMPARE(highlighted(plain.input, isMark), Spans{});
}

// Marks belong to paragraphs: an edit redoes those it touched, so a tag or a stretch of
// unsupported text that a paragraph break cuts or joins is marked as the text now reads, in
// every paragraph, and the field shows what it shows for the same script opened afresh.
void TestScriptEditor::marksFollowEdits_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("caret");
    // Control characters in the key string stand for keys that keyClicks cannot type.
    QTest::addColumn<QString>("keys"); // "\n" Enter, "\b" Backspace, "\x1a" Ctrl+Z
    QTest::addColumn<QString>("result");
    QTest::addColumn<QList<Spans>>("chips"); // per paragraph
    QTest::addColumn<QList<Spans>>("marks");

    // Three typed characters move the chip from 3 to 6.
    QTest::newRow("typing before a tag moves its chip")
        << QStringLiteral("Hi [laugh]") << 0 << QStringLiteral("Oh ")
        << QStringLiteral("Oh Hi [laugh]") << QList<Spans>{{{6, 7}}} << QList<Spans>{{}};
    // Caret 6 falls inside "[laugh]" after "[la", leaving neither block with a whole tag.
    QTest::newRow("a paragraph break inside a tag ends its chip")
        << QStringLiteral("Hi [laugh] now") << 6 << QStringLiteral("\n")
        << QStringLiteral("Hi [la\nugh] now") << QList<Spans>{{}, {}} << QList<Spans>{{}, {}};
    // Caret 7 is the start of the second block, so Backspace joins the two blocks.
    QTest::newRow("joining the halves makes it a tag again")
        << QStringLiteral("Hi [la\nugh] now") << 7 << QStringLiteral("\b")
        << QStringLiteral("Hi [laugh] now") << QList<Spans>{{{3, 7}}} << QList<Spans>{{}};
    // Enter splits the tag and Ctrl+Z undoes the split; the chip must come back.
    QTest::newRow("undoing the break brings the chip back")
        << QStringLiteral("Hi [laugh] now") << 6 << QStringLiteral("\n\x1a")
        << QStringLiteral("Hi [laugh] now") << QList<Spans>{{{3, 7}}} << QList<Spans>{{}};
    // The break falls between the two marked characters, so each block marks its own half.
    QTest::newRow("a break in unsupported text marks both halves")
        << QStringLiteral("x \u4f60\u597d y") << 3 << QStringLiteral("\n")
        << QStringLiteral("x \u4f60\n\u597d y") << QList<Spans>{{}, {}}
        << QList<Spans>{{{2, 1}}, {{0, 1}}};
    // In " [cough]" the mark on "ough" at 3 with length 4 splits the chip into "[c" at 1 and "]"
    // at 7.
    QTest::newRow("a break between tags leaves both")
        << QStringLiteral("[sigh] [cough]") << 6 << QStringLiteral("\n")
        << QStringLiteral("[sigh]\n [cough]") << QList<Spans>{{{0, 6}}, {{1, 2}, {7, 1}}}
        << QList<Spans>{{}, {{3, 4}}};
    // Typing "h]" completes the tag; "ough" at 5 keeps its mark, so the chip is left only on "[c"
    // and "]".
    QTest::newRow("a warning inside a tag wins over its chip")
        << QStringLiteral("Hi [coug") << 8 << QStringLiteral("h]") << QStringLiteral("Hi [cough]")
        << QList<Spans>{{{3, 2}, {9, 1}}} << QList<Spans>{{{5, 4}}};
    // Caret 10 is just after "]", and Backspace removes it.
    QTest::newRow("deleting a bracket ends the chip")
        << QStringLiteral("Hi [laugh] now") << 10 << QStringLiteral("\b")
        << QStringLiteral("Hi [laugh now") << QList<Spans>{{}} << QList<Spans>{{}};
}

void TestScriptEditor::marksFollowEdits()
{
    QFETCH(QString, text);
    QFETCH(int, caret);
    QFETCH(QString, keys);
    QFETCH(QString, result);
    QFETCH(QList<Spans>, chips);
    QFETCH(QList<Spans>, marks);

    // Both harnesses are built with the same patterns, so any difference in their images comes
    // from the edits alone.
    const auto withPatterns = [](const QString &value) {
        ScriptEditor::Options options = withValue(value);
        options.highlightPatternSources = {QStringLiteral("[\\x{4e00}-\\x{9fff}]+"),
                                           QStringLiteral("ough")};
        return options;
    };
    Harness h(withPatterns(text));
    QVERIFY(h.ready());
    h.moveCaret(caret);
    // The key string is replayed one character at a time through the mapping below.
    for (const QChar key : keys) {
        if (key == QLatin1Char('\n'))
            QTest::keyClick(h.input, Qt::Key_Return);
        else if (key == QLatin1Char('\b'))
            QTest::keyClick(h.input, Qt::Key_Backspace);
        else if (key == QChar(0x1a))
            QTest::keyClick(h.input, Qt::Key_Z, Qt::ControlModifier);
        else
            QTest::keyClicks(h.input, QString(key));
    }
    QCOMPARE(h.editor->documentText(), result);
    QCOMPARE(highlightedBlocks(h.input, isChip), chips);
    QCOMPARE(highlightedBlocks(h.input, isMark), marks);

    // A second editor opened directly on the result; it only has to be painted, so being exposed
    // is enough.
    Harness fresh(withPatterns(result));
    QVERIFY(QTest::qWaitForWindowExposed(&fresh.window));
    // A pixel comparison, so stale formats left over from the edits would show as a difference.
    QCOMPARE(shown(h.input), shown(fresh.input));
}

// A theme change recolours every mark, and coming back gives the marks and the field the
// look they had.
void TestScriptEditor::marksFollowTheTheme()
{
    // Chip "[sigh]" at 4 in block 0 and a mark on the last character, at 5, in block 1.
    ScriptEditor::Options options = withValue(QStringLiteral("Say [sigh]\nthen \u4f60"));
    options.highlightPatternSources = {QStringLiteral("[\\x{4e00}-\\x{9fff}]+")};
    Harness h(options);
    QVERIFY(h.ready());
    // Sets light explicitly so the first reading does not depend on the starting theme.
    h.theme.setTheme(QStringLiteral("light"));
    // Returns the first matching range's format in the block, or a default format when none
    // matches.
    const auto formatOf = [&h](int block, const std::function<bool(const QTextCharFormat &)> &is) {
        const QList<QTextLayout::FormatRange> ranges =
            h.input->document()->findBlockByNumber(block).layout()->formats();
        const auto found = std::find_if(ranges.cbegin(), ranges.cend(),
                                        [&is](const auto &range) { return is(range.format); });
        return found == ranges.cend() ? QTextCharFormat() : found->format;
    };
    const QTextCharFormat lightChip = formatOf(0, isChip);
    const QTextCharFormat lightMark = formatOf(1, isMark);
    const QImage light = shown(h.input);
    QVERIFY(lightChip.foreground().color().isValid());
    QVERIFY(lightMark.foreground().color().isValid());

    h.theme.setTheme(QStringLiteral("dark"));
    // Only the foreground of chips and marks is required to change with the theme.
    QVERIFY(formatOf(0, isChip).foreground() != lightChip.foreground());
    QVERIFY(formatOf(1, isMark).foreground() != lightMark.foreground());
    // Switching theme must not move or drop any span.
    QCOMPARE(highlighted(h.input, isChip, 0), (Spans{{4, 6}}));
    QCOMPARE(highlighted(h.input, isMark, 1), (Spans{{5, 1}}));
    QVERIFY(shown(h.input) != light);

    h.theme.setTheme(QStringLiteral("light"));
    // Going back to light must give formats and an image equal to the first ones.
    QCOMPARE(formatOf(0, isChip), lightChip);
    QCOMPARE(formatOf(1, isMark), lightMark);
    QCOMPARE(shown(h.input), light);
}

// While an input method composes text in a paragraph, the marks after it move over it and
// the composition keeps the input method's underline; once it is committed, the marks are
// those of the text it became.
void TestScriptEditor::marksStepAsideForComposition()
{
    ScriptEditor::Options options = withValue(QStringLiteral("Hi [laugh]"));
    options.highlightPatternSources = {QStringLiteral("[\\x{3040}-\\x{309f}]+")};
    Harness h(options);
    QVERIFY(h.ready());
    h.moveCaret(3);
    // A dash underline that is different from the wave underline of marks, so the two can be told
    // apart.
    QTextCharFormat composing;
    composing.setUnderlineStyle(QTextCharFormat::DashUnderline);
    // A preedit of one character whose underline covers offset 0, length 1.
    QInputMethodEvent preedit(
        QStringLiteral("\u3072"),
        {QInputMethodEvent::Attribute(QInputMethodEvent::TextFormat, 0, 1, composing)});
    QApplication::sendEvent(h.input, &preedit);
    // The preedit character at 3 moves the chip from 3 to 4.
    QCOMPARE(highlighted(h.input, isChip), (Spans{{4, 7}}));
    QCOMPARE(highlighted(h.input,
                         [](const QTextCharFormat &format) {
                             return format.underlineStyle() == QTextCharFormat::DashUnderline;
                         }),
             (Spans{{3, 1}}));
    // Still composing: not part of the script yet.
    QCOMPARE(h.editor->documentText(), QStringLiteral("Hi [laugh]"));

    commitInput(h.input, QStringLiteral("\u3072"));
    QCOMPARE(h.lastReported(), QStringLiteral("Hi \u3072[laugh]"));
    QCOMPARE(highlighted(h.input, isChip), (Spans{{4, 7}}));
    // The committed character matches the pattern, so it now carries a mark instead of the
    // composition underline.
    QCOMPARE(highlighted(h.input, isMark), (Spans{{3, 1}}));
}

void TestScriptEditor::slashMenuOffers_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("labels"); // empty: no menu

    // All nine entries in menu order, expected when the query is empty.
    const QStringList all{
        QStringLiteral("Laugh"),        QStringLiteral("Chuckle"), QStringLiteral("Cough"),
        QStringLiteral("Clear Throat"), QStringLiteral("Gasp"),    QStringLiteral("Sigh"),
        QStringLiteral("Sniff"),        QStringLiteral("Groan"),   QStringLiteral("Shush")};
    QTest::newRow("at the start of a line")
        << true << QStringLiteral("/la") << QStringList{QStringLiteral("Laugh")};
    QTest::newRow("after a space, no query") << true << QStringLiteral("Well /") << all;
    QTest::newRow("on a later line, any case")
        << true << QStringLiteral("One\n/CL") << QStringList{QStringLiteral("Clear Throat")};
    QTest::newRow("the label key counts") << true << QStringLiteral("/gen") << all;
    // A slash straight after a letter is not a trigger.
    QTest::newRow("right after a letter") << true << QStringLiteral("and/la") << QStringList{};
    QTest::newRow("no entry") << true << QStringLiteral("/xyz") << QStringList{};
    // A space after the query closes the menu.
    QTest::newRow("a space closes it") << true << QStringLiteral("/la ") << QStringList{};
    QTest::newRow("switched off") << false << QStringLiteral("/la") << QStringList{};
}

void TestScriptEditor::slashMenuOffers()
{
    QFETCH(bool, enabled);
    QFETCH(QString, typed);
    QFETCH(QStringList, labels);

    ScriptEditor::Options options = withValue(QString());
    options.slashCommandEnabled = enabled;
    Harness h(options);
    QVERIFY(h.ready());
    // Lines are typed separately, with a Return key between them, so breaks arrive as key presses.
    const QStringList lines = typed.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0)
            QTest::keyClick(h.input, Qt::Key_Return);
        QTest::keyClicks(h.input, lines.at(i));
    }
    QCOMPARE(h.lastReported(), typed);
    QCOMPARE(h.menuLabels(), labels);
    if (!labels.isEmpty()) {
        // The caret's bottom-left corner in window coordinates.
        const QPoint caret =
            h.input->viewport()->mapTo(&h.window, h.input->cursorRect().bottomLeft());
        const SlashCommandList *menu = h.visibleMenu();
        // The menu is left-aligned with the caret and opens at or below its bottom edge.
        QCOMPARE(menu->x(), caret.x());
        QVERIFY(menu->y() >= caret.y());
    }
}

void TestScriptEditor::slashMenuKeysAndPick()
{
    ScriptEditor::Options options = withValue(QStringLiteral("Hello"));
    options.slashCommandEnabled = true;
    Harness h(options);
    QVERIFY(h.ready());
    h.input->moveCursor(QTextCursor::End);
    // The query "c" matches three entries.
    QTest::keyClicks(h.input, QStringLiteral(" /c"));
    QCOMPARE(h.menuLabels(), (QStringList{QStringLiteral("Chuckle"), QStringLiteral("Cough"),
                                          QStringLiteral("Clear Throat")}));
    SlashCommandList *menu = h.visibleMenu();
    // The first entry starts highlighted.
    QCOMPARE(menu->highlighted(), 0);
    {
        // In the application's look, the highlight spans the whole row.
        ThemeApplier applier(h.theme);
        auto *entries = menu->findChild<QListWidget *>(QStringLiteral("slashCommandEntries"));
        const QImage image = entries->viewport()->grab().toImage();
        // Logical points are scaled by the device pixel ratio to address pixels in the grabbed
        // image.
        const qreal dpr = image.devicePixelRatio();
        const QRect row = entries->visualItemRect(entries->item(0));
        const QRect next = entries->visualItemRect(entries->item(1));
        const int y = row.center().y();
        // Samples taken 3 pixels from the row's left edge and 4 pixels from the viewport's right
        // edge must match, and must differ from the next, unhighlighted row.
        const QColor left = image.pixelColor(QPoint(row.left() + 3, y) * dpr);
        const QColor right = image.pixelColor(QPoint(entries->viewport()->width() - 4, y) * dpr);
        QCOMPARE(right, left);
        QVERIFY(left != image.pixelColor(QPoint(row.left() + 3, next.center().y()) * dpr));
    }
    // Up from the first entry wraps to the last, index 2.
    QTest::keyClick(h.input, Qt::Key_Up);
    QCOMPARE(menu->highlighted(), 2);
    // Down from the last entry wraps back to 0.
    QTest::keyClick(h.input, Qt::Key_Down);
    QCOMPARE(menu->highlighted(), 0);
    // Moves the highlight to 1 so that the reset to 0 below is visible.
    QTest::keyClick(h.input, Qt::Key_Down);
    // A changed query brings the highlight back to the first entry.
    QTest::keyClicks(h.input, QStringLiteral("o"));
    QCOMPARE(h.menuLabels(), (QStringList{QStringLiteral("Cough")}));
    QCOMPARE(menu->highlighted(), 0);
    // The query goes back to "c", and the highlight is reset to 0 again.
    QTest::keyClick(h.input, Qt::Key_Backspace);
    QCOMPARE(menu->highlighted(), 0);

    // Escape hides the menu and leaves the typed trigger in the text.
    QTest::keyClick(h.input, Qt::Key_Escape);
    QVERIFY(!h.visibleMenu());
    QCOMPARE(h.lastReported(), QStringLiteral("Hello /c"));

    // Dismissed until the caret leaves the trigger; Enter then breaks the line as usual.
    QTest::keyClicks(h.input, QStringLiteral("l"));
    QVERIFY(!h.visibleMenu());

    // A new trigger opens it again; a click picks.
    QTest::keyClicks(h.input, QStringLiteral(" /cl"));
    QCOMPARE(h.menuLabels(), (QStringList{QStringLiteral("Clear Throat")}));
    auto *list = h.visibleMenu()->findChild<QListWidget *>(QStringLiteral("slashCommandEntries"));
    // Clicks the centre of the only row.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(0)).center());
    // The newest "/cl" is replaced by the tag and a trailing space; the earlier, dismissed "/cl"
    // stays as text.
    QTRY_COMPARE(h.lastReported(), QStringLiteral("Hello /cl [clear throat] "));
    // The caret ends after the inserted tag, at the end of the text.
    QCOMPARE(h.input->textCursor().position(), h.lastReported().size());
    QVERIFY(!h.visibleMenu());
    QVERIFY(h.input->hasFocus());

    // Enter picks the highlighted entry rather than breaking the line.
    QTest::keyClicks(h.input, QStringLiteral("/la"));
    QTest::keyClick(h.input, Qt::Key_Return);
    QCOMPARE(h.lastReported(), QStringLiteral("Hello /cl [clear throat] [laugh] "));
    QCOMPARE(h.input->textCursor().position(), h.lastReported().size());
    // Enter chose the entry, so no block break was added.
    QCOMPARE(h.input->document()->blockCount(), 1);
}

void TestScriptEditor::insertContentReplacesSelection()
{
    Harness h(withValue(QStringLiteral("Say hello now")));
    QVERIFY(h.ready());
    // Focus is removed first to show that insertContent hands focus back to the field.
    h.input->clearFocus();
    QVERIFY(!h.input->hasFocus());
    // Anchor 4 and position 9 select "hello".
    h.moveCaret(9, 4);
    h.editor->insertContent(QStringLiteral("[cough]"));
    QCOMPARE(h.lastReported(), QStringLiteral("Say [cough] now"));
    // Focus comes back later, hence the retrying check.
    QTRY_VERIFY(h.input->hasFocus());
}

void TestScriptEditor::valueFromOutside()
{
    Harness h(withValue(QStringLiteral("Long line one")));
    QVERIFY(h.ready());
    h.input->clearFocus();
    // Setting text from outside emits nothing and puts the caret at the end: 9 + 1 + 3 = 13.
    h.editor->setText(QStringLiteral("Long line\none"));
    QCOMPARE(h.changes->count(), 0);
    QCOMPARE(h.editor->documentText(), QStringLiteral("Long line\none"));
    QCOMPARE(h.input->textCursor().position(), 13);
    QTRY_VERIFY(h.input->hasFocus());

    // Its own text coming back from the owner changes nothing.
    h.moveCaret(2);
    h.editor->setText(QStringLiteral("Long line\none"));
    QCOMPARE(h.input->textCursor().position(), 2);

    // A replacement of the user's script (an Auto Split) is one step Ctrl+Z takes back, and
    // the owner hears of it as of any edit.
    QTest::keyClick(h.input, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(h.editor->documentText(), QStringLiteral("Long line one"));
    QCOMPARE(h.changes->count(), 1);
    QCOMPARE(h.changes->last().first().toString(), QStringLiteral("Long line one"));
}

// A QApplication is needed for the widgets, clipboard and focus.
QTEST_MAIN(TestScriptEditor)
#include "tst_scripteditor.moc"
