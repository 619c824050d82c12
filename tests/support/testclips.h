#pragma once

#include <QByteArray>
#include <QtEndian>
#include <cmath>

// A mono 16-bit PCM WAV around little-endian samples.
inline QByteArray pcm16Wav(const QByteArray &pcm, int sampleRate)
{
    QByteArray wav;
    wav.reserve(44 + pcm.size());
    auto put32 = [&wav](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        wav.append(b, 4);
    };
    auto put16 = [&wav](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        wav.append(b, 2);
    };
    wav.append("RIFF");
    put32(quint32(36 + pcm.size()));
    wav.append("WAVEfmt ");
    put32(16);
    put16(1); // PCM
    put16(1); // mono
    put32(quint32(sampleRate));
    put32(quint32(sampleRate * 2));
    put16(2);
    put16(16);
    wav.append("data");
    put32(quint32(pcm.size()));
    wav.append(pcm);
    return wav;
}

// A mono 16-bit PCM WAV of a quiet tone, short enough that playing it to the end keeps a
// test quick.
inline QByteArray toneWav(int milliseconds, int sampleRate = 8000)
{
    const int samples = int(qint64(sampleRate) * milliseconds / 1000);
    QByteArray pcm(samples * 2, Qt::Uninitialized);
    for (int i = 0; i < samples; ++i) {
        const auto value = qint16(2000 * std::sin(2 * M_PI * 440 * i / sampleRate));
        qToLittleEndian(value, pcm.data() + 2 * i);
    }
    return pcm16Wav(pcm, sampleRate);
}
