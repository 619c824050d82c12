/*
 * Turns a text file's bytes into plain text. importTextFile checks that the file is readable and
 * not too large. importText picks the encoding from a byte order mark, refuses bytes that decode
 * badly or hold control characters, and normalizes line ends. For Markdown, markdownToPlainText
 * then walks the lines: it drops fences, rules and definitions, turns headings into sentences and
 * table rows into comma lists, and strips the inline markup of each remaining line through
 * inlineText.
 */
#include "textimport.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringConverter>
#include <QStringList>

namespace {

using Re = QRegularExpression;

// Backslash escapes and code spans are taken out of a line before any other inline rule
// runs, as characters of the private use area, and put back at the end: an escaped "*" or
// the text of `a*b` must not be read as emphasis, nor a "|" in them split a table row.
constexpr char16_t EscapeBase = 0xE000; // + the escaped ASCII character
// Escapes take EscapeBase plus a code below 128, so code spans start past that range and the two
// never collide.
constexpr char16_t CodeBase = 0xE100;   // + the code span's index in the line
// The cap keeps CodeBase plus an index inside the private use area; spans beyond it stay as
// literal text.
constexpr qsizetype MaxCodeSpans = 0x1000;

struct Patterns
{
    // Captures the backtick or tilde run so the closing fence can be checked against it.
    const Re fence{QStringLiteral("^ {0,3}(`{3,}|~{3,})")};
    const Re quote{QStringLiteral("^ {0,3}> ?")};
    const Re setext{QStringLiteral("^ {0,3}(=+|-+)[ \\t]*$")};
    // Three or more of the same '-', '*' or '_', with optional spaces between, such as '* * *'.
    const Re rule{QStringLiteral("^ {0,3}([-*_])(?:[ \\t]*\\1){2,}[ \\t]*$")};
    // Captures the heading text without its leading or closing hashes; '#' alone matches with an
    // empty capture.
    const Re heading{QStringLiteral("^ {0,3}#{1,6}(?:[ \\t]+(.*?))?(?:[ \\t]+#+)?[ \\t]*$")};
    const Re definition{QStringLiteral("^ {0,3}\\[[^\\]]+\\]:[ \\t]*\\S")};
    const Re delimiterRow{
        QStringLiteral("^[ \\t]*\\|?[ \\t]*:?-+:?[ \\t]*(?:\\|[ \\t]*:?-+:?[ \\t]*)*\\|?[ \\t]*$")};
    // Matches a bullet or a one- to three-digit ordered marker, plus an optional task checkbox, so
    // the whole prefix can be cut off.
    const Re listMarker{
        QStringLiteral("^[ \\t]*(?:[-*+]|\\d{1,3}[.)])(?:[ \\t]+|$)(?:\\[[ xX]\\][ \\t]+)?")};
    const Re comment{QStringLiteral("<!--[\\s\\S]*?-->")};

