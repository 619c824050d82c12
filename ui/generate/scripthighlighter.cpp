#include "scripthighlighter.h"

#include "soundtags.h"

#include <QDebug>
#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>

ScriptHighlighter::ScriptHighlighter(const QStringList &patternSources, QTextDocument *document)
    : QObject(document), m_document(document)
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
    connect(document, &QTextDocument::contentsChange, this, &ScriptHighlighter::onContentsChange);
}

void ScriptHighlighter::rehighlight()
{
    highlightBlocks(m_document->begin(), m_document->characterCount());
}

void ScriptHighlighter::rehighlightBlock(const QTextBlock &block)
{
    if (block.isValid() && block.document() == m_document)
        highlightBlocks(block, block.position() + block.length());
}

void ScriptHighlighter::onContentsChange(int from, int removed, int added)
{
    // The paragraphs the edit touched; a removal may have joined the one after it.
    const QTextBlock last = m_document->findBlock(from + added + (removed > 0 ? 1 : 0));
    highlightBlocks(m_document->findBlock(from), last.isValid() ? last.position() + last.length()
                                                                : m_document->characterCount());
}

void ScriptHighlighter::highlightBlocks(QTextBlock block, int end)
{
    int changedFrom = -1;
    int changedTo = -1;
    for (; block.isValid() && block.position() < end; block = block.next()) {
        if (highlightBlock(block)) {
            if (changedFrom < 0)
                changedFrom = block.position();
            changedTo = block.position() + block.length();
        }
    }
    // One layout pass for all of them. Inside an edit this joins the edit's own pass.
    if (changedFrom >= 0)
        m_document->markContentsDirty(changedFrom, changedTo - changedFrom);
}

bool ScriptHighlighter::highlightBlock(QTextBlock block)
{
    QTextLayout *layout = block.layout();
    // After a keystroke the caret, the chip backgrounds and the paint each read the
    // paragraph's shaped text; thrown away after layout, as Qt does by default, a long
    // paragraph was shaped again for each of them.
    layout->setCacheEnabled(true);

    const QString text = block.text();
    QList<Mark> marks(text.size(), Plain);
    auto *chips = new ChipSpans;
    // Fragments of one format can lie side by side after edits in the middle of a run, so
    // runs are the stretches of equal format index, not single fragments.
    int runStart = 0;
    int runFormat = -1;
    const int blockPosition = block.position();
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (!fragment.isValid())
            continue;
        const int start = fragment.position() - blockPosition;
        if (runFormat != -1 && fragment.charFormatIndex() != runFormat) {
            highlightRun(text, runStart, start, marks, chips->spans);
            runStart = start;
        }
        runFormat = fragment.charFormatIndex();
    }
    if (runFormat != -1)
        highlightRun(text, runStart, int(text.size()), marks, chips->spans);
    block.setUserData(chips);

    QList<QTextLayout::FormatRange> ranges = formatRanges(marks);
    const QList<QTextLayout::FormatRange> current = layout->formats();
    const int preeditAt = layout->preeditAreaPosition();
    const int preeditLength = int(layout->preeditAreaText().size());
    if (preeditLength > 0) {
        // Text an input method is composing is in the layout but not in the document: marks
        // after it move over it, one that reaches it stretches across it, and the
        // composition keeps the formats the input method gave it.
        QList<QTextLayout::FormatRange> composed;
        for (const QTextLayout::FormatRange &range : current) {
            if (range.start >= preeditAt && range.start + range.length <= preeditAt + preeditLength)
                composed << range;
        }
        for (QTextLayout::FormatRange &range : ranges) {
            if (range.start >= preeditAt)
                range.start += preeditLength;
            else if (range.start + range.length >= preeditAt)
                range.length += preeditLength;
        }
        ranges = composed + ranges;
    }
    if (ranges == current)
        return false;
    layout->setFormats(ranges);
    return true;
}

void ScriptHighlighter::highlightRun(QStringView text, int start, int end, QList<Mark> &marks,
                                     QList<BlockSpan> &chips) const
{
    const auto mark = [&marks](qsizetype at, qsizetype length, Mark kind) {
        std::fill(marks.begin() + at, marks.begin() + at + length, kind);
    };

    // An opening bracket, one or more characters other than a closing one, and the closing
    // one; a scan rather than a regular expression because it runs on every keystroke.
    const QStringView run = text.mid(start, end - start);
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
            mark(at, length, Chip);
            chips << BlockSpan{at, length};
        }
        from = close + 1;
    }

    if (m_patterns.isEmpty())
        return;
    // Warnings win over chips where both apply.
    const QString subject = run.toString();
    for (const QRegularExpression &pattern : m_patterns) {
        QRegularExpressionMatchIterator matches = pattern.globalMatch(subject);
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            if (match.capturedLength() > 0)
                mark(start + match.capturedStart(), match.capturedLength(), Warning);
        }
    }
}

QList<QTextLayout::FormatRange> ScriptHighlighter::formatRanges(const QList<Mark> &marks) const
{
    QList<QTextLayout::FormatRange> ranges;
    for (qsizetype at = 0; at < marks.size();) {
        const Mark kind = marks.at(at);
        qsizetype end = at + 1;
        while (end < marks.size() && marks.at(end) == kind)
            ++end;
        const QTextCharFormat &format = kind == Chip ? m_chipFormat : m_markFormat;
        // A format without properties changes nothing, so it gets no range; neighbours of
        // equal format share one.
        if (kind != Plain && format.propertyCount() > 0) {
            if (!ranges.isEmpty() && ranges.last().start + ranges.last().length == at &&
                ranges.last().format == format)
                ranges.last().length += int(end - at);
            else
                ranges.append({int(at), int(end - at), format});
        }
        at = end;
    }
    return ranges;
}
