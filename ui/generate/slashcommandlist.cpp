/*
 * Shows a popup list of sound tags that never takes focus. setEntries fills it from parallel lists
 * of tags and labels. The owner moves the highlight with moveHighlight and reads it with
 * highlighted, and a click emits picked with the tag of the clicked row.
 */
#include "slashcommandlist.h"

#include <QListWidget>
#include <QVBoxLayout>

SlashCommandList::SlashCommandList(QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("slashCommandList"));
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::StyledPanel);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("slashCommandEntries"));
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(m_list);
    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        const int row = m_list->row(item);
        // Rows index m_entries, so the labels must line up with the entries; a row beyond the
        // entries is ignored.
        if (row < 0 || row >= m_entries.size())
            return;
        // Picking edits the script, which replaces these entries: not while the list is still
        // delivering the click.
        QMetaObject::invokeMethod(
            this, [this, tag = m_entries.at(row)] { Q_EMIT picked(tag); }, Qt::QueuedConnection);
    });
}

void SlashCommandList::setEntries(const QList<SoundTag> &entries, const QStringList &labels)
{
    m_entries = entries;
    m_list->clear();
    m_list->addItems(labels);
    m_list->setCurrentRow(entries.isEmpty() ? -1 : 0);
    int height = 0;
    for (int row = 0; row < m_list->count(); ++row)
        height += m_list->sizeHintForRow(row);
    // The list is sized to fit every row exactly, which is why both scroll bars are off.
    m_list->setFixedHeight(height + 2 * m_list->frameWidth());
    m_list->setFixedWidth(std::max(160, m_list->sizeHintForColumn(0) + 16));
    adjustSize();
}

int SlashCommandList::highlighted() const
{
    return m_list->currentRow();
}

void SlashCommandList::moveHighlight(int step)
{
    const int count = int(m_entries.size());
    if (count == 0)
        return;
    // Wraps both ways. With five entries, row 0 stepping -1 gives ((-1 % 5) + 5) % 5 = 4, and row
    // 4 stepping +1 gives 0.
    m_list->setCurrentRow(((highlighted() + step) % count + count) % count);
}
