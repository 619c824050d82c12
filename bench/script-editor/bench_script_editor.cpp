// Measures, in one run on this machine, for a script at the 5000-character limit full of
// sound tags and text the Flash model cannot speak:
//  - a keystroke in the middle of the script: the edit, the re-highlighting of its
//    paragraph, the layout and the plain text handed to the owner;
//  - the re-highlighting of the changed paragraph alone, after the keystroke gave it its
//    marks: a rescan that finds them as they were and so leaves the layout alone;
//  - the keystroke together with the repaint that shows it (text, chips, caret).
// Two shapes: one long paragraph (the worst case, as every keystroke rescans all of it) and
// a hundred short lines. The goal is under 2 ms per keystroke. A baseline without tags and
// patterns shows what the text field itself costs at that length.

#include "benchutil.h"
#include "i18n.h"
#include "keyvaluestore.h"
#include "scripteditor.h"
#include "scripthighlighter.h"
#include "theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>

#include <cstdio>

namespace {

constexpr int MaxLength = 5000;
constexpr int Rounds = 400;

const QString FlashPattern =
    QStringLiteral("[\\x{3000}-\\x{303f}\\x{ff00}-\\x{ffef}\\x{4e00}-\\x{9fff}\\x{3040}-\\x{309f}"
                   "\\x{30a0}-\\x{30ff}\\x{ac00}-\\x{d7af}\\x{1100}-\\x{11ff}\\x{3130}-\\x{318f}"
                   "\\x{a960}-\\x{a97f}\\x{d7b0}-\\x{d7ff}]+");

// Sentences with a tag, a bracketed non-tag and a stretch of CJK text each, cut to length;
// with lineLength, every lineLength-th character becomes a line feed.
QString script(int lineLength)
{
    const QString sentence = QStringLiteral("So [laugh] we went [whispering] on \u4f60\u597d "
                                            "and then [Sigh] again. ");
    QString text;
    while (text.size() < MaxLength - 1)
        text += sentence;
    text.truncate(MaxLength - 1);
    for (qsizetype at = lineLength - 1; lineLength > 0 && at < text.size(); at += lineLength)
        text[at] = QLatin1Char('\n');
    return text;
}

double ms(qint64 nanoseconds)
{
    return double(nanoseconds) / 1e6;
}

void report(const char *what, const std::vector<double> &samples)
{
    const Stats s = stats(samples);
    std::printf("%-44s p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", what, s.p50, s.p99, s.max);
}

void measure(const char *shape, const QString &text, const QStringList &patterns)
{
    KeyValueStore storage;
    I18n i18n(storage, QStringLiteral("en"));
    Theme theme(storage);
    ScriptEditor::Options options;
    options.value = text;
    options.maxLength = MaxLength;
    options.highlightPatternSources = patterns;
    options.slashCommandEnabled = true;
    ScriptEditor editor(i18n, theme, options);
    editor.resize(900, 600);
    editor.show();
    if (!QTest::qWaitForWindowExposed(&editor))
        qFatal("the editor never showed");
    QTextEdit *input = editor.textEdit();
    input->setFocus();
    auto *highlighter = input->document()->findChild<ScriptHighlighter *>();
    QTextCursor cursor = input->textCursor();
    cursor.setPosition(text.size() / 2);
    input->setTextCursor(cursor);

    std::vector<double> keystrokes;
    std::vector<double> rehighlights;
    QElapsedTimer timer;
    for (int round = 0; round < Rounds; ++round) {
        timer.start();
        QTest::keyClick(input, Qt::Key_A);
        keystrokes.push_back(ms(timer.nsecsElapsed()));
        timer.start();
        QTest::keyClick(input, Qt::Key_Backspace);
        keystrokes.push_back(ms(timer.nsecsElapsed()));
        timer.start();
        highlighter->rehighlightBlock(input->textCursor().block());
        rehighlights.push_back(ms(timer.nsecsElapsed()));
        QCoreApplication::processEvents();
    }
    // The same keystrokes, each with the repaint that shows it: what the user waits for.
    std::vector<double> frames;
    for (int round = 0; round < Rounds; ++round) {
        for (const Qt::Key key : {Qt::Key_A, Qt::Key_Backspace}) {
            timer.start();
            QTest::keyClick(input, key);
            input->viewport()->repaint();
            frames.push_back(ms(timer.nsecsElapsed()));
        }
        QCoreApplication::processEvents();
    }
    if (editor.text() != text)
        qFatal("the script changed under the benchmark");
    std::printf("%s (%lld characters, %d paragraphs)\n", shape, qlonglong(text.size()),
                input->document()->blockCount());
    report("  keystroke (edit, highlight, layout, text)", keystrokes);
    report("  re-highlighting the paragraph alone", rehighlights);
    report("  keystroke and repaint", frames);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    measure("one paragraph", script(0), {FlashPattern});
    measure("short lines", script(50), {FlashPattern});
    // The text field's own cost for the same length, with nothing to highlight.
    measure("baseline: one paragraph, no tags, no patterns",
            QString(MaxLength - 1, QLatin1Char('w')), {});
    return 0;
}
