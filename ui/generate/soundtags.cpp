/*
 * Keeps one fixed table of sound tags, with a case-insensitive exact lookup into it and the
 * substring search that builds the slash menu's entries.
 */
#include "soundtags.h"

const QList<SoundTag> &soundTags()
{
    static const QList<SoundTag> tags{
        {QStringLiteral("[laugh]"), QStringLiteral("generate.nonVerbal.laugh")},
        {QStringLiteral("[chuckle]"), QStringLiteral("generate.nonVerbal.chuckle")},
        {QStringLiteral("[cough]"), QStringLiteral("generate.nonVerbal.cough")},
        {QStringLiteral("[clear throat]"), QStringLiteral("generate.nonVerbal.clearThroat")},
        {QStringLiteral("[gasp]"), QStringLiteral("generate.nonVerbal.gasp")},
        {QStringLiteral("[sigh]"), QStringLiteral("generate.nonVerbal.sigh")},
        {QStringLiteral("[sniff]"), QStringLiteral("generate.nonVerbal.sniff")},
        {QStringLiteral("[groan]"), QStringLiteral("generate.nonVerbal.groan")},
        {QStringLiteral("[shush]"), QStringLiteral("generate.nonVerbal.shush")},
    };
    return tags;
}

bool isSoundTag(QStringView text)
{
    for (const SoundTag &tag : soundTags()) {
        // The length is compared first, so only whole tags match; "[laugh] " with a trailing space
        // does not.
        if (text.size() == tag.tag.size() && text.compare(tag.tag, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QList<SoundTag> soundTagsMatching(QStringView query)
{
    constexpr int MaxEntries = 10;
    QList<SoundTag> matching;
    for (const SoundTag &tag : soundTags()) {
        // Checked before each tag, so at most ten are collected.
        if (matching.size() == MaxEntries)
            break;
        // An empty query is contained in every string, so it returns the whole table.
        if (tag.tag.contains(query, Qt::CaseInsensitive) ||
            tag.labelKey.contains(query, Qt::CaseInsensitive))
            matching << tag;
    }
    return matching;
}
