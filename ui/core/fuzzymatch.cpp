#include "fuzzymatch.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace FuzzyMatch {

namespace {

constexpr int StartBonus = 8;
constexpr int WordStartBonus = 6;
constexpr int RunBonus = 5;
constexpr int PlainMatch = 1;
constexpr int ExactBonus = 100;
constexpr int Unreachable = std::numeric_limits<int>::min() / 2;

bool startsWord(const QString &text, qsizetype at)
{
    if (at == 0)
        return true;
    const QChar before = text.at(at - 1);
    const QChar here = text.at(at);
    return !before.isLetterOrNumber() || (before.isLower() && here.isUpper());
}

} // namespace

int score(const QString &query, const QString &text)
{
    if (query.isEmpty())
        return 0;
    // Folded one code unit at a time so that positions in the text stay where they are.
    auto fold = [](const QString &value) {
        QString folded = value;
        for (QChar &unit : folded)
            unit = unit.toCaseFolded();
        return folded;
    };
    const QString q = fold(query);
    const QString t = fold(text);
    const qsizetype n = q.size();
    const qsizetype m = t.size();
    if (n > m)
        return -1;

    // best[i][j]: the best score of matching the first i+1 query characters with the i-th
    // one on text position j. The best alignment wins, not the first one found, so "ab"
    // scores "Alice Brown" by its word starts.
    std::vector<std::vector<int>> best(std::size_t(n),
                                       std::vector<int>(std::size_t(m), Unreachable));
    for (qsizetype i = 0; i < n; ++i) {
        int bestBefore = Unreachable; // the best of row i-1 over positions < j-1
        for (qsizetype j = i; j < m; ++j) {
            if (i > 0 && j >= 2)
                bestBefore = std::max(bestBefore, best[std::size_t(i - 1)][std::size_t(j - 2)]);
            if (t.at(j) != q.at(i))
                continue;
            const int here = j == 0                ? StartBonus
                             : startsWord(text, j) ? WordStartBonus
                                                   : PlainMatch;
            int value = Unreachable;
            if (i == 0) {
                value = here;
            } else {
                const int run = best[std::size_t(i - 1)][std::size_t(j - 1)];
                if (run != Unreachable)
                    value = run + std::max(here, RunBonus);
                if (bestBefore != Unreachable)
                    value = std::max(value, bestBefore + here);
            }
            best[std::size_t(i)][std::size_t(j)] = value;
        }
    }
    const auto &last = best[std::size_t(n - 1)];
    const int top = *std::max_element(last.begin(), last.end());
    if (top == Unreachable)
        return -1;
    return q == t ? top + ExactBonus : top;
}

QList<int> rank(const QString &query, const QList<QString> &texts)
{
    QList<std::pair<int, int>> scored; // (score, index)
    for (int i = 0; i < texts.size(); ++i) {
        const int s = score(query, texts.at(i));
        if (s >= 0)
            scored.append({s, i});
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    QList<int> order;
    for (const auto &entry : scored)
        order << entry.second;
    return order;
}

} // namespace FuzzyMatch
