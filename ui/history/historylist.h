#pragma once

#include "historylog.h"

#include <QAbstractListModel>
#include <QHash>
#include <QStyledItemDelegate>
#include <functional>

class I18n;
class Theme;

// The rows of the History page: the entries that match the search, newest first. Whether an
// entry's file is still there is asked of the disk only for the rows that are drawn, once per
// refresh, so a long history opens and filters without touching every file.
class HistoryListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role {
        EntryIdRole = Qt::UserRole + 1,
        DetailsRole, // "Voice · 00:12 · 2 minutes ago"
        MissingRole, // the file is no longer on disk
    };
    using Clock = std::function<qint64()>; // milliseconds since the epoch

    HistoryListModel(I18n &i18n, Clock now, QObject *parent = nullptr);

    void setEntries(QList<HistoryEntry> entries);
    const QList<HistoryEntry> &entries() const { return m_entries; }
    int rowOf(const QString &id) const;
    bool isMissing(int row) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    // The first line of a script, at most this long, as the row shows it.
    static QString scriptStart(const QString &text, int maxLength = 160);

private:
    I18n &m_i18n;
    Clock m_now;
    QList<HistoryEntry> m_entries;
    mutable QHash<QString, bool> m_missing; // by file path
};

// Draws a row in two lines: the start of the script, then its voice, length and age, with
// "File missing" in the danger colour when the audio is gone.
class HistoryRowDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    HistoryRowDelegate(Theme &theme, I18n &i18n, QObject *parent = nullptr);
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    Theme &m_theme;
    I18n &m_i18n;
};