    // A link destination: <…>, or text with balanced single parentheses, and a title.
    static QString destination()
    {
        return QStringLiteral("\\([ \\t]*(?:<[^<>]*>|(?:[^()\\s]|\\([^()\\s]*\\))*)"
                              "(?:[ \\t]+(?:\"[^\"]*\"|'[^']*'|\\([^()]*\\)))?[ \\t]*\\)");
    }
    static QString label() { return QStringLiteral("\\[((?:[^\\[\\]]|\\[[^\\[\\]]*\\])*)\\]"); }
    // The '!' and label, followed by an inline destination or a reference label; unwrap keeps only
    // the label text.
    const Re image{u'!' + label() + QStringLiteral("(?:") + destination() +
                   QStringLiteral("|\\[[^\\[\\]]*\\])")};
    const Re link{label() + QStringLiteral("(?:") + destination() +
                  QStringLiteral("|\\[[^\\[\\]]*\\])")};
    const Re footnote{QStringLiteral("\\[\\^[^\\]]+\\]")};
    // Angle-bracketed URLs with a scheme of 2 to 32 characters, or mail addresses, are kept
    // without their brackets.
    const Re autolink{QStringLiteral("<((?:[A-Za-z][A-Za-z0-9+.-]{1,31}:|[^<>\\s@]+@)[^<>\\s]*)>")};
    const Re lineBreakTag{QStringLiteral("<br[ \\t]*/?>"), Re::CaseInsensitiveOption};
    const Re tag{QStringLiteral("</?[A-Za-z][A-Za-z0-9-]*(?:\\s[^<>]*)?/?>")};
    // Underscores inside a word (snake_case) are not emphasis.
    const Re strong{QStringLiteral("\\*\\*(?=\\S)(.+?)(?<=\\S)\\*\\*|(?<![\\p{L}\\p{N}_])__(?=\\S)("
                                   ".+?)(?<=\\S)__(?![\\p{L}\\p{N}_])")};
    const Re strike{QStringLiteral("~~(?=\\S)(.+?)(?<=\\S)~~")};
    const Re emphasis{QStringLiteral("\\*(?=\\S)(.+?)(?<=\\S)\\*|(?<![\\p{L}\\p{N}_])_(?=\\S)(.+?)("
                                     "?<=\\S)_(?![\\p{L}\\p{N}_])")};
    // Only six named entities are recognised; numeric ones are range-checked later in
    // decodeEntities.
    const Re entity{
        QStringLiteral("&(amp|lt|gt|quot|apos|nbsp|#[0-9]{1,7}|#[xX][0-9a-fA-F]{1,6});")};
    const Re spaces{QStringLiteral("[ \\t]+")};
    const Re blankLines{QStringLiteral("\\n{3,}")};
};

// QRegularExpression compiles lazily; one set per thread keeps that free of races.
const Patterns &patterns()
{
    static thread_local const Patterns instance;
    return instance;
}

bool isAsciiPunctuation(QChar c)
{
    // Only ASCII punctuation and symbols can be escaped, so '\a' keeps its backslash.
    return c.unicode() < 128 && (c.isPunct() || c.isSymbol());
}

struct Protected
{
    QString text;
    QStringList code;
};

// Scans left to right and swaps escapes and closed code spans for placeholders. For 'x \* ``a`b``
// y', text gets one escape placeholder and code placeholder 0, and code holds "a`b".
Protected protect(QStringView line)
{
    Protected result;
    QString &text = result.text;
    text.reserve(line.size());
    qsizetype i = 0;
    while (i < line.size()) {
        const QChar c = line[i];
        if (c == u'\\' && i + 1 < line.size() && isAsciiPunctuation(line[i + 1])) {
            text += QChar(char16_t(EscapeBase + line[i + 1].unicode()));
            i += 2;
            continue;
        }
        if (c != u'`') {
            text += c;
            ++i;
            continue;
        }
        qsizetype run = 0;
        while (i + run < line.size() && line[i + run] == u'`')
            ++run;
        // A code span closes at the next run of exactly as many backticks.
        qsizetype close = -1;
        for (qsizetype j = i + run; j < line.size();) {
            if (line[j] != u'`') {
                ++j;
                continue;
            }
            qsizetype other = 0;
            while (j + other < line.size() && line[j + other] == u'`')
                ++other;
            if (other == run) {
                close = j;
                break;
            }
            j += other;
        }
        // If no closing run exists or the cap is reached, the backticks stay as literal text and
        // scanning resumes after them.
        if (close < 0 || result.code.size() >= MaxCodeSpans) {
            text += line.mid(i, run);
            i += run;
            continue;
        }
        QString content = line.mid(i + run, close - i - run).toString();
        // One space is trimmed from each side only when both exist and the content is longer than
        // two characters, so '`` `x` ``' yields '`x`'.
        if (content.size() > 2 && content.startsWith(u' ') && content.endsWith(u' '))
            content = content.mid(1, content.size() - 2);
        text += QChar(char16_t(CodeBase + result.code.size()));
        result.code << content;
        i = close + run;
    }
    return result;
}

// Maps placeholders back: an escape becomes its bare character and a code index becomes its span
// text; an index at or past code.size() is left as it is.
QString restore(const QString &text, const QStringList &code)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= EscapeBase && u < EscapeBase + 128)
            result += QChar(char16_t(u - EscapeBase));
        else if (u >= CodeBase && u < CodeBase + code.size())
            result += code[u - CodeBase];
        else
            result += c;
    }
    return result;
}

