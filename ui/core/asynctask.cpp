#include "asynctask.h"

#include "diagnosticslog.h"
#include "taskabandoned.h"

#include <QDebug>
#include <QJsonObject>
#include <QPointer>

namespace {

QCoro::Task<> guarded(QCoro::Task<> task, QPointer<DiagnosticsLog> log, QString label)
{
    QString reason;
    try {
        co_await std::move(task);
        co_return;
    } catch (const TaskAbandoned &) {
        // Its interface is gone, and with it whoever would have read the outcome.
        co_return;
    } catch (const std::exception &error) {
        reason = LogDetail::serialiseError(error);
    } catch (...) {
        reason = QStringLiteral("Error: unknown failure\n");
    }
    qInfo().noquote() << (label.isEmpty() ? QStringLiteral("Unhandled failure:")
                                          : label + QLatin1Char(':'))
                      << reason.trimmed();
    // The interface may have been torn down while the task ran.
    if (log)
        log->error(QStringLiteral("unhandled promise rejection"),
                   QJsonObject{{QStringLiteral("reason"), reason}});
}

} // namespace

void runDetached(QCoro::Task<> task, DiagnosticsLog &log, QString label)
{
    // Dropping the returned task detaches it; QCoro frees the frame when it finishes.
    guarded(std::move(task), QPointer<DiagnosticsLog>(&log), std::move(label));
}
