#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

// Reading a text file into the script editor. Only encodings a file announces or that are
// unambiguous are decoded: UTF-8 (with or without a byte order mark), and UTF-16 or UTF-32
// with one. Anything else is refused rather than guessed, since a wrong guess would put
// mojibake into a script that is then read aloud. The text is not cut to the editor's limit;
// the caller decides what to do with a long one.

enum class TextImportError {
    None,
    NotText,             // binary data: NUL bytes or control characters
    UnsupportedEncoding, // neither valid UTF-8 nor marked as UTF-16/32
    TooLarge,
    Unreadable,
};

enum class TextSyntax { Plain, Markdown };

struct TextImportResult
{
    TextImportError error = TextImportError::None;
    QString text;
    // What the script editor counts: UTF-16 code units, the same as text.size().
    qsizetype length = 0;
    QString detail; // the file system's words, for the log only

    bool ok() const { return error == TextImportError::None; }
};

// Markdown for ".md" and ".markdown" (any case), plain text for anything else.
TextSyntax textSyntaxForFile(QStringView fileName);

// Decodes bytes, makes every line end "\n", drops U+FEFF wherever it is and, for Markdown,
// reduces the markup to the sentences it holds (see markdownToPlainText).
TextImportResult importText(const QByteArray &bytes, TextSyntax syntax);

constexpr qint64 TextImportMaxBytes = 20 * 1024 * 1024;

// Reads the whole file at once; the syntax follows the file name.
TextImportResult importTextFile(const QString &path, qint64 maxBytes = TextImportMaxBytes);

// Markdown to what a reader would say. Expects "\n" line ends.
// - Headings (# and underlined) lose their marks, stand as a paragraph of their own and end
//   in a full stop ("。" after CJK text) unless they already end in punctuation, so that they
//   are read as a sentence and not run into the next one.
// - Emphasis, strike-through and code-span marks go; their text stays. Backslash escapes
//   give their character.
// - Links and images keep their text (an image's alt text, as a screen reader reads it);
//   reference definitions, footnote marks, HTML tags and comments go; common entities
//   are decoded.
// - Block quote marks, list markers (numbers of up to three digits, so a year starting a
//   line is not taken for one) and task boxes go; horizontal rules become a paragraph break.
// - Fenced code blocks are dropped entirely: code read aloud is noise. Indented lines are
//   kept as text, since indenting prose is far more common in scripts than indented code.
// - Table rows become a line each, their cells joined by ", "; the delimiter row goes.
// - Paragraphs stay separated by one blank line; runs of blank lines collapse.
QString markdownToPlainText(QStringView markdown);
