/*
 * Holds the rules that depend on the active model. A model id maps to a family, and the family
 * picks the patterns that detectUnsupported searches for and sanitize strips out. Pattern sources
 * are built once as strings from shared Unicode class bodies, and they are compiled lazily through
 * one cache keyed by source. Beside them sit helpers that must agree with a browser's idea of
 * blank text (trimmed, normalizedLines), the elapsed-time text, the fallback for a voice
 * selection, and the delivery-tag tables with their lookup.
 */
#include "scriptrules.h"

#include "enginerecords.h"

#include <QHash>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>

namespace {

// The ranges each pattern is built from, as regular-expression class bodies.
const QString CjkPunctuation = QStringLiteral(u"\\x{3000}-\\x{303F}");
const QString Forms = QStringLiteral(u"\\x{FF00}-\\x{FFEF}");
const QString Ideographs = QStringLiteral(u"\\x{4E00}-\\x{9FFF}");
const QString Kana = QStringLiteral(u"\\x{3040}-\\x{309F}\\x{30A0}-\\x{30FF}");
const QString Hangul = QStringLiteral(
    u"\\x{AC00}-\\x{D7AF}\\x{1100}-\\x{11FF}\\x{3130}-\\x{318F}\\x{A960}-\\x{A97F}\\x{D7B0}-"
    u"\\x{D7FF}");

// Wraps a class body into a one-or-more run, so adjacent characters of the set form one match
// rather than one match each.
QString run(const QString &classBody)
{
    return u'[' + classBody + u"]+";
}

struct LanguagePattern
{
    QString code;
    QString source;
};

// Built once on the first call. This entry order is the order in which sanitize removes the
// patterns and unsupportedPatterns returns them; detectUnsupported sorts its codes afterwards.
const QList<LanguagePattern> &globalPatterns()
{
    static const QList<LanguagePattern> patterns = [] {
        const QString japaneseSet = CjkPunctuation + Forms + Ideographs + Kana;
        // A whole run of the Japanese set holding at least one kana, so Chinese alone never
        // matches. The look-behind lets a match begin only where a run begins; without it a
        // long run without kana would be rescanned from each of its characters.
        const QString japanese = u"(?<![" + japaneseSet + u"])[" + japaneseSet +
                                 u"]*[\\x{3040}-\\x{30FF}][" + japaneseSet + u"]*";
        // Ideographs with no kana beside them match no entry here, so under Global they are
        // neither reported nor removed.
        return QList<LanguagePattern>{
            {QStringLiteral("ja"), japanese},
            {QStringLiteral("ko"), run(Hangul)},
            {QStringLiteral("ru"), run(QStringLiteral(u"\\x{0400}-\\x{04FF}\\x{0500}-\\x{052F}"))},
            {QStringLiteral("ar"),
             run(QStringLiteral(u"\\x{0600}-\\x{06FF}\\x{0750}-\\x{077F}\\x{08A0}-\\x{08FF}"))},
            {QStringLiteral("he"), run(QStringLiteral(u"\\x{0590}-\\x{05FF}"))},
            {QStringLiteral("hi"), run(QStringLiteral(u"\\x{0900}-\\x{097F}"))},
            {QStringLiteral("el"), run(QStringLiteral(u"\\x{0370}-\\x{03FF}\\x{1F00}-\\x{1FFF}"))},
        };
    }();
    return patterns;
}

// Under Flash every character of these sets counts, kana, Hangul and ideographs alike, so a single
// pattern does all the detection and removal.
const QString &flashPattern()
{
    static const QString pattern = run(CjkPunctuation + Forms + Ideographs + Kana + Hangul);
    return pattern;
}

// The whitespace of a browser's \s, without the line feed.
const QString SpaceClass = QStringLiteral(
    u"[\\t\\x{000B}\\f\\r \\x{00A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    u"\\x{3000}\\x{FEFF}]");

// Covers the same characters as SpaceClass plus the line feed. Trimming therefore removes line
// feeds at the ends, while the collapsing in sanitize leaves them in place.
bool isTrimmedSpace(QChar c)
{
    switch (c.unicode()) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
        return true;
    default:
        return c.unicode() >= 0x2000 && c.unicode() <= 0x200A;
    }
}

