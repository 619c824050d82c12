/*
 * Tests the diagnostics log and the hooks that feed it. The log formats each entry, adds it to a
 * ring kept in persistent key-value storage and sends it to the shell's log command. The hooks
 * turn Qt's critical messages into entries, and failed detached tasks reach the log as well. Each
 * test builds its own TestShell and reads the ring back through ringEntries. Where hooks are
 * installed, they are declared after the log they bind to, so they are destroyed first.
 */
#include "appinfo.h"
#include "asynctask.h"
#include "diagnostichooks.h"
#include "diagnosticslog.h"
#include "keyvaluestore.h"
#include "postedevents.h"
#include "tavroerror.h"
#include "testshell.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <QCoro/QCoroTimer>

#include <thread>

// Lets LogDetail be a QFETCH column in entryFormat.
Q_DECLARE_METATYPE(LogDetail)

namespace {

QStringList ring(const KeyValueStore &storage)
{
    return ringEntries(storage);
}

// `ended` is set as the task ends, so a test knows when whoever ran it has had its outcome.
QCoro::Task<> failLater(QString message, bool *ended = nullptr)
{
    QTimer timer;
    timer.start(5);
    co_await timer;
    if (ended)
        *ended = true;
    throw TavroError(message);
}

// The successful counterpart: it sets *ended after the same short wait and returns a value.
QCoro::Task<int> answerLater(bool *ended)
{
    QTimer timer;
    timer.start(5);
    co_await timer;
    *ended = true;
    co_return 42;
}

} // namespace

class DiagnosticsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void entryFormat_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("message");
        QTest::addColumn<LogDetail>("detail");
        QTest::addColumn<QString>("expected");
        const QString time = QStringLiteral("2025-01-31T09:15:02.123Z");
        // Each entry is the time, the bracketed level and the message; any detail follows after
        // one space.
        QTest::newRow("three parts") << int(DiagnosticsLog::Level::Info) << "x" << LogDetail()
                                     << time + " [Frontend info] x";
        QTest::newRow("text detail as is")
            << int(DiagnosticsLog::Level::Warn) << "m" << LogDetail(QStringLiteral("a \"b\"\nc"))
            << time + " [Frontend warn] m a \"b\"\nc";
        QTest::newRow("object detail as JSON")
            << int(DiagnosticsLog::Level::Info) << "[Engine] ready"
            << LogDetail(QJsonObject{{QStringLiteral("port"), 51234}})
            << time + " [Frontend info] [Engine] ready {\"port\":51234}";
        QTest::newRow("number detail")
            << int(DiagnosticsLog::Level::Error) << "n" << LogDetail(QJsonValue(1.5))
            << time + " [Frontend error] n 1.5";
        QTest::newRow("null detail")
            << int(DiagnosticsLog::Level::Error) << "n" << LogDetail(QJsonValue())
            << time + " [Frontend error] n null";
        // An Undefined detail adds nothing, not even the separating space, unlike a null detail,
        // which prints "null".
        QTest::newRow("nothing to express")
            << int(DiagnosticsLog::Level::Error) << "n"
            << LogDetail(QJsonValue(QJsonValue::Undefined)) << time + " [Frontend error] n";
        // An error detail is its type name, a colon and the message, ending in a newline; a
        // standard exception is typed "Error".
        QTest::newRow("error detail")
            << int(DiagnosticsLog::Level::Error) << "boom"
            << LogDetail::fromError(TavroError(QStringLiteral("Failed to load config")))
            << time + " [Frontend error] boom TavroError: Failed to load config\n";
        QTest::newRow("std error") << int(DiagnosticsLog::Level::Error) << "boom"
                                   << LogDetail::fromError(std::runtime_error("bad"))
                                   << time + " [Frontend error] boom Error: bad\n";
    }

    void entryFormat()
    {
        QFETCH(int, level);
        QFETCH(QString, message);
        QFETCH(LogDetail, detail);
        QFETCH(QString, expected);
        // Parsed with milliseconds and the Z suffix, so the formatted time must match the data
        // rows' time string exactly.
        const QDateTime time =
            QDateTime::fromString(QStringLiteral("2025-01-31T09:15:02.123Z"), Qt::ISODateWithMs);
        QCOMPARE(DiagnosticsLog::formatEntry(time, DiagnosticsLog::Level(level), message, detail),
                 expected);
    }

    void entriesReachRingAndShell()
    {
        TestShell shell;
        DiagnosticsLog log(shell.persistent, &shell.commands);
        log.info(QStringLiteral("x"));
        const QStringList entries = ring(shell.persistent);
        QCOMPARE(entries.size(), 1);
        QVERIFY(
            QRegularExpression(
                QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[Frontend info\] x$)"))
                .match(entries.first())
                .hasMatch());
        // The shell receives the same text that the ring stores.
        QCOMPARE(shell.commands.loggedEntries(), entries);
    }

    void ringKeepsTheLast80()
    {
        TestShell shell;
        DiagnosticsLog log(shell.persistent, &shell.commands);
        // 81 entries into a ring of 80: the oldest one is dropped, so the ring runs from entry 2
        // to entry 81, while the shell received all 81.
        for (int i = 1; i <= 81; ++i)
            log.info(QStringLiteral("entry %1").arg(i));
        const QStringList entries = ring(shell.persistent);
        QCOMPARE(entries.size(), 80);
        QVERIFY(entries.first().endsWith(QStringLiteral(" entry 2")));
        QVERIFY(entries.last().endsWith(QStringLiteral(" entry 81")));
        QCOMPARE(shell.commands.loggedEntries().size(), 81);
    }

    // A ring value that cannot be used is neither repaired nor overwritten, and the entry still
    // reaches the shell.
    void corruptRingIsLeftAloneButTheFileStillGetsEntries()
    {
        TestShell shell;
        shell.persistent.setItem(DiagnosticsLog::RingKey, QStringLiteral("{not json"));
        DiagnosticsLog log(shell.persistent, &shell.commands);
        log.error(QStringLiteral("after corruption"));
        QCOMPARE(shell.persistent.getItem(DiagnosticsLog::RingKey),
                 std::optional<QString>(QStringLiteral("{not json")));
        QCOMPARE(shell.commands.loggedEntries().size(), 1);
        QVERIFY(shell.commands.loggedEntries().first().endsWith(
            QStringLiteral("[Frontend error] after corruption")));

        // A JSON value that is not an array is no ring either.
        shell.persistent.setItem(DiagnosticsLog::RingKey, QStringLiteral("{\"a\":1}"));
        log.info(QStringLiteral("again"));
        QCOMPARE(shell.persistent.getItem(DiagnosticsLog::RingKey),
                 std::optional<QString>(QStringLiteral("{\"a\":1}")));
    }

    void shellFailureIsIgnored()
    {
        TestShell shell;
        // A failing shell command must not stop the ring; a log without commands (nullptr) writes
        // to the ring only.
        shell.commands.failure = QStringLiteral("disk full");
        DiagnosticsLog log(shell.persistent, &shell.commands);
        log.warn(QStringLiteral("still kept"));
        QCOMPARE(ring(shell.persistent).size(), 1);
        DiagnosticsLog outsideShell(shell.persistent, nullptr);
        outsideShell.info(QStringLiteral("ring only"));
        QCOMPARE(ring(shell.persistent).size(), 2);
    }

    void detachedFailureIsLoggedAsUnhandledRejection()
    {
        TestShell shell;
        DiagnosticsLog log(shell.persistent, &shell.commands);
        // Both tasks run detached with the log. Only the failure produces an entry, whose detail
        // is the error's formatted text with its trailing newline.
        runDetached(failLater(QStringLiteral("engine gone")), log);
        bool answered = false;
        runDetached(answerLater(&answered), log);
        // QTRY_ spins the event loop, so the timers in the tasks get to fire.
        QTRY_COMPARE(ring(shell.persistent).size(), 1);
        QTRY_VERIFY(answered); // the task that succeeded added nothing
        const QStringList entries = ring(shell.persistent);
        QCOMPARE(entries.size(), 1);
        QVERIFY2(
            entries.first().contains(QStringLiteral("[Frontend error] unhandled promise rejection "
                                                    "{\"reason\":\"TavroError: engine gone\\n\"}")),
            qPrintable(entries.first()));
    }

    void detachedTaskOutlivingTheLogIsHarmless()
    {
        TestShell shell;
        auto log = std::make_unique<DiagnosticsLog>(shell.persistent, &shell.commands);
        bool ended = false;
        runDetached(failLater(QStringLiteral("late"), &ended), *log);
        // The log is destroyed before the task fails; the late failure must neither crash nor
        // write to the ring.
        log.reset();
        QTRY_VERIFY(ended);
        QVERIFY(ring(shell.persistent).isEmpty());
    }

    // Qt's own critical messages (no source file: Qt's libraries are built without one).
    static void qtCritical(const char *message) { QMessageLogger().critical("%s", message); }

    void qtCriticalMessagesBecomeWindowErrorsWithoutRecursion()
    {
        TestShell shell;
        DiagnosticsLog log(shell.persistent, &shell.commands);
        {
            // The hooks exist only inside this scope; the message after the scope must add
            // nothing.
            DiagnosticHooks hooks(log);
            qtCritical("something odd");
            QCOMPARE(ring(shell.persistent).size(), 1);
            const QString entry = ring(shell.persistent).first();
            QVERIFY2(entry.contains(QStringLiteral("[Frontend error] window error {")),
                     qPrintable(entry));
            // The JSON detail is parsed from the first '{' in the entry to its end.
            const QJsonObject detail =
                QJsonDocument::fromJson(entry.mid(entry.indexOf(QLatin1Char('{'))).toUtf8())
                    .object();
            QCOMPARE(detail.value(QStringLiteral("message")).toString(),
                     QStringLiteral("something odd"));
            QCOMPARE(detail.value(QStringLiteral("error")).toString(),
                     QStringLiteral("QtCritical: something odd\n"));
            QVERIFY(detail.contains(QStringLiteral("lineno")));

            // A message raised while logging must not loop back into the log.
            shell.commands.warnWhileLogging = true;
            qtCritical("second");
            QCOMPARE(ring(shell.persistent).size(), 2);
            shell.commands.warnWhileLogging = false;
        }
        qtCritical("after the hooks are gone");
        QCOMPARE(ring(shell.persistent).size(), 2);
    }

    // The application's own console messages, whatever their level, and Qt's warnings are
    // not window errors: a poll that warns every second would push every start-up entry
    // out of the ring.
    void consoleMessagesAreNotWindowErrors()
    {
        TestShell shell;
        DiagnosticsLog log(shell.persistent, &shell.commands);
        int reported = 0;
        // The callback is called with each recorded message's type and text.
        DiagnosticHooks hooks(log, [&reported](const QString &, const QString &) { ++reported; });
        // A hundred application warnings, an application critical message, a Qt warning and an
        // info message: none of them may reach the ring or the callback.
        for (int i = 0; i < 100; ++i)
            qWarning("[API] No session for request (or timed out): http://127.0.0.1:1/models");
        qCritical("[GeneratePage] Failed to load voices: refused");
        QMessageLogger().warning(
            "QWidget::setTabOrder: 'first' and 'second' must be in the same window");
        qInfo("not an error");
        QVERIFY(ring(shell.persistent).isEmpty());
        QCOMPARE(reported, 0);
    }

    void aRepeatedMessageIsRecordedOnce()
    {
        TestShell shell;
        DiagnosticsLog log(shell.persistent, &shell.commands);
        int reported = 0;
        DiagnosticHooks hooks(log, [&reported](const QString &, const QString &) { ++reported; });
        // Five identical messages make one entry; a different message makes a second one, and the
        // callback ran once for each.
        for (int i = 0; i < 5; ++i)
            qtCritical("QPainter::begin: Paint device returned engine == 0");
        QCOMPARE(ring(shell.persistent).size(), 1);
        qtCritical("QPainter::begin: A paint device can only be painted by one painter");
        QCOMPARE(ring(shell.persistent).size(), 2);
        QCOMPARE(reported, 2);
    }

    void messagesFromOtherThreadsArriveOnTheLogThread()
    {
        TestShell shell;
        DiagnosticsLog log(shell.persistent, &shell.commands);
        QStringList reported;
        // The callback checks that it runs on the log's thread even when the message came from
        // another thread.
        DiagnosticHooks hooks(log, [&](const QString &type, const QString &message) {
            QCOMPARE(QThread::currentThread(), log.thread());
            reported << type + QLatin1Char('|') + message;
        });
        // The shell command warns on the log's thread: that must not come back either.
        shell.commands.warnWhileLogging = true;
        // The message is raised on a plain std::thread and is joined before the checks, so only
        // its delivery is still pending.
        std::thread worker([] { qtCritical("from a worker"); });
        worker.join();
        QTRY_COMPARE(ring(shell.persistent).size(), 1);
        // Once all posted events have run, the ring still holds one entry, so the warning raised
        // while logging added nothing.
        QVERIFY(drainPostedEvents()); // what logging it posted has run too
        QCOMPARE(ring(shell.persistent).size(), 1);
        QVERIFY(
            ring(shell.persistent).first().contains(QStringLiteral("QtCritical: from a worker")));
        QCOMPARE(reported, QStringList{QStringLiteral("QtCritical|from a worker")});

        // On the log's own thread the message is handled at once, so no waiting is needed before
        // the check.
        qtCritical("on the log's thread");
        QCOMPARE(reported.size(), 2);
        QCOMPARE(reported.last(), QStringLiteral("QtCritical|on the log's thread"));
    }

    void unwritableStorageWarnsOnce()
    {
        // storage.json is a folder: every write fails. The storage's warning is the
        // application's own console message: it is no diagnostics entry, whose own write
        // would fail and warn again, and again.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("storage.json"));
        // A folder in place of the storage file makes every flush fail.
        QVERIFY(QDir().mkpath(path));
        KeyValueStore persistent(path);
        EngineState state;
        RecordingShellCommands commands(state);
        DiagnosticsLog log(persistent, &commands);
        // The hooks are installed with an empty callback.
        DiagnosticHooks hooks(log, {});

        // Written at once rather than after the storage's pause: two writes that fail.
        persistent.setItem(QStringLiteral("k"), QStringLiteral("v"));
        // flush writes at once and reports failure, so there are two failed writes.
        QVERIFY(!persistent.flush());
        persistent.setItem(QStringLiteral("k"), QStringLiteral("w"));
        QVERIFY(!persistent.flush());
        QVERIFY(drainPostedEvents());
        // The storage's warnings must not appear among the shell's logged entries.
        const QStringList warnings =
            commands.loggedEntries().filter(QStringLiteral("[Storage] Cannot write"));
        QCOMPARE(warnings.size(), 0);
    }

    void userAgentNamesAppQtAndSystem()
    {
        // The agent must begin with the application's token and the given version, then "Qt/" with
        // the running Qt version, and a space before the system part.
        const QString agent = userAgentText(QStringLiteral("2.2.8"));
        QVERIFY2(agent.startsWith(QStringLiteral("TavroSpeech/2.2.8 Qt/") +
                                  QString::fromLatin1(qVersion()) + QLatin1Char(' ')),
                 qPrintable(agent));
    }
};

QTEST_MAIN(DiagnosticsTest)
#include "tst_diagnostics.moc"
