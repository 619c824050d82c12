/*
 * Tests the text import that turns file bytes into editor text: picking the encoding from a byte
 * order mark or valid UTF-8, refusing malformed or binary input, normalizing line ends, flattening
 * Markdown, choosing the syntax by file suffix and enforcing a byte limit. Each `_data` slot fills
 * a table that QTest feeds, one row at a time, to the slot of the same name. Every result carries
 * an error, a text and a length. Every refused input must come back with null text and length
 * zero.
 */
#include "textimport.h"

#include <QDir>
#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

// Registers the error enum with the meta-type system so it can be a QTest column and be read back
// with QFETCH.
Q_DECLARE_METATYPE(TextImportError)

namespace {

// The WriteBom flag puts the encoding's byte order mark first, so these rows check detection by
// mark rather than by guessing.
QByteArray encoded(QStringConverter::Encoding encoding, const QString &text)
{
    QStringEncoder encoder(encoding, QStringConverter::Flag::WriteBom);
    return encoder.encode(text);
}

// WriteOnly truncates an existing file. A failed open or a short write returns false. The file is
// closed when QFile leaves scope, before the importer reads the path.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// m_dir lives as long as the test object, so files written by one slot stay while later slots run;
// each row uses its own file name.
class TextImportTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void encodings_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<TextImportError>("error");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("length");

        // "😀" is two UTF-16 code units, and the editor counts it as two.
        const QString sample = QStringLiteral("Grüße, 你好 😀\r\nzweite Zeile\rdritte");
        // Both the CRLF and the lone CR of the sample become LF, whichever encoding carried them.
        const QString expected = QStringLiteral("Grüße, 你好 😀\nzweite Zeile\ndritte");
        // Counts UTF-16 units of the expected text: "Grüße, " gives 7, the two Han characters 9,
        // the space 10, the emoji 12, the newline 13, "zweite Zeile" 25, the newline 26 and
        // "dritte" 32.
        const int length = 32;
        const auto ok = TextImportError::None;
        QTest::newRow("utf-8") << sample.toUtf8() << ok << expected << length;
        QTest::newRow("utf-8 with bom")
            << encoded(QStringConverter::Utf8, sample) << ok << expected << length;
        QTest::newRow("utf-16le with bom")
            << encoded(QStringConverter::Utf16LE, sample) << ok << expected << length;
        QTest::newRow("utf-16be with bom")
            << encoded(QStringConverter::Utf16BE, sample) << ok << expected << length;
        QTest::newRow("utf-32le with bom")
            << encoded(QStringConverter::Utf32LE, sample) << ok << expected << length;
        QTest::newRow("utf-32be with bom")
            << encoded(QStringConverter::Utf32BE, sample) << ok << expected << length;
        // Empty input is accepted, not an error: null text and length zero.
        QTest::newRow("empty") << QByteArray() << ok << QString() << 0;
        // U+FEFF is dropped wherever it appears, not only at the start, leaving "ab" of length 2.
        QTest::newRow("stray byte order marks")
            << QStringLiteral("a\uFEFFb\uFEFF").toUtf8() << ok << QStringLiteral("ab") << 2;
        // Tab and form feed pass through and count in the length, unlike the control bytes refused
        // below.
        QTest::newRow("tabs and form feeds are text")
            << QByteArray("a\tb\fc") << ok << QStringLiteral("a\tb\fc") << 5;

