#pragma once

#include "soundtags.h"

#include <QFrame>

class QListWidget;

// The sound menu that "/" opens in the script editor. It never takes focus: the editor
// keeps the caret and forwards the arrow keys, Enter and Escape to it.
class SlashCommandList : public QFrame
{
    Q_OBJECT
public:
    explicit SlashCommandList(QWidget *parent = nullptr);

    // Replaces the entries; the highlight returns to the first one.
    void setEntries(const QList<SoundTag> &entries, const QStringList &labels);
    const QList<SoundTag> &entries() const { return m_entries; }
    int highlighted() const;
    // Moves the highlight by step, wrapping around at either end.
    void moveHighlight(int step);

Q_SIGNALS:
    void picked(const SoundTag &tag);

private:
    QListWidget *m_list = nullptr;
    QList<SoundTag> m_entries;
};