// Copies the text between entity matches and appends each decoded character. A numeric entity that
// is zero, a surrogate or above 0x10FFFF stays as written, so '&#0;' remains '&#0;'.
QString decodeEntities(const QString &text)
{
    QString result;
    qsizetype last = 0;
    QRegularExpressionMatchIterator it = patterns().entity.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        result += QStringView(text).mid(last, match.capturedStart() - last);
        last = match.capturedEnd();
        const QString name = match.captured(1);
        if (name == u"amp")
            result += u'&';
        else if (name == u"lt")
            result += u'<';
        else if (name == u"gt")
            result += u'>';
        else if (name == u"quot")
            result += u'"';
        else if (name == u"apos")
            result += u'\'';
        else if (name == u"nbsp")
            result += u' ';
        else {
            const bool hex = name.size() > 1 && (name[1] == u'x' || name[1] == u'X');
            bool ok = false;
            const uint code = name.mid(hex ? 2 : 1).toUInt(&ok, hex ? 16 : 10);
            if (ok && code > 0 && code <= 0x10FFFF && !QChar::isSurrogate(code))
                result += QString::fromUcs4(reinterpret_cast<const char32_t *>(&code), 1);
            else
                result += match.captured(0);
        }
    }
    result += QStringView(text).mid(last);
    return result;
}

// Replaces every match of re by its first non-empty capture until nothing matches, so that
// nested emphasis (**a _b_ c**) unwraps fully.
void unwrap(QString &text, const Re &re)
{
    for (;;) {
        QString result;
        qsizetype last = 0;
        bool changed = false;
        QRegularExpressionMatchIterator it = re.globalMatch(text);
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            result += QStringView(text).mid(last, match.capturedStart() - last);
            QStringView inner;
            // Takes the first non-empty group, since strong and emphasis each have two
            // alternatives with their own group; empty link text yields nothing.
            for (int group = 1; group <= re.captureCount() && inner.isEmpty(); ++group)
                inner = match.capturedView(group);
            result += inner;
            last = match.capturedEnd();
            changed = true;
        }
        // Each replacement drops at least the delimiters, so the text shrinks on every pass and
        // the loop ends.
        if (!changed)
            return;
        result += QStringView(text).mid(last);
        text = result;
    }
}

// One line (or table cell) of Markdown, protected already, to its text.
QString inlineText(Protected line)
{
    const Patterns &p = patterns();
    QString &text = line.text;
    // Order matters here. Images go before links, so '![a](b)' does not leave '!a'. Strong goes
    // before emphasis, so '**' is not read as two single stars. Placeholders come back only at the
    // end, so escaped and code text is never rewritten.
    unwrap(text, p.image);
    unwrap(text, p.link);
    text.remove(p.footnote);
    text.replace(p.autolink, QStringLiteral("\\1"));
    text.replace(p.lineBreakTag, QStringLiteral(" "));
    text.remove(p.tag);
    unwrap(text, p.strong);
    unwrap(text, p.strike);
    unwrap(text, p.emphasis);
    // Entities are decoded last, so '&lt;b&gt;' ends up as the text '<b>' instead of a tag that
    // would have been removed.
    text = decodeEntities(restore(text, line.code));
    // A backslash (or two spaces) at the end of a line only asks for a line break.
    if (text.endsWith(u'\\'))
        text.chop(1);
    // Collapses space and tab runs to one space, and trimming drops the trailing spaces of a
    // two-space break.
    return text.replace(p.spaces, QStringLiteral(" ")).trimmed();
}

QString inlineText(QStringView raw)
{
    return inlineText(protect(raw));
}

bool isCjk(QChar c)
{
    switch (c.script()) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Hangul:
        return true;
    default:
        return false;
    }
}

// Looks past trailing closing quotes and brackets for final punctuation and appends a stop only
// when none is found. 'Intro' becomes 'Intro.', '"Why?"' stays unchanged, and '概要' becomes '概要。'.
// An empty heading is returned as it is.
QString asSentence(QString heading)
{
    static const QString Final = QStringLiteral(".!?…:;。！？：；");
    static const QString Closers = QStringLiteral("\"')]»”’」』）");
    qsizetype at = heading.size() - 1;
    while (at > 0 && Closers.contains(heading[at]))
        --at;
    if (at < 0 || Final.contains(heading[at]))
        return heading;
    return heading + (isCjk(heading[at]) ? u'。' : u'.');
}

// Removes nested '>' markers one at a time, so '> > text' becomes 'text'.
QString stripQuotes(QString line)
{
    const Re &quote = patterns().quote;
    for (;;) {
        const QRegularExpressionMatch match = quote.match(line);
        if (!match.hasMatch())
            return line;
        line.remove(0, match.capturedLength());
    }
}

