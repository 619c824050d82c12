#pragma once

#include "enginerecords.h"

#include <QList>
#include <QString>
#include <QStringList>

// The search, filters and sort order of a list of voices, as the voice library applies them.
namespace VoiceFilters {

inline const QString All = QStringLiteral("all");

struct Query
{
    QString search;         // contained in the name, in any letter case; empty keeps all
    QString language = All; // an exact language code, or All
    QString gender = All;   // an exact gender, or All
    bool newestFirst = true;
};

// The voices that pass the query, by creation time compared as locale-aware text (a missing
// time counts as empty, so it comes last when newest come first); equal times keep their order.
QList<Voice> apply(const QList<Voice> &voices, const Query &query);

// The distinct non-empty language codes of the voices, in plain code order.
QStringList languageCodes(const QList<Voice> &voices);

} // namespace VoiceFilters
