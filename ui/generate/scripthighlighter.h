#pragma once

#include <QList>
#include <QObject>
#include <QRegularExpression>
#include <QTextBlockUserData>
#include <QTextCharFormat>
#include <QTextLayout>

class QTextBlock;
class QTextDocument;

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
// keystroke rescans only the paragraphs it changed.
//
// It sets each paragraph's layout formats itself rather than through QSyntaxHighlighter,
// which lays a paragraph out again on every pass even when its marks come out as they were,
// and builds one format per character to find them: in a 5000-character paragraph that
// layout was nearly all of a re-highlighting's time. It also has every paragraph keep its
// shaped text after layout, which the caret and the paint after a keystroke read again.
class ScriptHighlighter : public QObject
{
    Q_OBJECT
public:
    // Pattern sources are QRegularExpression patterns; an invalid one is skipped with a
    // warning. The document owns the highlighter.
    ScriptHighlighter(const QStringList &patternSources, QTextDocument *document);

    // Take effect at the next rehighlight().
    void setChipFormat(const QTextCharFormat &format) { m_chipFormat = format; }
    void setMarkFormat(const QTextCharFormat &format) { m_markFormat = format; }

    // Rescans every paragraph and lays out again, in one pass, those whose marks changed.
    void rehighlight();
    void rehighlightBlock(const QTextBlock &block);

private:
    enum Mark : quint8 { Plain, Chip, Warning };

    void onContentsChange(int from, int removed, int added);
    // The blocks from block on that start before end.
    void highlightBlocks(QTextBlock block, int end);
    // Gives block its marks and chips; whether its layout's formats changed.
    bool highlightBlock(QTextBlock block);
    void highlightRun(QStringView text, int start, int end, QList<Mark> &marks,
                      QList<BlockSpan> &chips) const;
    QList<QTextLayout::FormatRange> formatRanges(const QList<Mark> &marks) const;

    QTextDocument *m_document;
    QList<QRegularExpression> m_patterns;
    QTextCharFormat m_chipFormat;
    QTextCharFormat m_markFormat;
};
