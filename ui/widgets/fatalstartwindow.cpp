/*
 * Builds a standalone error page that does not depend on the theme. It holds a heading, a
 * paragraph naming the log folder and the serialised error as selectable plain text, in a column
 * at most 560 px wide, centred both ways. A style sheet keyed by object names fixes its colours
 * and fonts.
 */
#include "fatalstartwindow.h"

#include "appinfo.h"

#include <QLabel>
#include <QVBoxLayout>

QWidget *createFatalStartWindow(const QString &serialisedError, QWidget *parent)
{
    // Fixed colours: this window must read the same whatever theme failed to load.
    auto *page = new QWidget(parent);
    page->setObjectName(QStringLiteral("fatalStart"));
    // Without this attribute a plain QWidget does not paint the style sheet's background.
    page->setAttribute(Qt::WA_StyledBackground);
    page->setStyleSheet(
        QStringLiteral("#fatalStart { background: #ffffff; }"
                       "#fatalHeading { font-size: 20px; color: #111827; }"
                       "#fatalParagraph { font-size: 14px; color: #6b7280; }"
                       "#fatalError { font-family: monospace; font-size: 12px; color: #111827; "
                       "background: #f3f4f6;"
                       " border: 1px solid #e5e7eb; border-radius: 6px; padding: 12px; }"));

    auto *outer = new QVBoxLayout(page);
    // The stretches above and below centre the column vertically.
    outer->addStretch();
    auto *block = new QWidget(page);
    block->setMaximumWidth(560);
    auto *column = new QVBoxLayout(block);
    column->setSpacing(12);

    auto *heading = new QLabel(QStringLiteral("Tavro Speech could not start"), block);
    heading->setObjectName(QStringLiteral("fatalHeading"));
    heading->setTextFormat(Qt::PlainText);
    column->addWidget(heading);

    // Only fixed text and the log folder are rich text here, the folder escaped.
    auto *paragraph = new QLabel(block);
    paragraph->setObjectName(QStringLiteral("fatalParagraph"));
    paragraph->setTextFormat(Qt::RichText);
    paragraph->setWordWrap(true);
    paragraph->setText(
        QStringLiteral(
            "A frontend startup error was recorded. Please send the diagnostic logs from <code>") +
        logFolderForDisplay().toHtmlEscaped() + QStringLiteral("</code>."));
    column->addWidget(paragraph);

    auto *error = new QLabel(block);
    error->setObjectName(QStringLiteral("fatalError"));
    error->setTextFormat(Qt::PlainText);
    error->setWordWrap(true);
    // Selectable by mouse and keyboard so the user can copy the error into a report.
    error->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    error->setText(serialisedError);
    column->addWidget(error);

    auto *row = new QHBoxLayout;
    row->addStretch();
    // Stretch factor 1 between two plain stretches lets the block grow up to its 560 px cap while
    // staying centred.
    row->addWidget(block, 1);
    row->addStretch();
    outer->addLayout(row);
    outer->addStretch();
    // The page belongs to the given parent, or to the caller when there is none.
    return page;
}
