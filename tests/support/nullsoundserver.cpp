/*
 * Runs a private PulseAudio server with one null sink, records that sink's monitor with parec, and
 * decodes the recorder's raw bytes into 16-bit samples. start() launches the server with its home,
 * runtime and config folders in the temporary directory, waits for the native socket to appear,
 * and then sets PULSE_SERVER so that audio in this process goes to that server. startRecording()
 * needs start() first, because parec inherits that environment and records the sink start()
 * created. samples() carries leftover bytes between calls in m_pending, so a sample split across
 * two reads is decoded whole.
 */
#include "nullsoundserver.h"

#include <QFile>
#include <QStandardPaths>
#include <QTest>
#include <QtEndian>

namespace {

constexpr const char *SinkName = "tavro_null";

} // namespace

NullSoundServer::~NullSoundServer()
{
    // The recorder is stopped first, then the server; each is killed only if it is still running,
    // and each wait is capped at five seconds so teardown cannot hang.
    for (QProcess *process : {&m_recorder, &m_server}) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
}

bool NullSoundServer::start()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (program.isEmpty()) {
        m_output = QStringLiteral("pulseaudio is not installed");
        return false;
    }
    // The socket sits in the temporary directory, so each instance has its own socket and none
    // collides with another server.
    const QString socket = m_dir.filePath(QStringLiteral("native"));
    m_server.setProcessChannelMode(QProcess::MergedChannels);
    m_server.setWorkingDirectory(m_dir.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // HOME and the XDG folders point at the temporary directory, so the daemon's per-user files
    // land there rather than in the user's folders.
    environment.insert(QStringLiteral("HOME"), m_dir.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.path());
    m_server.setProcessEnvironment(environment);
    m_server.start(program,
                   {QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
                    QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
                    QStringLiteral("--disable-shm=yes"),
                    QStringLiteral("--load=module-null-sink sink_name=%1").arg(SinkName),
                    QStringLiteral("--load=module-native-protocol-unix socket=%1 "
                                   "auth-anonymous=1")
                        .arg(socket)});
    // Waits up to 15 s for the socket file but ends early if the server exits, so a crash fails
    // quickly instead of waiting out the time-out.
    const bool up = QTest::qWaitFor(
        [&] { return QFile::exists(socket) || m_server.state() == QProcess::NotRunning; }, 15000);
    // The socket is checked again because the wait also ends when the server dies; the merged
    // output then tells why.
    if (!up || !QFile::exists(socket)) {
        m_output = QString::fromLocal8Bit(m_server.readAll());
        return false;
    }
    // The variable is set in this process's environment, so the audio code under test and the
    // parec started later both connect here.
    qputenv("PULSE_SERVER", "unix:" + socket.toLocal8Bit());
    return true;
}

bool NullSoundServer::startRecording()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("parec"));
    if (program.isEmpty()) {
        m_output = QStringLiteral("parec is not installed");
        return false;
    }
    // Records the null sink's monitor as raw mono s16le at RecordRate, the layout that samples()
    // decodes.
    m_recorder.start(program,
                     {QStringLiteral("--device=%1.monitor").arg(SinkName), QStringLiteral("--raw"),
                      QStringLiteral("--format=s16le"), QStringLiteral("--rate=%1").arg(RecordRate),
                      QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=10")});
    if (!m_recorder.waitForStarted(10000)) {
        m_output = m_recorder.errorString();
        return false;
    }
    return true;
}

const QList<qint16> &NullSoundServer::samples()
{
    m_pending += m_recorder.readAllStandardOutput();
    // Two bytes make one sample: with 5 bytes pending, whole is 2, four bytes are decoded and the
    // fifth byte waits for the next call.
    const qsizetype whole = m_pending.size() / 2;
    for (qsizetype i = 0; i < whole; ++i)
        m_samples.append(qFromLittleEndian<qint16>(m_pending.constData() + 2 * i));
    m_pending.remove(0, whole * 2);
    return m_samples;
}
