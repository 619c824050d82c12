#pragma once

#include <QColor>
#include <QPair>
#include <QString>
#include <optional>

class I18n;
struct Voice;

namespace VoiceLabels {

// The dictionary key of a language code's label, "generate.language.<code>", with "jp" in any
// letter case read as "ja" and no other normalisation (an upper-case "EN" has no label). An
// empty or missing code has none.
std::optional<QString> languageLabelKey(const std::optional<QString> &code);

// The text the card shows for a language: its dictionary label, or the code in upper case
// when the dictionary has none; nothing for an empty or missing code.
std::optional<QString> languageLabel(const I18n &i18n, const std::optional<QString> &code);

// "Female", "Male", "Other" from the dictionary; any other value as it stands.
std::optional<QString> genderLabel(const I18n &i18n, const std::optional<QString> &gender);

// Language and gender joined by " · ", whichever is present; empty with neither.
QString subtitle(const I18n &i18n, const Voice &voice);

constexpr int GradientCount = 10;

// The avatar gradient's index for a name: the running hash h = c + (wrap32(32 * h) - h) over
// the name's UTF-16 code units, where only the shifted term wraps to 32 bits, then |h| mod 10.
int avatarGradientIndex(const QString &name);

// The two colours (top-left, bottom-right) of a gradient index.
QPair<QColor, QColor> avatarGradient(int index);

} // namespace VoiceLabels
