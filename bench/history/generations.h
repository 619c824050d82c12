/*
 * Builds deterministic HistoryEntry values for the benchmarks: `script` strings words from a fixed
 * pool into sentences of a random length, and `generation` wraps one script with an id, a creation
 * time, a voice and media fields derived from the text. Both take their randomness from the
 * caller's QRandomGenerator, and each `generation` call first spends the script's draws and then
 * one draw for the voice. Reproducing a history therefore needs the same calls in the same order
 * as well as the same seed.
 */
#pragma once

// Generations as a busy user makes them, for the History benchmarks: scripts of 50 to 2,000
// characters of ordinary words, twenty voices, one a minute. The same seed gives the same
// history, so the store's and the page's figures speak of the same data.

#include "historylog.h"

#include <QJsonObject>
#include <QRandomGenerator>
#include <QStringBuilder>
#include <QStringList>

namespace benchhistory {

inline const QStringList Words =
    QStringLiteral(
        "the a and of to in is it that was for on are with as his they be at one have this from "
        "or had by word but what some we can out other were all there when up use your how said "
        "an each she which do their time if will way about many then them write would like so "
        "these her long make thing see him two has look more day could go come did number sound "
        "no most people my over know water than call first who may down side been now find "
        "morning evening weather report today tomorrow station listeners welcome chapter story "
        "quietly suddenly remember announcement traffic market update product launch customer "
        "newsletter podcast episode interview meeting schedule train river mountain city village "
        "coffee garden winter summer autumn spring music laughter whisper journey forecast "
        "headlines newsroom newcomer knows")
        .split(QLatin1Char(' '));

inline const QStringList Voices =
    QStringLiteral(
        "Aria Bram Cleo Dario Elin Farah Gideon Hana Ivo Juno Kasimir Lena Milo Nadia Oskar "
        "Priya Quentin Rhea Soren Talia")
        .split(QLatin1Char(' '));

// Sentences of the word pool, cut to a length between 50 and 2,000 characters.
inline QString script(QRandomGenerator &random)
{
    // bounded(1951) yields 0 to 1950, so the length runs from 50 to 2,000 inclusive.
    const int length = 50 + int(random.bounded(1951));
    QString text;
    // The longest pool word plus ". " is 14 characters, so the word that overshoots `length`
    // before truncation still fits in the reservation.
    text.reserve(length + 16);
    bool sentenceStart = true;
    while (text.size() < length) {
        QString word = Words.at(random.bounded(Words.size()));
        // `word` is a copy, so capitalising it leaves the shared pool untouched.
        if (sentenceStart)
            word[0] = word.at(0).toUpper();
        text += word;
        // Each word has one chance in twelve of ending a sentence, which chooses both the
        // separator and whether the next word is capitalised.
        sentenceStart = random.bounded(12) == 0;
        text += sentenceStart ? QStringLiteral(". ") : QStringLiteral(" ");
    }
    // The cut can land mid-word or on a trailing space.
    text.truncate(length);
    return text;
}

inline HistoryEntry generation(QRandomGenerator &random, int index)
{
    HistoryEntry entry;
    // The index is padded to six digits, for example 42 becomes "job-000042", so all 10,000 ids
    // have the same width.
    entry.id = QStringLiteral("job-%1").arg(index, 6, 10, QLatin1Char('0'));
    // Entries are one minute apart from a fixed base, so index order is creation order.
    entry.createdAtMs = 1700000000000 + qint64(index) * 60000;
    entry.text = script(random);
    // voiceId and voiceName come from the same index, for example 0 gives "voice-0" and "Aria".
    const int voice = int(random.bounded(Voices.size()));
    entry.voiceId = QStringLiteral("voice-%1").arg(voice);
    entry.voiceName = Voices.at(voice);
    entry.model = QStringLiteral("standard");
    entry.language = QStringLiteral("en");
    entry.parameters = QJsonObject{{QStringLiteral("speed"), 1.0},
                                   {QStringLiteral("exaggeration"), 0.5},
                                   {QStringLiteral("emotion"), QStringLiteral("neutral")}};
    // The model uses 15 characters per second and 48,000 bytes per second: 300 characters give 20
    // s and 960,000 bytes.
    entry.durationSeconds = entry.text.size() / 15.0;
    entry.filePath = QStringLiteral("/data/audio/") % entry.id % QStringLiteral(".wav");
    entry.fileSize = qint64(entry.durationSeconds * 48000);
    return entry;
}

} // namespace benchhistory
