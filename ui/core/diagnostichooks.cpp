#include "diagnostichooks.h"

#include "diagnosticslog.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <exception>
#include <mutex>

namespace {

std::mutex g_mutex;
QList<DiagnosticHooks *> g_hooks; // newest last
// When each warning text was last recorded: a poll that warns every second (a request
// without a session, say) must not push everything else out of the 80-entry ring.
QHash<QString, qint64> g_lastRecorded;
constexpr qint64 RepeatQuietMs = 60000;

// Whether this text was recorded within the quiet period; notes it as recorded if not.
// Called with g_mutex held.
bool recentlyRecorded(const QString &message)
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    const qint64 now = clock.elapsed();
    const auto last = g_lastRecorded.constFind(message);
    if (last != g_lastRecorded.constEnd() && now - *last < RepeatQuietMs)
        return true;
    if (g_lastRecorded.size() > 256)
        g_lastRecorded.clear();
    g_lastRecorded.insert(message, now);
    return false;
}
QtMessageHandler g_previousHandler = nullptr;
std::terminate_handler g_previousTerminate = nullptr;
thread_local bool t_inHandler = false;

QJsonObject windowError(const QString &message, const QString &file, int line,
                        const QString &serialised)
{
    return {{QStringLiteral("message"), message},
            {QStringLiteral("filename"), file},
            {QStringLiteral("lineno"), line},
            {QStringLiteral("colno"), 0},
            {QStringLiteral("error"), serialised}};
}

void recordWindowError(const QPointer<DiagnosticsLog> &log,
                       const DiagnosticHooks::ErrorReporter &report, const QString &type,
                       const QString &message, const QJsonObject &detail)
{
    if (!log)
        return;
    log->error(QStringLiteral("window error"), detail);
    if (report)
        report(type, message);
}

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (g_previousHandler)
        g_previousHandler(type, context, message);
    else
        qt_message_output(type, context, message);

    // A window error is what the application did not expect: Qt's own critical messages.
    // The application's own console messages (they carry their source file) and Qt's
    // warnings stay in the console; as entries they would push real ones out of the ring.
    const bool fromQt = !context.file || !*context.file;
    if (type != QtCriticalMsg || !fromQt || t_inHandler)
        return;
    // Anything the log does that warns (storage, the shell command) must not come back here.
    t_inHandler = true;
    {
        std::lock_guard lock(g_mutex);
        if (!g_hooks.isEmpty() && !recentlyRecorded(message)) {
            QPointer<DiagnosticsLog> log(&g_hooks.last()->log());
            const QString name = QStringLiteral("QtCritical");
            const QJsonObject detail = windowError(
                message, QString::fromUtf8(context.file ? context.file : ""), context.line,
                name + QStringLiteral(": ") + message + QLatin1Char('\n'));
            DiagnosticHooks::ErrorReporter report = g_hooks.last()->errorReporter();
            if (QThread::currentThread() == log->thread()) {
                recordWindowError(log, report, name, message, detail);
            } else {
                // The storage belongs to the interface's thread.
                QMetaObject::invokeMethod(
                    log.data(),
                    [log, report, name, message, detail] {
                        t_inHandler = true;
                        recordWindowError(log, report, name, message, detail);
                        t_inHandler = false;
                    },
                    Qt::QueuedConnection);
            }
        }
    }
    t_inHandler = false;
}

[[noreturn]] void terminateHandler()
{
    QString serialised = QStringLiteral("Error: terminate called without an active exception\n");
    QString message = QStringLiteral("terminate called");
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception &error) {
            serialised = LogDetail::serialiseError(error);
            message = QString::fromUtf8(error.what());
        } catch (...) {
            serialised = QStringLiteral("Error: unknown exception\n");
            message = QStringLiteral("unknown exception");
        }
    }
    std::terminate_handler previous = nullptr;
    {
        // Best effort: another thread may hold the lock while the process dies.
        std::unique_lock lock(g_mutex, std::try_to_lock);
        previous = g_previousTerminate;
        if (lock.owns_lock() && !g_hooks.isEmpty()) {
            DiagnosticsLog &log = g_hooks.last()->log();
            log.error(QStringLiteral("window error"), windowError(message, {}, 0, serialised));
            log.flush();
        }
    }
    if (previous)
        previous();
    std::abort();
}

} // namespace

DiagnosticHooks::DiagnosticHooks(DiagnosticsLog &log, ErrorReporter reporter)
    : m_log(log), m_reporter(std::move(reporter))
{
    std::lock_guard lock(g_mutex);
    if (g_hooks.isEmpty()) {
        g_previousHandler = qInstallMessageHandler(messageHandler);
        g_previousTerminate = std::set_terminate(terminateHandler);
    }
    g_hooks.append(this);
}

DiagnosticHooks::~DiagnosticHooks()
{
    std::lock_guard lock(g_mutex);
    g_hooks.removeOne(this);
    if (g_hooks.isEmpty()) {
        qInstallMessageHandler(g_previousHandler);
        std::set_terminate(g_previousTerminate);
        g_previousHandler = nullptr;
        g_previousTerminate = nullptr;
        g_lastRecorded.clear();
    }
}
