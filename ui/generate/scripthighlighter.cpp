#include "scripthighlighter.h"

#include "soundtags.h"

#include <QDebug>
#include <QTextBlock>

ScriptHighlighter::ScriptHighlighter(const QStringList &patternSources, QTextDocument *document)
    : QSyntaxHighlighter(document)
{
    for (const QString &source : patternSources) {
        QRegularExpression pattern(source, QRegularExpression::UseUnicodePropertiesOption);
        if (!pattern.isValid()) {
            qWarning().noquote() << "[ScriptEditor] Ignoring invalid highlight pattern" << source
                                 << pattern.errorString();
            continue;
        }
        pattern.optimize();
        m_patterns << pattern;
    }
}

void ScriptHighlighter::highlightBlock(const QString &text)
{
    auto *chips = new ChipSpans;
    // Fragments of one format can lie side by side after edits in the middle of a run, so
    // runs are the stretches of equal format index, not single fragments.
    int runStart = 0;
    int runFormat = -1;
    const int blockPosition = currentBlock().position();
    for (auto it = currentBlock().begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (!fragment.isValid())
            continue;
        const int start = fragment.position() - blockPosition;
        if (runFormat != -1 && fragment.charFormatIndex() != runFormat) {
            highlightRun(text, runStart, start, *chips);
            runStart = start;
        }
        runFormat = fragment.charFormatIndex();
    }
    if (runFormat != -1)
        highlightRun(text, runStart, int(text.size()), *chips);
    setCurrentBlockUserData(chips);
}

void ScriptHighlighter::highlightRun(const QString &text, int start, int end, ChipSpans &chips)
{
    // An opening bracket, one or more characters other than a closing one, and the closing
    // one; a scan rather than a regular expression because it runs on every keystroke.
    const QStringView run = QStringView(text).mid(start, end - start);
    qsizetype from = 0;
    while (true) {
        const qsizetype open = run.indexOf(QLatin1Char('['), from);
        if (open < 0)
            break;
        const qsizetype close = run.indexOf(QLatin1Char(']'), open + 1);
        if (close < 0)
            break;
        if (close == open + 1) {
            from = open + 1;
            continue;
        }
        if (isSoundTag(run.mid(open, close - open + 1))) {
            const int at = start + int(open);
            const int length = int(close - open + 1);
            setFormat(at, length, m_chipFormat);
            chips.spans << BlockSpan{at, length};
        }
        from = close + 1;
    }

    if (m_patterns.isEmpty())
        return;
    const QString subject = run.toString();
    for (const QRegularExpression &pattern : m_patterns) {
        QRegularExpressionMatchIterator matches = pattern.globalMatch(subject);
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            if (match.capturedLength() > 0)
                setFormat(start + int(match.capturedStart()), int(match.capturedLength()),
                          m_markFormat);
        }
    }
}
