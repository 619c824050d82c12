#include "voicelabels.h"

#include "enginerecords.h"
#include "i18n.h"

#include <QStringList>
#include <array>
#include <cstdint>
#include <cstdlib>

namespace VoiceLabels {

std::optional<QString> languageLabelKey(const std::optional<QString> &code)
{
    if (!code || code->isEmpty())
        return std::nullopt;
    const QString read =
        code->compare(u"jp", Qt::CaseInsensitive) == 0 ? QStringLiteral("ja") : *code;
    return QStringLiteral("generate.language.") + read;
}

std::optional<QString> languageLabel(const I18n &i18n, const std::optional<QString> &code)
{
    const std::optional<QString> key = languageLabelKey(code);
    if (!key)
        return std::nullopt;
    const QString text = i18n.t(*key);
    return text == *key ? code->toUpper() : text;
}

std::optional<QString> genderLabel(const I18n &i18n, const std::optional<QString> &gender)
{
    if (!gender || gender->isEmpty())
        return std::nullopt;
    const QString key = QStringLiteral("voice.gender.") + *gender;
    const QString text = i18n.t(key);
    return text == key ? *gender : text;
}

QString subtitle(const I18n &i18n, const Voice &voice)
{
    QStringList parts;
    if (const auto language = languageLabel(i18n, voice.language))
        parts << *language;
    if (const auto gender = genderLabel(i18n, voice.gender))
        parts << *gender;
    return parts.join(QStringLiteral(" · "));
}

int avatarGradientIndex(const QString &name)
{
    // The running value can leave the 32-bit range (only the shifted term wraps), so it is
    // kept in 64 bits; it stays within about ±2^33 because the wrapped term is bounded.
    std::int64_t h = 0;
    for (const QChar unit : name) {
        const auto shifted = static_cast<std::int32_t>(static_cast<std::uint32_t>(h) << 5);
        h = std::int64_t(unit.unicode()) + (std::int64_t(shifted) - h);
    }
    return int(std::llabs(h) % GradientCount);
}

QPair<QColor, QColor> avatarGradient(int index)
{
    static const std::array<QPair<QColor, QColor>, GradientCount> gradients{{
        {QColor(0x3b82f6), QColor(0x06b6d4)}, // blue to cyan
        {QColor(0xa855f7), QColor(0xec4899)}, // purple to pink
        {QColor(0xf97316), QColor(0xef4444)}, // orange to red
        {QColor(0x22c55e), QColor(0x10b981)}, // green to emerald
        {QColor(0x6366f1), QColor(0xa855f7)}, // indigo to purple
        {QColor(0xf43f5e), QColor(0xf97316)}, // rose to orange
        {QColor(0x14b8a6), QColor(0x22c55e)}, // teal to green
        {QColor(0x8b5cf6), QColor(0xd946ef)}, // violet to fuchsia
        {QColor(0xf59e0b), QColor(0xf97316)}, // amber to orange
        {QColor(0x0ea5e9), QColor(0x3b82f6)}, // sky blue to blue
    }};
    return gradients[std::size_t(std::abs(index) % GradientCount)];
}

} // namespace VoiceLabels
