/*
 * Backs the History list. HistoryListModel holds the entries handed to setEntries and serves each
 * row's script start, details line, id and missing flag by role, and HistoryRowDelegate paints a
 * row from those roles. The missing flag is checked on disk per file path the first time any row
 * with that path is asked for it, then cached until the next setEntries, so repeated paints and
 * the accessible text reuse one answer.
 */
#include "historylist.h"

#include "audioplayer.h"
#include "i18n.h"
#include "relativetime.h"
#include "theme.h"

#include <QFileInfo>
#include <QPainter>
#include <QStyle>

namespace {

// Floor for a row's height in sizeHint; fonts taller than this allows raise it.
constexpr int RowHeight = 58;
// Horizontal inset of a row's text, also the gap kept between the details line and the missing
// label.
constexpr int RowPadding = 12;

} // namespace

HistoryListModel::HistoryListModel(I18n &i18n, Clock now, QObject *parent)
    : QAbstractListModel(parent), m_i18n(i18n), m_now(std::move(now))
{}

void HistoryListModel::setEntries(QList<HistoryEntry> entries)
{
    // A full reset rather than row inserts, since the whole list is replaced; clearing the cache
    // here makes every file be checked again after each new search or history change.
    beginResetModel();
    m_entries = std::move(entries);
    m_missing.clear();
    endResetModel();
}

int HistoryListModel::rowOf(const QString &id) const
{
    // Linear search by id; -1 when no row has it, which reload treats as "no selection to keep".
    for (int row = 0; row < m_entries.size(); ++row) {
        if (m_entries.at(row).id == id)
            return row;
    }
    return -1;
}

bool HistoryListModel::isMissing(int row) const
{
    // A row outside the list counts as missing, so callers that would go on to use its file do
    // nothing.
    if (row < 0 || row >= m_entries.size())
        return true;
    const QString &path = m_entries.at(row).filePath;
    // First ask for a path goes to the disk, later asks (also from other rows with the same path)
    // reuse the cached answer; an empty path is always missing.
    auto found = m_missing.constFind(path);
    if (found == m_missing.cend())
        found = m_missing.insert(path, path.isEmpty() || !QFileInfo::exists(path));
    return *found;
}

int HistoryListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant HistoryListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_entries.size())
        return {};
    const HistoryEntry &entry = m_entries.at(index.row());
    // Built only for the roles that show it, as each call formats a duration and asks the clock
    // for a relative time.
    const auto details = [&] {
        const QString voice = entry.voiceName.isEmpty()
                                  ? m_i18n.t(QStringLiteral("history.unknownVoice"))
                                  : entry.voiceName;
        return m_i18n.t(
            QStringLiteral("history.details"),
            {{QStringLiteral("voice"), voice},
             {QStringLiteral("duration"), AudioPlayer::formatTime(entry.durationSeconds)},
             {QStringLiteral("time"), relativeTime(m_i18n, entry.createdAtMs, m_now())}});
    };
    switch (role) {
    case Qt::DisplayRole:
        return scriptStart(entry.text);
    case Qt::ToolTipRole:
        // The tooltip allows 600 characters where the row itself shows the default 160.
        return scriptStart(entry.text, 600);
    case Qt::AccessibleTextRole: {
        // Screen readers get the start, the details and, for a gone file, the missing note in one
        // string, since they do not see the delegate's two lines.
        QString text = scriptStart(entry.text) + QStringLiteral(". ") + details();
        if (isMissing(index.row()))
            text += QStringLiteral(". ") + m_i18n.t(QStringLiteral("history.missing"));
        return text;
    }
    case EntryIdRole:
        return entry.id;
    case DetailsRole:
        return details();
    case MissingRole:
        return isMissing(index.row());
    default:
        return {};
    }
}