// The source string is the cache key, so an identical source built twice maps to one compiled
// expression.
const QRegularExpression &compiled(const QString &source)
{
    // Compiling on every keystroke would dominate the editor's budget; the set is small.
    static QHash<QString, QRegularExpression> cache;
    auto it = cache.find(source);
    if (it == cache.end())
        it = cache.insert(source, QRegularExpression(source));
    return *it;
}

// Takes text by value and returns the replaced copy, so each sanitize step can chain on the
// previous result.
QString replaced(QString text, const QString &pattern, const QString &with)
{
    return text.replace(compiled(pattern), with);
}

} // namespace

namespace ScriptRules {

// A missing id gives Other, as does any id not listed below. Other has no patterns and gets the
// script back only trimmed.
ModelFamily familyOf(const std::optional<QString> &activeModelId)
{
    if (!activeModelId)
        return ModelFamily::Other;
    if (*activeModelId == u"tavro-turbo" || *activeModelId == u"chatterbox-turbo")
        return ModelFamily::Flash;
    if (*activeModelId == u"tavro-multilingual" || *activeModelId == u"chatterbox-multilingual")
        return ModelFamily::Global;
    return ModelFamily::Other;
}

// Other yields an empty list, so nothing is marked as unsupported for it.
QStringList unsupportedPatterns(ModelFamily family)
{
    switch (family) {
    case ModelFamily::Flash:
        return {flashPattern()};
    case ModelFamily::Global: {
        QStringList sources;
        for (const LanguagePattern &pattern : globalPatterns())
            sources << pattern.source;
        return sources;
    }
    case ModelFamily::Other:
        break;
    }
    return {};
}

// Only Flash and Global are searched; Other returns present false with no languages. Flash reports
// only presence and leaves languages empty.
Unsupported detectUnsupported(ModelFamily family, const QString &script)
{
    Unsupported found;
    if (family == ModelFamily::Flash) {
        found.present = compiled(flashPattern()).match(script).hasMatch();
    } else if (family == ModelFamily::Global) {
        for (const LanguagePattern &pattern : globalPatterns()) {
            if (compiled(pattern.source).match(script).hasMatch())
                found.languages << pattern.code;
        }
        // Sorted by code, so a script holding Hangul and kana yields ja before ko, whatever the
        // pattern order.
        found.languages.sort();
        found.present = !found.languages.isEmpty();
    }
    return found;
}

QString sanitize(ModelFamily family, const QString &script)
{
    // Trimmed first, then trimmed again at the end, because removing a run at the start or end of
    // the script leaves the space that stood beside it.
    QString text = trimmed(script);
    if (family == ModelFamily::Flash) {
        text = replaced(text, flashPattern(), {});
        // SpaceClass holds the carriage return but not the line feed, so lines survive. "a\r\nb"
        // becomes "a \nb", and the next two steps strip a space on either side of a line feed,
        // giving "a\nb".
        text = replaced(text, SpaceClass + u'+', QStringLiteral(" "));
        text = replaced(text, QStringLiteral("\n "), QStringLiteral("\n"));
        text = replaced(text, QStringLiteral(" \n"), QStringLiteral("\n"));
        return trimmed(text);
    }
    if (family == ModelFamily::Global) {
        for (const LanguagePattern &pattern : globalPatterns())
            text = replaced(text, pattern.source, {});
        text = replaced(text, SpaceClass + u'+', QStringLiteral(" "));
        // Spaces and tabs have already been collapsed to one space, so these two steps only remove
        // the single space left at either edge of a line.
        text = replaced(text, QStringLiteral("\n[ \\t]+"), QStringLiteral("\n"));
        text = replaced(text, QStringLiteral("[ \\t]+\n"), QStringLiteral("\n"));
        // Three or more line feeds become one blank line, so removing a whole paragraph leaves at
        // most one gap. The Flash branch keeps such runs as they are.
        text = replaced(text, QStringLiteral("\n{3,}"), QStringLiteral("\n\n"));
        return trimmed(text);
    }
    return text;
}

// Walks inward from both ends and copies once. An empty or all-blank text gives an empty string,
// because begin meets end.
QString trimmed(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmedSpace(text.at(begin)))
        ++begin;
    while (end > begin && isTrimmedSpace(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

QString formatElapsed(double seconds)
{
    // Negative, zero, NaN and infinite input all show as "0.0".
    const double e = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
    const auto minutes = static_cast<qint64>(std::floor(e / 60));
    const auto wholeSeconds = static_cast<int>(std::floor(std::fmod(e, 60)));
    // Tenths are floored, not rounded. 75.38 gives minutes 1, seconds 15 and tenths 3; 9.5 gives
    // "9.5".
    const auto tenths = static_cast<int>(std::floor((e - std::floor(e)) * 10));
    if (minutes == 0)
        return QStringLiteral("%1.%2").arg(wholeSeconds).arg(tenths);
    // Seconds are padded to two digits only from a minute on, so 65 seconds reads "1:05.0".
    return QStringLiteral("%1:%2.%3")
        .arg(minutes)
        .arg(wholeSeconds, 2, 10, QLatin1Char('0'))
        .arg(tenths);
}

QString normalizedLines(const QString &text)
{
    QStringList kept;
    // Breaks only at a line feed, with an optional carriage return before it; a lone carriage
    // return is not a break. For "a\r\n  \n b " the result is "a\nb".
    for (const QString &line : text.split(compiled(QStringLiteral("\\r?\\n")))) {
        const QString clean = trimmed(line);
        if (!clean.isEmpty())
            kept << clean;
    }
    return kept.join(u'\n');
}

QString correctedSelection(const QList<Voice> &voices, const QString &selected)
{
    // An empty list leaves no valid choice, so the selection is cleared rather than kept.
    if (voices.isEmpty())
        return {};
    const auto listed = [&voices](const QString &id) {
        return std::any_of(voices.begin(), voices.end(),
                           [&id](const Voice &voice) { return voice.id == id; });
    };
    if (listed(selected))
        return selected;
    // The fixed fallback id is tried before the list's own first entry.
    if (listed(QStringLiteral("sky")))
        return QStringLiteral("sky");
    return voices.first().id;
}

// The tables live for the whole run and are returned by reference. Both put "general" first, which
// is what shownTag falls back to.
const QList<DeliveryTag> &speakingStyles()
{
    static const QList<DeliveryTag> tags{
        {QStringLiteral("general"), QStringLiteral("generate.speakingStyle.general")},
        {QStringLiteral("[whispering]"), QStringLiteral("generate.speakingStyle.whispering")},
        {QStringLiteral("[narration]"), QStringLiteral("generate.speakingStyle.narration")},
        {QStringLiteral("[advertisement]"), QStringLiteral("generate.speakingStyle.advertisement")},
    };
    return tags;
}

const QList<DeliveryTag> &emotions()
{
    static const QList<DeliveryTag> tags{
        {QStringLiteral("general"), QStringLiteral("generate.emotion.general")},
        {QStringLiteral("[angry]"), QStringLiteral("generate.emotion.angry")},
        {QStringLiteral("[fear]"), QStringLiteral("generate.emotion.fear")},
        {QStringLiteral("[happy]"), QStringLiteral("generate.emotion.happy")},
        {QStringLiteral("[surprised]"), QStringLiteral("generate.emotion.surprised")},
        {QStringLiteral("[sarcastic]"), QStringLiteral("generate.emotion.sarcastic")},
        {QStringLiteral("[crying]"), QStringLiteral("generate.emotion.crying")},
        {QStringLiteral("[dramatic]"), QStringLiteral("generate.emotion.dramatic")},
    };
    return tags;
}

DeliveryTag shownTag(const QList<DeliveryTag> &tags, const QString &value)
{
    for (const DeliveryTag &tag : tags) {
        if (tag.tag == value)
            return tag;
    }
    // Any value not in the table, including the empty one, shows as the first entry.
    return tags.first();
}

} // namespace ScriptRules