// Splits on pipes after protecting the row, so a '|' inside a code span or escape stays in its
// cell. Outer empty cells and empty cells are dropped, so '| a | | b |' gives 'a, b'.
QString tableRow(QStringView raw)
{
    const Protected row = protect(raw);
    QStringList cells = row.text.trimmed().split(u'|');
    if (!cells.isEmpty() && cells.first().trimmed().isEmpty())
        cells.removeFirst();
    if (!cells.isEmpty() && cells.last().trimmed().isEmpty())
        cells.removeLast();
    QStringList texts;
    for (const QString &cell : std::as_const(cells)) {
        // Each cell reuses the row's code list, because the placeholders index into the whole row.
        const QString text = inlineText(Protected{cell, row.code});
        if (!text.isEmpty())
            texts << text;
    }
    return texts.join(QStringLiteral(", "));
}

bool containsPipe(QStringView line)
{
    return protect(line).text.contains(u'|');
}

// Returns false for any lone high or low surrogate; a high surrogate followed by a low one is
// skipped as a pair.
bool wellFormed(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        else if (text[i].isSurrogate())
            return false;
    }
    return true;
}

} // namespace

// Only the suffixes md and markdown, in any case, select Markdown: 'notes.MD' does, while
// 'notes.txt' and names without a suffix do not.
TextSyntax textSyntaxForFile(QStringView fileName)
{
    const QString suffix = QFileInfo(fileName.toString()).suffix();
    return suffix.compare(u"md", Qt::CaseInsensitive) == 0 ||
                   suffix.compare(u"markdown", Qt::CaseInsensitive) == 0
               ? TextSyntax::Markdown
               : TextSyntax::Plain;
}

// Emits text lines plus empty strings at block boundaries, then joins them and folds the blank
// runs. inParagraph is true only right after paragraph text, so '---' under a list item is a rule
// and not an underline.
QString markdownToPlainText(QStringView markdown)
{
    const Patterns &p = patterns();
    QString source = markdown.toString();
    // Comments are removed before splitting, so a comment spanning several lines leaves no half
    // behind.
    source.remove(p.comment);
    const QStringList lines = source.split(u'\n');
    QStringList out;
    // Whether the last line out is paragraph text that an underline below makes a heading.
    bool inParagraph = false;
    const auto blank = [&] {
        out << QString();
        inParagraph = false;
    };

    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = stripQuotes(lines[i]);
        if (line.trimmed().isEmpty()) {
            blank();
            continue;
        }
        if (const QRegularExpressionMatch fence = p.fence.match(line); fence.hasMatch()) {
            // Everything up to a closing fence of the same kind and at least the same length
            // goes; an unclosed fence runs to the end of the document, as in CommonMark.
            const QString opening = fence.captured(1);
            for (++i; i < lines.size(); ++i) {
                const QString inner = stripQuotes(lines[i]).trimmed();
                // '````' closes a '```' fence, but '```js' does not.
                if (inner.startsWith(opening) && inner.count(opening[0]) == inner.size())
                    break;
            }
            blank();
            continue;
        }
        if (inParagraph && p.setext.match(line).hasMatch()) {
            out.last() = asSentence(out.last());
            blank();
            continue;
        }
        if (p.rule.match(line).hasMatch()) {
            blank();
            continue;
        }
        if (const QRegularExpressionMatch heading = p.heading.match(line); heading.hasMatch()) {
            // An empty capture, as for '#' alone, still ends the paragraph but emits no text.
            const QString text = inlineText(heading.captured(1));
            if (!text.isEmpty()) {
                blank();
                out << asSentence(text);
            }
            blank();
            continue;
        }
        // Definitions vanish without breaking the paragraph, because inParagraph is left
        // unchanged.
        if (p.definition.match(line).hasMatch())
            continue;
        // A table is a pipe line followed by a delimiter row. The header is emitted, the delimiter
        // is skipped, and rows are taken while they are non-blank and hold an unprotected pipe.
        if (i + 1 < lines.size() && containsPipe(line)) {
            const QString next = stripQuotes(lines[i + 1]);
            if (next.contains(u'|') && p.delimiterRow.match(next).hasMatch()) {
                blank();
                out << tableRow(line);
                for (i += 2; i < lines.size(); ++i) {
                    const QString row = stripQuotes(lines[i]);
                    if (row.trimmed().isEmpty() || !containsPipe(row)) {
                        // Steps back so the outer loop's increment revisits the line that ended
                        // the table.
                        --i;
                        break;
                    }
                    out << tableRow(row);
                }
                blank();
                continue;
            }
        }
        QString body = line;
        bool listItem = false;
        if (const QRegularExpressionMatch marker = p.listMarker.match(body);
            marker.hasMatch() && !p.rule.match(body).hasMatch()) {
            body.remove(0, marker.capturedLength());
            listItem = true;
        }
        const QString text = inlineText(body);
        // A line of nothing but markup (an HTML tag, say) vanishes without breaking its
        // paragraph.
        if (text.isEmpty())
            continue;
        out << text;
        // A list item never sets up a setext heading, so '- a' followed by '---' gives 'a' and
        // then a rule.
        inParagraph = !listItem;
    }

    QString result = out.join(u'\n');
    // Consecutive block boundaries collapse to a single blank line, and leading and trailing
    // newlines are dropped.
    result.replace(p.blankLines, QStringLiteral("\n\n"));
    while (result.startsWith(u'\n'))
        result.remove(0, 1);
    while (result.endsWith(u'\n'))
        result.chop(1);
    return result;
}

