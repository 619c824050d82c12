/*
 * Tests ShellCommands, which the commands reach by name with JSON arguments, and the frontend log
 * it writes through. The log tests point the log's base folder at a temporary folder by setting
 * environment variables. The concurrency test starts this same executable twice in a child mode
 * chosen in main by TAVRO_TEST_APPEND; each child appends tagged lines to a shared log, and the
 * parent checks that no line was torn.
 */
#include "enginestate.h"
#include "frontendlog.h"
#include "shellcommands.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Pins the log base to a temporary folder for one test.
class LogBaseGuard
{
public:
    // m_dir is declared before m_saved, so the temporary folder exists before its path is put into
    // LOCALAPPDATA.
    LogBaseGuard()
    {
        // All three variables are saved because tests may change any of them, and the destructor
        // puts back each one.
        m_saved = {qgetenv("LOCALAPPDATA"), qgetenv("APPDATA"), qgetenv("XDG_STATE_HOME")};
        qputenv("LOCALAPPDATA", m_dir.path().toUtf8());
    }
    ~LogBaseGuard()
    {
        restore("LOCALAPPDATA", m_saved[0]);
        restore("APPDATA", m_saved[1]);
        restore("XDG_STATE_HOME", m_saved[2]);
    }
    QString path() const { return m_dir.path(); }
    QString logFile() const
    {
        return m_dir.path() + QStringLiteral("/TavroSpeech/Logs/frontend.log");
    }

private:
    static void restore(const char *name, const QByteArray &value)
    {
        // qgetenv gives a null array for a variable that was not set, which is then unset again
        // and not left set to an empty value.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    QTemporaryDir m_dir;
    QList<QByteArray> m_saved;
};

static QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class TestShellCommands : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void enginePort_data()
    {
        QTest::addColumn<QJsonValue>("argument");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QJsonValue>("expectedAfter");
        QTest::newRow("valid") << QJsonValue(51234) << true << QJsonValue(51234);
        // Ports from 0 to 65535 are accepted. A value out of that range, a fraction, a string of
        // digits, null or a missing key is refused and leaves the earlier 1111 unchanged.
        QTest::newRow("zero") << QJsonValue(0) << true << QJsonValue(0);
        QTest::newRow("max") << QJsonValue(65535) << true << QJsonValue(65535);
        QTest::newRow("too large") << QJsonValue(70000) << false << QJsonValue(1111);
        QTest::newRow("negative") << QJsonValue(-1) << false << QJsonValue(1111);
        QTest::newRow("fraction") << QJsonValue(80.5) << false << QJsonValue(1111);
        QTest::newRow("text") << QJsonValue(QStringLiteral("8080")) << false << QJsonValue(1111);
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << false << QJsonValue(1111);
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << false << QJsonValue(1111);
    }

    void enginePort()
    {
        QFETCH(QJsonValue, argument);
        QFETCH(bool, accepted);
        QFETCH(QJsonValue, expectedAfter);
        EngineState state;
        ShellCommands commands(state);

        const auto before = commands.invoke(QStringLiteral("get_engine_port"));
        QVERIFY(before.ok);
        // The port reads as JSON null until one has been set.
        QVERIFY(before.value.isNull());

        // A known port is set first, so a refused call that kept 1111 can be told apart from one
        // that cleared it.
        QVERIFY(commands.invoke(QStringLiteral("set_engine_port"), {{QStringLiteral("port"), 1111}})
                    .ok);
        QJsonObject args;
        // The "missing" row leaves the key out of the arguments instead of sending a value.
        if (!argument.isUndefined())
            args.insert(QStringLiteral("port"), argument);
        const auto set = commands.invoke(QStringLiteral("set_engine_port"), args);
        QCOMPARE(set.ok, accepted);
        if (accepted)
            QVERIFY(set.value.isNull());
        else
            QVERIFY2(set.error.contains(u"port"), qPrintable(set.error));
        QCOMPARE(commands.invoke(QStringLiteral("get_engine_port")).value, expectedAfter);
    }

    void processPidAndUnknownCommand()
    {
        EngineState state;
        ShellCommands commands(state);
        const auto pid = commands.invoke(QStringLiteral("get_process_pid"));
        QVERIFY(pid.ok);
        QCOMPARE(pid.value.toInteger(), QCoreApplication::applicationPid());
        const auto unknown = commands.invoke(QStringLiteral("delete_everything"));
        QVERIFY(!unknown.ok);
        // The error message has to name the unknown command.
        QVERIFY(unknown.error.contains(u"delete_everything"));
    }