QString HistoryListModel::scriptStart(const QString &text, int maxLength)
{
    // Only the start is shown: a book-length script is not simplified whole at every paint.
    QString line = text.left(qsizetype(maxLength) * 4).simplified();
    // With the default 160, the left() above keeps 640 raw characters; if simplifying leaves 200,
    // the line is cut to 159, trimmed, then given an ellipsis, so the result never exceeds
    // maxLength.
    if (line.size() > maxLength)
        line = line.left(maxLength - 1).trimmed() + QChar(0x2026);
    return line;
}

HistoryRowDelegate::HistoryRowDelegate(Theme &theme, I18n &i18n, QObject *parent)
    : QStyledItemDelegate(parent), m_theme(theme), m_i18n(i18n)
{}

void HistoryRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                               const QModelIndex &index) const
{
    const Palette &palette = m_theme.palette();
    // save/restore brackets every brush, pen and font change so the view's painter comes back as
    // it was received.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect row = option.rect.adjusted(2, 2, -2, -2);
    // Selection wins over hover; a row in neither state gets no fill.
    if (option.state & QStyle::State_Selected)
        painter->setBrush(palette.selection);
    else if (option.state & QStyle::State_MouseOver)
        painter->setBrush(palette.hover);
    else
        painter->setBrush(Qt::NoBrush);
    painter->setPen(Qt::NoPen);
    painter->drawRoundedRect(row, 8, 8);
    // The focus ring is drawn 1 px further in so its 2 px pen stays inside the filled shape.
    if (option.state & QStyle::State_HasFocus) {
        painter->setPen(QPen(palette.accent, 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(row.adjusted(1, 1, -1, -1), 8, 8);
    }

    const QRect text = row.adjusted(RowPadding, 8, -RowPadding, -8);
    QFont first = option.font;
    first.setWeight(QFont::Medium);
    painter->setFont(first);
    painter->setPen(palette.text);
    const QFontMetrics firstMetrics(first);
    // The script start sits on the top line of the text area, elided to its width.
    painter->drawText(QRect(text.left(), text.top(), text.width(), firstMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      firstMetrics.elidedText(index.data(Qt::DisplayRole).toString(),
                                              Qt::ElideRight, text.width()));

    QFont second = option.font;
    // The details line uses a font at 90% of the row font's point size.
    second.setPointSizeF(option.font.pointSizeF() * 0.9);
    painter->setFont(second);
    const QFontMetrics secondMetrics(second);
    QString details = index.data(HistoryListModel::DetailsRole).toString();
    const bool missing = index.data(HistoryListModel::MissingRole).toBool();
    const QString missingText = m_i18n.t(QStringLiteral("history.missing"));
    int missingWidth = 0;
    // When the file is missing, room for its label plus one padding is taken from the details line
    // before eliding.
    if (missing)
        missingWidth = secondMetrics.horizontalAdvance(missingText) + RowPadding;
    // Bottom-aligned: QRect::bottom() is top + height - 1, so the + 1 makes this line end on the
    // text area's last pixel.
    const QRect detailsRect(text.left(), text.bottom() - secondMetrics.height() + 1,
                            text.width() - missingWidth, secondMetrics.height());
    painter->setPen(palette.mutedText);
    painter->drawText(detailsRect, Qt::AlignLeft | Qt::AlignVCenter,
                      secondMetrics.elidedText(details, Qt::ElideRight, detailsRect.width()));
    if (missing) {
        painter->setPen(palette.danger);
        // Starts a padding to the right of where the details end and is right-aligned, so the
        // label ends at the text area's right edge.
        painter->drawText(QRect(text.right() - missingWidth + RowPadding, detailsRect.top(),
                                missingWidth - RowPadding, detailsRect.height()),
                          Qt::AlignRight | Qt::AlignVCenter, missingText);
    }
    painter->restore();
}

QSize HistoryRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    const QFontMetrics metrics(option.font);
    // A font 16 px high gives 16 * 2 + 22 = 54, so the floor of 58 applies; at 20 px the row grows
    // to 62.
    return {option.rect.width(), std::max(RowHeight, metrics.height() * 2 + 22)};
}
