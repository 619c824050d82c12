#pragma once

#include <QList>
#include <QString>

namespace FuzzyMatch {

// How well the query matches the text, case-insensitively; -1 when it does not. Every
// character of the query must appear in the text in order. Matches score more at the
// start of the text, at the start of a word and right after the previous match, so an exact
// name beats a prefix, a prefix beats a word inside, and that beats scattered letters.
// An empty query matches everything with score 0.
int score(const QString &query, const QString &text);

// The indexes of the texts that match, best first; equal scores keep the given order.
QList<int> rank(const QString &query, const QList<QString> &texts);

} // namespace FuzzyMatch