        // Each refused row expects a null string and length zero, whatever its bytes.
        const auto refused = [](const char *name, const QByteArray &bytes, TextImportError error) {
            QTest::newRow(name) << bytes << error << QString() << 0;
        };
        refused("latin-1",
                QByteArray("Gr\xfc\xdf"
                           "e, caf\xe9"),
                TextImportError::UnsupportedEncoding);
        // Malformed UTF-8, whether overlong or cut off at the end, is refused as
        // UnsupportedEncoding instead of being decoded with replacement characters.
        refused("overlong utf-8", QByteArray("a\xc0\xaf"), TextImportError::UnsupportedEncoding);
        refused("utf-8 cut mid-character", QByteArray("Gr\xc3"),
                TextImportError::UnsupportedEncoding);
        // A UTF-16 byte order mark binds the input to UTF-16: one stray trailing byte or an
        // unpaired surrogate makes it an encoding error.
        refused("utf-16le with bom, odd length", encoded(QStringConverter::Utf16LE, sample) + 'x',
                TextImportError::UnsupportedEncoding);
        refused("utf-16be with bom, unpaired surrogate", QByteArray::fromHex("feff0041d800"),
                TextImportError::UnsupportedEncoding);
        // This encoder has no WriteBom flag, so these UTF-16 bytes carry no mark; they must be
        // reported as NotText, not decoded.
        refused("utf-16le without bom",
                QStringEncoder(QStringConverter::Utf16LE).encode(QStringLiteral("plain words")),
                TextImportError::NotText);
        refused("png", QByteArray::fromHex("89504e470d0a1a0a0000000d49484452"),
                TextImportError::NotText);
        // These control bytes are valid UTF-8, yet they make the input NotText.
        refused("control characters", QByteArray("ab\x01\x02\x1b[0m"), TextImportError::NotText);
        // Even behind a valid mark, a NUL character makes the input NotText.
        refused("nul in utf-16",
                encoded(QStringConverter::Utf16LE, QStringView(u"a\0b", 3).toString()),
                TextImportError::NotText);
    }

    void encodings()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(TextImportError, error);
        QFETCH(QString, text);
        QFETCH(int, length);
        // Every row goes through Plain syntax, so only decoding, cleanup and counting are
        // exercised.
        const TextImportResult result = importText(bytes, TextSyntax::Plain);
        QCOMPARE(result.error, error);
        QCOMPARE(result.text, text);
        QCOMPARE(result.length, length);
    }

    void plainTextKeepsMarkdownCharacters()
    {
        // Plain syntax must leave Markdown marks and the run of blank lines untouched, though the
        // Markdown rows below would change each of these lines.
        const QString text = QStringLiteral("# Not a heading\n\n\n* not a list, _not_ emphasis\n");
        const TextImportResult result = importText(text.toUtf8(), TextSyntax::Plain);
        QCOMPARE(result.text, text);
    }

    void markdown_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("text");
        const auto row = [](const char *name, const char *markdown, const char *text) {
            QTest::newRow(name) << QString::fromUtf8(markdown) << QString::fromUtf8(text);
        };
        // Heading marks go, a full stop is added, and a blank line separates the heading from its
        // neighbours.
        row("headings become sentences", "# Welcome\nThis is the text.\n### Step two\nGo",
            "Welcome.\n\nThis is the text.\n\nStep two.\n\nGo");
        // A heading that already ends in punctuation keeps its own ending, and a closing run of #
        // is dropped.
        row("heading keeps its punctuation", "## Ready? ##\nGo\n# Say \"hi!\"",
            "Ready?\n\nGo\n\nSay \"hi!\"");
        // A Chinese heading gets the full-width full stop.
        row("chinese heading", "# 你好\n正文。", "你好。\n\n正文。");
        row("underlined headings", "Title\n=====\nBody\n\nSub\n---\nMore",
            "Title.\n\nBody\n\nSub.\n\nMore");
        // A # with no space after it is ordinary text.
        row("hashtag is no heading", "#hashtag stays", "#hashtag stays");
        row("emphasis",
            "Some *soft*, _calm_, **bold**, __strong__, ***both***, **a _b_ c** and ~~gone~~ "
            "words.",
            "Some soft, calm, bold, strong, both, a b c and gone words.");
        // Underscores inside a word and asterisks with spaces around them are not emphasis.
        row("snake case and arithmetic", "Call my_var_name, 2 * 3 * 4.",
            "Call my_var_name, 2 * 3 * 4.");
        row("escapes", "\\*not emphasis\\* and 5 \\> 3 \\[x\\](y)",
            "*not emphasis* and 5 > 3 [x](y)");
        // Code spans keep their contents literally, asterisks included, and a double-backtick span
        // may hold a single backtick.
        row("inline code keeps its text", "Run `make *all*` now, or ``a ` b``.",
            "Run make *all* now, or a ` b.");
        // A parenthesis pair inside the URL, a quoted title, full and collapsed references and an
        // autolink all reduce to their visible text.
        row("links",
            "See [the guide](https://x.org/a_(b) \"Title\"), [docs][ref], [ok][] or "
            "<https://y.org/>.",
            "See the guide, docs, ok or https://y.org/.");
        // An image with empty alt text vanishes entirely, together with the space before it.
        row("images keep their alt text", "![A cat](cat.png \"t\") sits. ![](empty.png)",
            "A cat sits.");
        row("image inside a link", "[![Logo](logo.png)](https://x.org)", "Logo");
        row("definitions and footnotes",
            "Text[^1] here.\n\n[ref]: https://x.org \"T\"\n[^1]: A note.", "Text here.");
        // Tags and HTML comments vanish, named and numeric entities are decoded, and a br between
        // words leaves a space.
        row("html",
            "<div align=\"center\">\nHello <b>world</b><br>again &amp; &lt;more&gt; &#x4F60;\n"
            "</div>\n<!-- hidden\ncomment -->Shown",
            "Hello world again & <more> 你\nShown");
        // Quote markers are stripped at every depth, and a bare > line becomes a paragraph break.
        row("block quotes", "> Quoted line\n> > nested *deep*\n>\n> after",
            "Quoted line\nnested deep\n\nafter");
        // Bullet, numbered and task-box markers are dropped, leaving one item per line.
        row("lists", "- one\n* two\n+ three\n1. four\n2) five\n  - [x] done\n- [ ] open",
            "one\ntwo\nthree\nfour\nfive\ndone\nopen");
        // A four-digit number followed by a full stop stays in the text.
        row("a year is no list number", "1999. A good year.", "1999. A good year.");
        row("code fences dropped", "Before\n\n```cpp\nint x = 1;\n```\n\nAfter\n~~~\ncode\n~~~",
            "Before\n\nAfter");
        row("unclosed fence runs to the end", "Text\n```\ncode to the end", "Text");
        // A fence closes only on its own character and at least its own length, so three backticks
        // and four tildes stay inside the four-backtick block.
        row("fence closes only on its own kind", "````\n```\nstill code\n~~~~\n````\nOut", "Out");
        // Each of the three rule forms acts as a paragraph break.
        row("horizontal rules", "One\n\n***\n\nTwo\n\n- - -\nThree\n___\nFour",
            "One\n\nTwo\n\nThree\n\nFour");
        // Table cells are joined with ", " and the delimiter row is dropped. An escaped pipe and a
        // pipe inside code stay in their cell, and an empty cell adds nothing.
        row("tables",
            "| Name | Age |\n|:-----|---:|\n| Ana | 30 |\n| **Bo** | 4\\|5 |\n| `a|b` | |\n\nAfter",
            "Name, Age\nAna, 30\nBo, 4|5\na|b\n\nAfter");
        row("table without outer pipes", "a | b\n--- | ---\nc | d\nplain", "a, b\nc, d\n\nplain");
        // Without a delimiter row under it, a line with a pipe stays prose.
        row("a pipe alone makes no table", "this | that\nnext line", "this | that\nnext line");
        // Leading and trailing blank lines go, and any run of blank lines becomes one.
        row("paragraphs kept, blank runs collapsed", "\n\nFirst para\nline two\n\n\n\nSecond\n\n",
            "First para\nline two\n\nSecond");
        // Two trailing spaces or a trailing backslash make a line break. Runs of spaces shrink to
        // one, and leading indentation is removed.
        row("hard breaks and spacing", "Line  one  \nLine two\\\n    indented   prose",
            "Line one\nLine two\nindented prose");
    }

    void markdown()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, text);
        QCOMPARE(markdownToPlainText(markdown), text);
        // The same through the byte-level entry, with Windows line ends.
        QString crlf = markdown;
        // Each LF becomes CRLF. The byte-level path must then give the same text as the
        // string-level one and report that text's length.
        crlf.replace(u'\n', QStringLiteral("\r\n"));
        const TextImportResult result = importText(crlf.toUtf8(), TextSyntax::Markdown);
        QCOMPARE(result.text, text);
        QCOMPARE(result.length, text.size());
    }

    void syntaxFollowsTheFileName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        // Only the last suffix counts, in any case: .md and .markdown turn the file's "# *Hi*"
        // into "Hi.", and any other name keeps it raw.
        QTest::newRow("md") << QStringLiteral("notes.md") << QStringLiteral("Hi.");
        QTest::newRow("markdown") << QStringLiteral("notes.markdown") << QStringLiteral("Hi.");
        QTest::newRow("upper case") << QStringLiteral("NOTES.MD") << QStringLiteral("Hi.");
        QTest::newRow("txt") << QStringLiteral("notes.txt") << QStringLiteral("# *Hi*");
        QTest::newRow("md inside the name")
            << QStringLiteral("notes.md.txt") << QStringLiteral("# *Hi*");
        QTest::newRow("no suffix") << QStringLiteral("README") << QStringLiteral("# *Hi*");
    }

    void syntaxFollowsTheFileName()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        const QString path = m_dir.filePath(name);
        // Every row writes the same Markdown bytes; only the file name differs.
        QVERIFY(writeFile(path, "# *Hi*"));
        const TextImportResult result = importTextFile(path);
        QVERIFY(result.ok());
        QCOMPARE(result.text, text);
    }

    void longFileComesBackWhole()
    {
        // Well over the editor's limit: cutting is the caller's business.
        QString text;
        // Each line is tagged with the current length, so no two lines match. The ü, ß and Han
        // characters make the UTF-8 file larger than its 12000-plus UTF-16 units.
        while (text.size() < 12000)
            text += QStringLiteral("Satz %1: Grüße aus 你好.\n").arg(text.size());
        const QString path = m_dir.filePath(QStringLiteral("long.txt"));
        QVERIFY(writeFile(path, text.toUtf8()));
        // Read with the default size limit, which must admit this file.
        const TextImportResult result = importTextFile(path);
        QVERIFY(result.ok());
        QCOMPARE(result.text, text);
        QCOMPARE(result.length, text.size());
    }

    void fileLimits_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<TextImportError>("error");
        // With a limit of 10 bytes, exactly 10 bytes are accepted and 11 are TooLarge.
        QTest::newRow("at the size limit")
            << QStringLiteral("ten.txt") << QByteArray(10, 'a') << TextImportError::None;
        QTest::newRow("a byte over")
            << QStringLiteral("eleven.txt") << QByteArray(11, 'a') << TextImportError::TooLarge;
        // Rows with empty bytes write no file, so "missing.txt" never exists.
        QTest::newRow("missing") << QStringLiteral("missing.txt") << QByteArray()
                                 << TextImportError::Unreadable;
        QTest::newRow("a folder") << QStringLiteral("folder.txt") << QByteArray()
                                  << TextImportError::Unreadable;
    }

    void fileLimits()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(TextImportError, error);
        const QString path = m_dir.filePath(name);
        // A directory named like a text file must also be Unreadable.
        if (name == u"folder.txt")
            QVERIFY(QDir(m_dir.path()).mkdir(name));
        else if (!bytes.isEmpty())
            QVERIFY(writeFile(path, bytes));
        const TextImportResult result = importTextFile(path, 10);
        QCOMPARE(result.error, error);
        // The accepted row is plain ASCII, so Latin-1 decoding of its bytes gives the expected
        // text; failed rows must give null text.
        QCOMPARE(result.text,
                 error == TextImportError::None ? QString::fromLatin1(bytes) : QString());
    }
};

// Nothing here needs widgets, so QTEST_GUILESS_MAIN runs the tests under a QCoreApplication.
QTEST_GUILESS_MAIN(TextImportTest)
#include "tst_textimport.moc"
