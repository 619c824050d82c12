#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A real sound server of our own (PulseAudio with one null sink, on a private socket) and a
// recorder of what is played into it, so a test hears what a user would. start() points this
// process at the server (PULSE_SERVER): call it before anything touches audio devices.
class NullSoundServer
{
public:
    static constexpr int RecordRate = 24000;

    NullSoundServer() = default;
    ~NullSoundServer();
    NullSoundServer(const NullSoundServer &) = delete;
    NullSoundServer &operator=(const NullSoundServer &) = delete;

    // False with output() saying why (no pulseaudio on the machine, a start that failed).
    bool start();
    QString output() const { return m_output; }

    // Records the sink's monitor as mono 16-bit samples at RecordRate from now on.
    bool startRecording();
    // The samples recorded so far (read from the recorder as they come).
    const QList<qint16> &samples();

private:
    QTemporaryDir m_dir;
    QProcess m_server;
    QProcess m_recorder;
    QByteArray m_pending;
    QList<qint16> m_samples;
    QString m_output;
};
