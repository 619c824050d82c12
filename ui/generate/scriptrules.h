#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

struct Voice;

// Which rules the active model's id brings: the scripts it cannot speak, how a script is
// cleaned before it is sent, and whether the slash command is offered.
enum class ModelFamily { Flash, Global, Other };

namespace ScriptRules {

ModelFamily familyOf(const std::optional<QString> &activeModelId);

// The patterns of text the family cannot speak, in the order they are applied; each source
// is a QRegularExpression that matches one run.
QStringList unsupportedPatterns(ModelFamily family);

struct Unsupported
{
    bool present = false;
    // Global only: the language codes whose pattern matched, sorted.
    QStringList languages;
};
Unsupported detectUnsupported(ModelFamily family, const QString &script);

// The script as the engine receives it: unsupported runs removed and whitespace tidied.
// Applied to the trimmed script; the caller's text is not changed.
QString sanitize(ModelFamily family, const QString &script);

// Trims the whitespace a browser's String.prototype.trim would (which, unlike
// QString::trimmed, includes U+FEFF and excludes U+0085), so every check agrees on "blank".
QString trimmed(const QString &text);

// "s.d" under a minute, "m:ss.d" from a minute on.
QString formatElapsed(double seconds);

// Lines split at line feeds (a carriage return before one is dropped), trimmed, empty ones
// left out, joined by line feeds: how a script and a split preview are compared.
QString normalizedLines(const QString &text);

// What the selection becomes once a voice list has arrived: unchanged when it names a listed
// voice; "sky" when that is listed, else the first voice; cleared when the list is empty.
QString correctedSelection(const QList<Voice> &voices, const QString &selected);

// A bracketed delivery tag and the dictionary key of its label.
struct DeliveryTag
{
    QString tag;
    QString labelKey;
};
// "general" ("Auto") first, then the tags in their table order.
const QList<DeliveryTag> &speakingStyles();
const QList<DeliveryTag> &emotions();
// The entry a stored value shows as: its own, or "general" when it is empty or unknown.
DeliveryTag shownTag(const QList<DeliveryTag> &tags, const QString &value);

} // namespace ScriptRules