// The UTF-32 LE mark is tested before the UTF-16 LE mark it begins with. Unmarked bytes are read
// as UTF-8. length is the final text's count of UTF-16 code units.
TextImportResult importText(const QByteArray &bytes, TextSyntax syntax)
{
    TextImportResult result;
    const auto startsWith = [&bytes](std::initializer_list<uchar> mark) {
        return bytes.size() >= qsizetype(mark.size()) &&
               std::equal(mark.begin(), mark.end(), bytes.constBegin(),
                          [](uchar a, char b) { return a == uchar(b); });
    };
    QStringConverter::Encoding encoding = QStringConverter::Utf8;
    qsizetype mark = 0;
    if (startsWith({0xEF, 0xBB, 0xBF})) {
        mark = 3;
    } else if (startsWith({0xFF, 0xFE, 0x00, 0x00})) { // before UTF-16 LE, whose mark it extends
        encoding = QStringConverter::Utf32LE;
        mark = 4;
    } else if (startsWith({0x00, 0x00, 0xFE, 0xFF})) {
        encoding = QStringConverter::Utf32BE;
        mark = 4;
    } else if (startsWith({0xFF, 0xFE})) {
        encoding = QStringConverter::Utf16LE;
        mark = 2;
    } else if (startsWith({0xFE, 0xFF})) {
        encoding = QStringConverter::Utf16BE;
        mark = 2;
    } else if (bytes.contains('\0')) {
        // Unmarked UTF-16 would pass here too, but telling it from binary data is guessing.
        result.error = TextImportError::NotText;
        return result;
    }

    // Qt's UTF-16 decoder lets a trailing odd byte and unpaired surrogates through; either
    // means the file is not what its mark says.
    const qsizetype unit = encoding == QStringConverter::Utf8 ? 1 : mark;
    QStringDecoder decoder(encoding, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(QByteArrayView(bytes).sliced(mark));
    if (decoder.hasError() || (bytes.size() - mark) % unit != 0 || !wellFormed(text)) {
        result.error = TextImportError::UnsupportedEncoding;
        return result;
    }
    for (const QChar c : std::as_const(text)) {
        const char16_t u = c.unicode();
        // Tab, newline, carriage return, form feed and vertical tab are the only C0 controls
        // allowed; any other, or DEL, means NotText, in every encoding.
        if ((u < 0x20 && u != u'\t' && u != u'\n' && u != u'\r' && u != u'\f' && u != u'\v') ||
            u == 0x7F) {
            result.error = TextImportError::NotText;
            return result;
        }
    }

    // CRLF is replaced first, so '\r\n' becomes one newline instead of two, and a lone CR then
    // becomes a newline too.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    text.remove(QChar(0xFEFF));
    if (syntax == TextSyntax::Markdown)
        text = markdownToPlainText(text);
    result.length = text.size();
    result.text = std::move(text);
    return result;
}

// Reports Unreadable with Qt's error string for directories and open or read failures. It reports
// TooLarge when the file exceeds maxBytes before or after reading; checking first avoids loading
// an oversized file.
TextImportResult importTextFile(const QString &path, qint64 maxBytes)
{
    TextImportResult result;
    QFile file(path);
    if (QFileInfo(path).isDir() || !file.open(QIODevice::ReadOnly)) {
        result.error = TextImportError::Unreadable;
        result.detail = file.errorString();
        return result;
    }
    if (file.size() > maxBytes) {
        result.error = TextImportError::TooLarge;
        return result;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        result.error = TextImportError::Unreadable;
        result.detail = file.errorString();
        return result;
    }
    if (bytes.size() > maxBytes) { // it grew after size()
        result.error = TextImportError::TooLarge;
        return result;
    }
    return importText(bytes, textSyntaxForFile(path));
}
