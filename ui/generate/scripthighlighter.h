#pragma once

#include <QList>
#include <QRegularExpression>
#include <QSyntaxHighlighter>
#include <QTextBlockUserData>
#include <QTextCharFormat>

// A span of a block's text, in positions within the block.
struct BlockSpan
{
    int start = 0;
    int length = 0;
};

// The chips found in one block; the editor paints their rounded backgrounds, which a
// character format cannot draw.
class ChipSpans : public QTextBlockUserData
{
public:
    QList<BlockSpan> spans;
};

// Display-only marks over the script: sound tags as chips, and text the active model cannot
// speak with a wavy warning underline. Each run of equally formatted text is scanned on its
// own, so a tag typed partly bold is not one tag. The highlighter works per block, so a
// keystroke rescans only the paragraph it changed.
class ScriptHighlighter : public QSyntaxHighlighter
{
    Q_OBJECT
public:
    // Pattern sources are QRegularExpression patterns; an invalid one is skipped with a
    // warning.
    ScriptHighlighter(const QStringList &patternSources, QTextDocument *document);

    void setChipFormat(const QTextCharFormat &format) { m_chipFormat = format; }
    void setMarkFormat(const QTextCharFormat &format) { m_markFormat = format; }

protected:
    void highlightBlock(const QString &text) override;

private:
    void highlightRun(const QString &text, int start, int end, ChipSpans &chips);

    QList<QRegularExpression> m_patterns;
    QTextCharFormat m_chipFormat;
    QTextCharFormat m_markFormat;
};
