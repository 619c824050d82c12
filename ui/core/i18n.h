#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVariantMap>
#include <functional>

class KeyValueStore;

// Key-based translation over the English and Chinese dictionaries (":/i18n/<code>.json").
class I18n : public QObject
{
    Q_OBJECT
public:
    static inline const QString StorageKey = QStringLiteral("tavrospeech-locale");
    static inline const QString DefaultLocale = QStringLiteral("en");

    // systemLanguage is the system's preferred language tag ("zh-TW"); empty means ask
    // QLocale. Dictionaries come from the Qt resources unless given (tests).
    explicit I18n(KeyValueStore &storage, QString systemLanguage = {}, QObject *parent = nullptr);
    I18n(KeyValueStore &storage, QString systemLanguage, QHash<QString, QJsonObject> dictionaries,
         QObject *parent = nullptr);

    // options: placeholder values by name, and "defaultValue" for a key with no text.
    QString t(const QString &key, const QVariantMap &options = {}) const;
    QString locale() const { return m_locale; }
    void setLocale(const QString &locale);
    // (code, display name), in the order shown to the user.
    QList<QPair<QString, QString>> locales() const;

    // Told the new locale after each setLocale (the composition root passes it on to the
    // account profile's preferred language). Its failures are its own business.
    void setProfileLanguageHandler(std::function<void(const QString &)> handler);

    static QHash<QString, QJsonObject> loadDictionaries();

Q_SIGNALS:
    void localeChanged(const QString &locale);

private:
    QString initialLocale(const QString &systemLanguage) const;
    bool isKnown(const QString &locale) const;

    KeyValueStore &m_storage;
    QHash<QString, QJsonObject> m_dictionaries;
    QString m_locale;
    std::function<void(const QString &)> m_profileLanguageHandler;
};
