/*
 * Filters a voice list by name text, language and gender, then orders the survivors by creation
 * time. It also gathers the distinct language codes that a language menu can offer.
 */
#include "voicefilters.h"

#include <algorithm>

namespace VoiceFilters {

QList<Voice> apply(const QList<Voice> &voices, const Query &query)
{
    const QString search = query.search.toLower();
    QList<Voice> kept;
    for (const Voice &voice : voices) {
        if (!search.isEmpty() && !voice.name.toLower().contains(search))
            continue;
        // A voice with no language compares as an empty string, so it fails any non-empty language
        // filter; gender below works the same way.
        if (query.language != All && voice.language.value_or(QString()) != query.language)
            continue;
        if (query.gender != All && voice.gender.value_or(QString()) != query.gender)
            continue;
        kept << voice;
    }
    std::stable_sort(kept.begin(), kept.end(), [&query](const Voice &a, const Voice &b) {
        const int order = QString::localeAwareCompare(a.created_at.value_or(QString()),
                                                      b.created_at.value_or(QString()));
        // Swapping the test flips the order, and both branches return false for equal times, so
        // stable_sort keeps those voices in their input order.
        return query.newestFirst ? order > 0 : order < 0;
    });
    return kept;
}

QStringList languageCodes(const QList<Voice> &voices)
{
    QStringList codes;
    for (const Voice &voice : voices) {
        const QString code = voice.language.value_or(QString());
        if (!code.isEmpty() && !codes.contains(code))
            codes << code;
    }
    std::sort(codes.begin(), codes.end());
    return codes;
}

} // namespace VoiceFilters