    void truncation_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QByteArray>("written");
        const QByteArray exact(16000, 'a');
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("exactly 16000") << exact << exact;
        // The limit is 16000 bytes: an entry of that length is written whole, while one more byte
        // cuts it to 16000 and adds "... [truncated]".
        QTest::newRow("16001") << exact + 'b' << exact + "... [truncated]";
        // "é" is two bytes; putting its first byte at index 15999 makes byte 16000 land
        // inside it, so the cut moves back to the character's start.
        const QByteArray straddling = QByteArray(15999, 'a') + "\xC3\xA9" + "tail";
        QTest::newRow("cut inside a character")
            << straddling << QByteArray(15999, 'a') + "... [truncated]";
        // The emoji takes bytes 15998 to 16001, so the cut falls back to 15998 rather than keep
        // part of the character.
        const QByteArray fourByte = QByteArray(15998, 'a') + "\xF0\x9F\x98\x80";
        QTest::newRow("four-byte character at the end")
            << fourByte << QByteArray(15998, 'a') + "... [truncated]";
    }

    void truncation()
    {
        QFETCH(QByteArray, entry);
        QFETCH(QByteArray, written);
        LogBaseGuard base;
        EngineState state;
        ShellCommands commands(state);
        const auto result = commands.invoke(QStringLiteral("append_frontend_log"),
                                            {{QStringLiteral("entry"), QString::fromUtf8(entry)}});
        QVERIFY2(result.ok, qPrintable(result.error));
        // Each entry is written as one line ending in '\n'; an empty entry gives only the newline.
        QCOMPARE(readAll(base.logFile()), written + '\n');
    }

    void baseFolderChoice()
    {
        QTemporaryDir local, roaming, state;
        LogBaseGuard guard; // restores the environment afterwards
        struct Case
        {
            const char *local;
            const char *roaming;
            QString expected;
        };
        const QString home = QDir::homePath();
        // The base folder is chosen in order: LOCALAPPDATA, then APPDATA, then XDG_STATE_HOME,
        // then ~/.local/state. The "L" and "R" strings only say whether a variable is set, and the
        // paths come from the temporary folders.
        qputenv("XDG_STATE_HOME", state.path().toUtf8());
        const QList<Case> cases = {
            {"L", "R", local.path()},
            {nullptr, "R", roaming.path()},
            {nullptr, nullptr, state.path()},
        };
        for (const Case &c : cases) {
            if (c.local)
                qputenv("LOCALAPPDATA", local.path().toUtf8());
            else
                qunsetenv("LOCALAPPDATA");
            if (c.roaming)
                qputenv("APPDATA", roaming.path().toUtf8());
            else
                qunsetenv("APPDATA");
            QCOMPARE(FrontendLog::logFolder(), c.expected + QStringLiteral("/TavroSpeech/Logs"));
        }
        qunsetenv("XDG_STATE_HOME");
        QCOMPARE(FrontendLog::logFolder(), home + QStringLiteral("/.local/state/TavroSpeech/Logs"));
    }

    void deletedFolderIsRecreated()
    {
        LogBaseGuard base;
        // append returns an error message only on failure, so an empty result means the line was
        // written.
        QVERIFY(!FrontendLog::append(QStringLiteral("first")));
        QVERIFY(QDir(base.path() + QStringLiteral("/TavroSpeech/Logs")).removeRecursively());
        // The next append creates the removed folder again, and the new file holds only the second
        // line.
        QVERIFY(!FrontendLog::append(QStringLiteral("second")));
        QCOMPARE(readAll(base.logFile()), QByteArray("second\n"));
    }

    void folderBlockedByAFile()
    {
        LogBaseGuard base;
        // A file named TavroSpeech stands where the log folder should go, so creating the folder
        // must fail with that error text.
        QFile blocker(base.path() + QStringLiteral("/TavroSpeech"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const auto error = FrontendLog::append(QStringLiteral("x"));
        QVERIFY(error);
        QVERIFY2(error->startsWith(u"Failed to create frontend log directory: "),
                 qPrintable(*error));
    }

    void concurrentWritersNeverTearLines()
    {
        LogBaseGuard base;
        const int lines = 10000;
        QList<QProcess *> writers;
        for (const char *tag : {"A", "B"}) {
            auto *writer = new QProcess(this);
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("TAVRO_TEST_APPEND"), QString::fromLatin1(tag));
            env.insert(QStringLiteral("LOCALAPPDATA"), base.path());
            writer->setProcessEnvironment(env);
            // Each writer is this test executable, started with a tag so that main runs its child
            // mode and the two append at the same time.
            writer->start(QCoreApplication::applicationFilePath(), {});
            writers << writer;
        }
        for (QProcess *writer : writers) {
            QVERIFY(writer->waitForFinished(120000));
            QCOMPARE(writer->exitCode(), 0);
        }
        // Splitting on '\n' leaves one empty piece after the last newline, hence 2 * lines + 1.
        const QList<QByteArray> written = readAll(base.logFile()).split('\n');
        QCOMPARE(written.size(), 2 * lines + 1);
        const QByteArray payload(200, 'x');
        QHash<QByteArray, int> counts;
        for (qsizetype i = 0; i + 1 < written.size(); ++i) {
            const QByteArray &line = written[i];
            // A torn line would lose its tag or its 200 x's at the end, and the counts catch lost
            // or duplicated lines.
            QVERIFY2(line.endsWith(payload) && (line.startsWith("A ") || line.startsWith("B ")),
                     line.left(40).constData());
            ++counts[line.left(1)];
        }
        QCOMPARE(counts.value("A"), lines);
        QCOMPARE(counts.value("B"), lines);
    }
};

int main(int argc, char **argv)
{
    // Child mode for the concurrency test: append 10,000 tagged lines and leave.
    if (const QByteArray tag = qgetenv("TAVRO_TEST_APPEND"); !tag.isEmpty()) {
        const QString payload(200, QLatin1Char('x'));
        for (int i = 0; i < 10000; ++i) {
            if (FrontendLog::append(QString::fromLatin1(tag) + QStringLiteral(" %1 ").arg(i) +
                                    payload))
                return 1;
        }
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestShellCommands test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_shellcommands.moc"
