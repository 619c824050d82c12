#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class I18n;

// The rules for the reference recordings a voice is cloned from, and the languages a voice
// can be cloned in.
namespace CloneFiles {

constexpr qint64 MaxBytes = 50LL * 1024 * 1024;
constexpr double RecommendedSeconds = 30;

enum class Verdict { Accepted, TooLarge, UnsupportedFormat };

// Size first: a file over the limit is refused whatever its name. The extension is what
// follows the last "." of the lower-cased name; a name without one has none.
Verdict check(const QString &fileName, qint64 size);
// "wav", "mp3", "flac", "ogg".
QStringList acceptedExtensions();
// The media type for a file read from disk; WAV for anything unknown.
QString mediaType(const QString &fileName);
// The text after the last "/" or "\", or "audio.wav" when that is empty.
QString fileNameOfPath(const QString &path);
// The name without its last extension ("take.1.wav" -> "take.1").
QString withoutExtension(const QString &fileName);

// Every voice language code the engine knows, in its fixed order, and whether a voice can
// be cloned in it.
const QList<QPair<QString, bool>> &voiceLanguages();
// The cloneable codes with their labels, sorted by label in the interface's language.
QList<QPair<QString, QString>> cloneLanguageChoices(const I18n &i18n);

} // namespace CloneFiles
