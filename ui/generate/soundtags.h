#pragma once

#include <QList>
#include <QString>
#include <QStringView>

// A non-verbal sound the engine renders in place of its bracketed tag.
struct SoundTag
{
    QString tag;      // "[laugh]"
    QString labelKey; // dictionary key of its label
};

// The nine sound tags, in the order menus and buttons offer them.
const QList<SoundTag> &soundTags();

// Whether text, ignoring letter case, is one of the sound tags ("[Sigh]" is).
bool isSoundTag(QStringView text);

// The tags whose tag text or label key contains query, ignoring case, in table order, at
// most ten. The key counts, so "gen" (of "generate.") matches every tag.
QList<SoundTag> soundTagsMatching(QStringView query);
