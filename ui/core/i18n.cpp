/*
 * Translates dotted keys through per-locale JSON dictionaries and keeps the chosen locale in a
 * key-value store. The constructor picks the start locale: a stored one that is still known, else
 * the primary part of the system tag, else English. t walks the current dictionary, falls back to
 * a string defaultValue and then to the key, and fills in {name} placeholders. setLocale checks,
 * stores and signals, then tells the profile handler.
 */
#include "i18n.h"

#include "keyvaluestore.h"

#include <QFile>
#include <QJsonDocument>
#include <QLocale>
#include <QRegularExpression>

namespace {

const QList<QPair<QString, QString>> &knownLocales()
{
    // This list is at once the display order, the set isKnown accepts and the dictionary files
    // loaded.
    static const QList<QPair<QString, QString>> locales{
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("zh"), QStringLiteral("中文")},
    };
    return locales;
}

QString systemLanguageTag()
{
    const QStringList languages = QLocale::system().uiLanguages();
    return languages.isEmpty() ? QString() : languages.first();
}

QString placeholderText(const QVariant &value)
{
    // Booleans are spelled "true" or "false"; other values use QVariant's own text.
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return value.toString();
}

} // namespace

I18n::I18n(KeyValueStore &storage, QString systemLanguage, QObject *parent)
    : I18n(storage, std::move(systemLanguage), loadDictionaries(), parent)
{}

I18n::I18n(KeyValueStore &storage, QString systemLanguage, QHash<QString, QJsonObject> dictionaries,
           QObject *parent)
    : QObject(parent), m_storage(storage), m_dictionaries(std::move(dictionaries))
{
    // An empty tag means the system's first UI language, as in "zh-TW".
    m_locale = initialLocale(systemLanguage.isEmpty() ? systemLanguageTag() : systemLanguage);
}

QHash<QString, QJsonObject> I18n::loadDictionaries()
{
    QHash<QString, QJsonObject> dictionaries;
    for (const auto &[code, name] : knownLocales()) {
        QFile file(QStringLiteral(":/i18n/%1.json").arg(code));
        // A locale without its file stays selectable, but its t calls answer keys or defaults; a
        // file that is not a JSON object gives an empty dictionary.
        if (!file.open(QIODevice::ReadOnly)) {
            qWarning().noquote() << "[I18n] Missing dictionary" << file.fileName();
            continue;
        }
        dictionaries.insert(code, QJsonDocument::fromJson(file.readAll()).object());
    }
    return dictionaries;
}

bool I18n::isKnown(const QString &locale) const
{
    for (const auto &[code, name] : knownLocales()) {
        if (code == locale)
            return true;
    }
    return false;
}

QString I18n::initialLocale(const QString &systemLanguage) const
{
    // A stored locale that is no longer known is passed over.
    if (const auto stored = m_storage.getItem(StorageKey); stored && isKnown(*stored))
        return *stored;
    // "zh-TW" gives "zh", which is known; "fr-FR" gives "fr", which is not, so English is used.
    const QString primary = systemLanguage.section(QLatin1Char('-'), 0, 0);
    if (isKnown(primary))
        return primary;
    return DefaultLocale;
}

QList<QPair<QString, QString>> I18n::locales() const
{
    return knownLocales();
}

QString I18n::t(const QString &key, const QVariantMap &options) const
{
    QString result = key;
    const QStringList segments = key.split(QLatin1Char('.'));
    QJsonValue node = m_dictionaries.value(m_locale);
    for (const QString &segment : segments) {
        // A segment reached through a non-object, as in "a.b.c" where "a.b" is text, ends the walk
        // unresolved.
        if (!node.isObject()) {
            node = QJsonValue::Undefined;
            break;
        }
        node = node.toObject().value(segment);
    }
    // A leaf that is not a string also leaves the key as the result.
    if (node.isString())
        result = node.toString();

    const auto defaultValue = options.constFind(QStringLiteral("defaultValue"));
    // Also applies when a translation happens to equal its key.
    if (result == key && defaultValue != options.cend() &&
        defaultValue->typeId() == QMetaType::QString)
        result = defaultValue->toString();

    // With no options, braces are left untouched.
    if (options.isEmpty())
        return result;

    static const QRegularExpression placeholder(QStringLiteral("\\{([A-Za-z0-9_]+)\\}"));
    QString out;
    qsizetype last = 0;
    for (auto it = placeholder.globalMatch(result); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString name = match.captured(1);
        out += QStringView(result).mid(last, match.capturedStart() - last);
        const auto value = options.constFind(name);
        // "defaultValue", missing names and null values keep their "{name}" text; "Hi {name}" with
        // name "Ana" gives "Hi Ana".
        if (name == u"defaultValue" || value == options.cend() || value->isNull())
            out += match.captured(0);
        else
            out += placeholderText(*value);
        last = match.capturedEnd();
    }
    out += QStringView(result).mid(last);
    return out;
}

void I18n::setLocale(const QString &locale)
{
    if (!isKnown(locale))
        return;
    // An unchanged locale is still stored and passed to the handler, but not signalled.
    const bool changed = locale != m_locale;
    m_locale = locale;
    m_storage.setItem(StorageKey, locale);
    if (changed)
        Q_EMIT localeChanged(m_locale);
    if (m_profileLanguageHandler)
        m_profileLanguageHandler(locale);
}

void I18n::setProfileLanguageHandler(std::function<void(const QString &)> handler)
{
    m_profileLanguageHandler = std::move(handler);
}
