/*
 * Checks the recordings a voice is cloned from and lists the languages cloning offers. check and
 * mediaType both get the suffix from extensionOf, so the same lower-cased suffix decides whether a
 * file is accepted and which media type it gets. The language table is built once;
 * cloneLanguageChoices keeps only its cloneable codes and orders them by translated label.
 */
#include "clonefiles.h"

#include "i18n.h"
#include "voicelabels.h"

#include <QCollator>
#include <QLocale>
#include <algorithm>

namespace CloneFiles {

QStringList acceptedExtensions()
{
    return {QStringLiteral("wav"), QStringLiteral("mp3"), QStringLiteral("flac"),
            QStringLiteral("ogg")};
}

namespace {

QString extensionOf(const QString &fileName)
{
    const QString lower = fileName.toLower();
    // Only the last dot counts: "take.1.WAV" gives "wav". A name ending in a dot gives an empty
    // extension, which check refuses.
    const qsizetype dot = lower.lastIndexOf(u'.');
    return dot < 0 ? QString() : lower.mid(dot + 1);
}

} // namespace

Verdict check(const QString &fileName, qint64 size)
{
    // The size is tested first, so a 60 MiB file with an unknown extension reports TooLarge, not
    // UnsupportedFormat.
    if (size > MaxBytes)
        return Verdict::TooLarge;
    const QString extension = extensionOf(fileName);
    if (extension.isEmpty() || !acceptedExtensions().contains(extension))
        return Verdict::UnsupportedFormat;
    return Verdict::Accepted;
}

QString mediaType(const QString &fileName)
{
    const QString extension = extensionOf(fileName);
    if (extension == u"mp3")
        return QStringLiteral("audio/mpeg");
    if (extension == u"flac")
        return QStringLiteral("audio/flac");
    if (extension == u"ogg")
        return QStringLiteral("audio/ogg");
    // Anything else, including a name with no extension, is labelled WAV. Refusing unknown names
    // is check's job, not this function's.
    return QStringLiteral("audio/wav");
}

QString fileNameOfPath(const QString &path)
{
    // lastIndexOf gives -1 when a separator is absent, so with neither present cut + 1 is 0 and
    // the whole path is the name. With both present, the later one wins: "C:\\a/b.wav" gives
    // "b.wav".
    const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    const QString name = path.mid(cut + 1);
    // A path ending in a separator leaves nothing after it, so it falls back to this name.
    return name.isEmpty() ? QStringLiteral("audio.wav") : name;
}

QString withoutExtension(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(u'.');
    // A name that starts with its only dot, such as ".wav", comes back empty.
    return dot < 0 ? fileName : fileName.left(dot);
}

const QList<QPair<QString, bool>> &voiceLanguages()
{
    // The lambda runs once, on the first call, under C++'s thread-safe static initialisation;
    // every later call returns the same list by reference.
    static const QList<QPair<QString, bool>> table = [] {
        QList<QPair<QString, bool>> out;
        for (const char *code :
             {"zh", "en", "ja", "ko", "vi", "de", "fr", "es", "it", "pt", "nl", "da", "sv", "fi"})
            out.append({QString::fromLatin1(code), true});
        for (const char *code : {"ru", "ar", "hi", "pl", "tr", "no", "el", "he", "ms", "sw"})
            out.append({QString::fromLatin1(code), false});
        return out;
    }();
    return table;
}

QList<QPair<QString, QString>> cloneLanguageChoices(const I18n &i18n)
{
    QList<QPair<QString, QString>> choices;
    for (const auto &[code, cloneable] : voiceLanguages()) {
        if (cloneable)
            choices.append({code, VoiceLabels::languageLabel(i18n, code).value_or(code)});
    }
    QCollator collator{QLocale(i18n.locale())};
    // stable_sort keeps the table's own order for labels the collator finds equal.
    std::stable_sort(choices.begin(), choices.end(), [&collator](const auto &a, const auto &b) {
        return collator.compare(a.second, b.second) < 0;
    });
    return choices;
}

} // namespace CloneFiles
