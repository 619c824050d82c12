/*
 * Exercises the shell's native services against real Qt objects: window sizing and saved state,
 * the URL and spawn policies, file dialogs and reads, sidecar processes and their output, deep
 * links, the single-instance socket, interface reloads and a real second launch of the built
 * application. Sidecar tests write a small shell script to the path that
 * QtShellServices::sidecarPath resolves for ShellPolicy::SidecarProgram, so the spawn rule's one
 * allowed name runs test code. Process checks read /proc, and the scripts need /bin/sh, so these
 * tests assume a Linux host. The binaries folder they create beside the test executable is removed
 * once all tests have run.
 */
#include "deeplinks.h"
#include "mainwindow.h"
#include "qtchildprocess.h"
#include "qtshellservices.h"
#include "shell.h"
#include "shellpolicy.h"
#include "singleinstance.h"
#include "tavroerror.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>

#include <QCoro/QCoroTask>
#include <csignal>
#include <optional>

// Reports whether a process has ended, counting a zombie as ended, because an unreaped child keeps
// its /proc entry.
static bool processGone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // No stat file means no process with that pid.
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    // A killed orphan nobody reaps stays a zombie ("Z").
    const QByteArray text = stat.readAll();
    // The command name sits in parentheses and may itself contain ')', so the last one is
    // searched. The state letter follows ") ": in "812 (sleep) Z 1 ..." it is the character two
    // places after the last ')'.
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) == "Z";
}

class TestShell : public QObject
{
    Q_OBJECT
private:
    QString sidecarDir() const
    {
        return QCoreApplication::applicationDirPath() + QStringLiteral("/binaries");
    }

    // Writes `script` behind a /bin/sh shebang and makes it executable by the owner only,
    // replacing any earlier sidecar.
    void installFakeSidecar(const QByteArray &script)
    {
        QDir().mkpath(sidecarDir());
        QFile file(QtShellServices::sidecarPath(ShellPolicy::SidecarProgram));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("#!/bin/sh\n" + script);
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                            QFileDevice::ExeOwner);
    }

private Q_SLOTS:
    // Test mode sends QStandardPaths to separate test folders, so saved state and data never touch
    // the user's own.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void cleanupTestCase() { QDir(sidecarDir()).removeRecursively(); }

    void window()
    {
        MainWindow window;
        window.show();
        QCOMPARE(window.objectName(), QStringLiteral("main"));
        QCOMPARE(window.windowTitle(), QStringLiteral("Tavro Speech"));
        QCOMPARE(QAccessible::queryAccessibleInterface(&window)->role(), QAccessible::Window);
        // A new window is expected at 1200x800; the resize to 640x480 must then be held at 900x600
        // or more, so a minimum size applies.
        QCOMPARE(window.size(), QSize(1200, 800));
        window.resize(640, 480);
        QVERIFY(window.width() >= 900 && window.height() >= 600);
    }

    void windowFitsTheScreenAndIsRemembered()
    {
        // The offscreen screen is smaller than the preferred size, as a 1400x900 screen at
        // 150 % is: neither the size nor the minimum may pass its edges.
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        MainWindow first;
        // An empty state means nothing was saved, so the window has to choose a size that fits the
        // available area on its own.
        first.restoreState({});
        QVERIFY(first.width() <= available.width() && first.height() <= available.height());
        // Room is left for the window manager's title bar: the frame fits too.
        QVERIFY(first.height() + first.style()->pixelMetric(QStyle::PM_TitleBarHeight) <=
                available.height());
        QVERIFY(first.minimumWidth() <= available.width());
        QVERIFY(first.minimumHeight() <= available.height());
        QVERIFY2(available.contains(first.geometry()),
                 qPrintable(QStringLiteral("window %1,%2 %3x%4 on screen %5x%6")
                                .arg(first.x())
                                .arg(first.y())
                                .arg(first.width())
                                .arg(first.height())
                                .arg(available.width())
                                .arg(available.height())));

        // Only the maximized flag is round-tripped through saveState and restoreState into a
        // second window.
        first.setWindowState(Qt::WindowMaximized);
        const QByteArray saved = first.saveState();
        MainWindow next;
        next.restoreState(saved);
        QVERIFY(next.windowState() & Qt::WindowMaximized);
    }

    void urlPolicy_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("https") << "https://example.org/help" << true;
        QTest::newRow("http") << "http://127.0.0.1:5173/auth" << true;
        QTest::newRow("mailto") << "mailto:support@example.org" << true;
        QTest::newRow("file") << "file:///usr/bin/xterm" << false;
        QTest::newRow("plain path") << "/usr/bin/xterm" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("custom scheme") << "tavrospeech://auth/callback" << false;
        QTest::newRow("http without host") << "http:///etc/passwd" << false;
    }

    void urlPolicy()
    {
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        QCOMPARE(ShellPolicy::isOpenableUrl(url), allowed);
        // A refused address must also make openUrl return false and log a "Refused to open"
        // warning; QTest fails the row if the ignored message never arrives.
        if (!allowed) {
            QtShellServices services(nullptr, {});
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression(QStringLiteral("Refused to open")));
            QVERIFY(!services.openUrl(url));
        }
    }

    // The dialog's answer reaches the caller, and only what was picked may be read.
    void pickedFileIsReturnedAndReadable()
    {
        QTemporaryDir dir;
        const QString picked = dir.filePath(QStringLiteral("voice.wav"));
        QFile file(picked);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("RIFF");
        file.close();

        QtShellServices services(nullptr, {});
        std::optional<QStringList> chosen;
        // Named, so that the captures outlive the coroutine's suspension.
        auto pickFile = [&]() -> QCoro::Task<> { chosen = co_await services.openDialog({}); };
        // The task is held in `pick` so the coroutine stays alive until the dialog answers.
        auto pick = pickFile();
        QFileDialog *dialog = nullptr;
        // The dialog appears only once the coroutine has run, so QTRY_VERIFY keeps polling the
        // top-level widgets until a visible QFileDialog shows up.
        QTRY_VERIFY((dialog = [] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                if (auto *found = qobject_cast<QFileDialog *>(widget); found && found->isVisible())
                    return found;
            }
            return static_cast<QFileDialog *>(nullptr);
        }()));
        dialog->selectFile(picked);
        // accept is a slot, so it is called by name through the meta-object, as a click on the
        // dialog's button would call it.
        QMetaObject::invokeMethod(dialog, "accept");
        QTRY_VERIFY(chosen.has_value());
        QCOMPARE(*chosen, QStringList{picked});

        std::optional<QByteArray> bytes;
        auto readPicked = [&]() -> QCoro::Task<> { bytes = co_await services.readFile(picked); };
        auto read = readPicked();
        QTRY_VERIFY(bytes.has_value());
        QCOMPARE(*bytes, QByteArray("RIFF"));
    }

    void spawnOnlyTheSidecar()
    {
        QtShellServices services(nullptr, {});
        // Each name is compared with "binaries/lumen-core" as a string, so
        // "binaries/../binaries/lumen-core" is refused even though it resolves to the same file. A
        // name with the sidecar as a prefix or in a subfolder is refused too.
        for (const QString &program : {QStringLiteral("/bin/sh"), QStringLiteral("sh"),
                                       QStringLiteral("binaries/../binaries/lumen-core"),
                                       QStringLiteral("binaries/lumen-core-lib/lumen-core")}) {
            try {
                services.spawnSidecar(program, {});
                QFAIL(qPrintable(QStringLiteral("spawned ") + program));
            } catch (const TavroError &error) {
                // Only a TavroError whose message says "not allowed" passes; any other exception
                // type ends the test with an error.
                QVERIFY2(error.message().contains(u"not allowed"), qPrintable(error.message()));
            }
        }
    }

    void sidecarLinesErrorsAndClose()
    {
        // A split character, a CRLF line, a last piece without a line ending, exit code 3.
        installFakeSidecar("printf 'one\\n'; printf 'caf\\303'; sleep 0.1; printf '\\251\\r\\n'; "
                           "printf 'oops\\n' >&2; printf 'tail'; exit 3\n");
        QtShellServices services(nullptr, {});
        ChildProcess *child =
            services.spawnSidecar(ShellPolicy::SidecarProgram, {QStringLiteral("--port")});
        QStringList out, err;
        connect(child, &ChildProcess::stdoutLine, this,
                [&out](const QString &line) { out << line; });
        connect(child, &ChildProcess::stderrLine, this,
                [&err](const QString &line) { err << line; });
        QSignalSpy closed(child, &ChildProcess::closed);
        // The timeout is raised to 10 s so that a slow start of the child process does not fail
        // the test.
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 10000);
        QCOMPARE(closed.first().first().toInt(), 3);
        QCOMPARE(out, QStringList({QStringLiteral("one\n"), QStringLiteral("café\r\n"),
                                   QStringLiteral("tail")}));
        QCOMPARE(err, QStringList({QStringLiteral("oops\n")}));
    }

    void exitEndsChildren()
    {
        // exec replaces the shell with sleep, so the pid the child reports is the sleeping process
        // itself and not a shell left waiting on it.
        installFakeSidecar("exec sleep 60\n");
        QtShellServices services(nullptr, {});
        QPointer<ChildProcess> child = services.spawnSidecar(ShellPolicy::SidecarProgram, {});
        QSignalSpy closed(child.data(), &ChildProcess::closed);
        QTRY_VERIFY(child->pid() > 0);
        const qint64 pid = child->pid();
        QVERIFY(!processGone(pid));
        // The check comes straight after the call with no event loop in between, so
        // terminateChildren has to end the process before it returns. The child object must then
        // be deleted without emitting closed.
        services.terminateChildren();
        QVERIFY(processGone(pid));
        // Ended quietly: an exit at quit must not look like a crash worth a restart.
        QCOMPARE(closed.size(), 0);
        QVERIFY(child.isNull());
        QCOMPARE(services.childCount(), 0);
    }

    void finishedChildrenAreReleased_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<bool>("closes");
        // "exits" runs and ends with code 1, so each child should emit closed exactly once.
        QTest::newRow("exits") << QByteArray("#!/bin/sh\nexit 1\n") << true;
        // exec fails: an error event and no close.
        QTest::newRow("never runs") << QByteArray("#!/nonexistent/interpreter\n") << false;
    }

    // Three children are spawned one after another, each only once the one before has ended.
    // Either way every child must be released afterwards: childCount drops to zero, and each
    // QPointer turns null.
    void finishedChildrenAreReleased()
    {
        QFETCH(QByteArray, script);
        QFETCH(bool, closes);
        QDir().mkpath(sidecarDir());
        QFile file(QtShellServices::sidecarPath(ShellPolicy::SidecarProgram));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(script);
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                            QFileDevice::ExeOwner);

        // Like a supervisor restarting a crashing engine: one spawn after each end.
        QtShellServices services(nullptr, {});
        QList<QPointer<ChildProcess>> spawned;
        int closedCount = 0;
        int errorCount = 0;
        for (int i = 0; i < 3; ++i) {
            ChildProcess *child = services.spawnSidecar(ShellPolicy::SidecarProgram, {});
            spawned << child;
            // The caller's handler runs after the release and may still use the child.
            connect(child, &ChildProcess::closed, this, [&closedCount, child] {
                // The child is still valid inside the caller's closed handler, so its release must
                // wait until the handler has run.
                QVERIFY(child->pid() >= 0);
                ++closedCount;
            });
            connect(child, &ChildProcess::errorOccurred, this, [&errorCount] { ++errorCount; });
            QTRY_COMPARE(closedCount + errorCount, i + 1);
        }
        QCOMPARE(closes ? closedCount : errorCount, 3);
        QCOMPARE(services.childCount(), 0);
        for (const QPointer<ChildProcess> &child : std::as_const(spawned))
            QTRY_VERIFY(child.isNull());
    }

    void deepLinkExtraction()
    {
        const QStringList args = {
            QStringLiteral("/opt/tavro/tavro_speech"), QStringLiteral("--flag"),
            QStringLiteral("tavrospeech://auth/callback#access_token=x"),
            QStringLiteral("https://example.org"), QStringLiteral("TAVROSPEECH://open")};
        // Only the two tavrospeech links are expected, the second written in capitals, so the
        // scheme must match regardless of case. The program path, the flag and the https address
        // are dropped, and the links keep their order.
        QCOMPARE(DeepLinks::extract(args), QStringList({args[2], args[4]}));
    }

    // Both objects share one thread, so the first cannot read the message until QTRY_COMPARE spins
    // the event loop. forward still returns true once it has connected, even after its wait for
    // disconnection times out, so the second reports false.
    void secondInstanceForwardsItsLinks()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/instance");
        SingleInstance first(path);
        QVERIFY(first.claimOrForward({}));
        // The spy is attached before the second claim so the forwarded message cannot be missed.
        QSignalSpy received(&first, &SingleInstance::messageReceived);
        SingleInstance second(path);
        const QStringList args = {QStringLiteral("tavrospeech://auth/callback?code=1")};
        QVERIFY(!second.claimOrForward(args));
        QTRY_COMPARE(received.size(), 1);
        QCOMPARE(received.first().first().toStringList(), args);
    }

    void staleSocketIsReclaimed()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/instance");
        // A plain file at the socket path refuses connections, so forward fails, removeServer
        // deletes the file and listen can take the path.
        QFile stale(path);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        SingleInstance instance(path);
        QVERIFY(instance.claimOrForward({}));
    }

    void reloadKeepsShellState()
    {
        QTemporaryDir dir;
        Shell shell({QStringLiteral("tavro_speech"), QStringLiteral("tavrospeech://start")},
                    dir.path() + QStringLiteral("/instance"));
        int builds = 0;
        QPointer<QWidget> firstContent;
        // The factory runs once per build; only the first build stores a session item and an
        // engine port, so finding them after the second build shows that the context outlived the
        // reload.
        shell.setInterfaceFactory([&](ShellContext &context) {
            ++builds;
            auto *widget = new QWidget;
            if (builds == 1) {
                context.sessionStorage.setItem(QStringLiteral("mirel-clone-storage"),
                                               QStringLiteral("{}"));
                context.commands.invoke(QStringLiteral("set_engine_port"),
                                        {{QStringLiteral("port"), 51234}});
            }
            return widget;
        });
        shell.start();
        firstContent = shell.window()->content();
        QCOMPARE(shell.context().services.currentDeepLinks(),
                 QStringList({QStringLiteral("tavrospeech://start")}));
        shell.window()->activateWindow();
        // Key events reach only the active window, so Ctrl+Shift+R is sent once activation is
        // confirmed.
        QVERIFY(QTest::qWaitForWindowActive(shell.window()));
        QTest::keyClick(shell.window(), Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
        QTRY_COMPARE(builds, 2);
        // The first build's widget must be deleted once the second build replaces it.
        QVERIFY(firstContent.isNull());
        QCOMPARE(shell.context().sessionStorage.getItem(QStringLiteral("mirel-clone-storage")),
                 QStringLiteral("{}"));
        QCOMPARE(shell.context().commands.invoke(QStringLiteral("get_engine_port")).value.toInt(),
                 51234);
    }

    void secondLaunchOfTheApplication()
    {
        const QString app = QStringLiteral(TAVRO_APP_PATH);
        QTemporaryDir home;
        // HOME and the XDG folders point into a temporary folder, so the two launches share a
        // socket and lock that no running copy of the application can hold.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/run"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_STATE_HOME"), home.path() + QStringLiteral("/state"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QDir().mkpath(home.path() + QStringLiteral("/run"));
        // Qt expects the runtime folder to be readable, writable and searchable by its owner
        // alone, so it gets exactly those permissions.
        QFile::setPermissions(home.path() + QStringLiteral("/run"), QFileDevice::ReadOwner |
                                                                        QFileDevice::WriteOwner |
                                                                        QFileDevice::ExeOwner);

        QProcess first;
        first.setProcessEnvironment(env);
        first.start(app, {});
        QVERIFY(first.waitForStarted());
        // The socket file appears at run/tavrospeech-instance, the name defaultServerPath builds
        // from the runtime folder, once the first process is listening.
        QTRY_VERIFY_WITH_TIMEOUT(
            QFile::exists(home.path() + QStringLiteral("/run/tavrospeech-instance")), 20000);

        QProcess second;
        second.setProcessEnvironment(env);
        // The link carries a token, so the first process must log how many links it received
        // without logging the link itself.
        second.start(app, {QStringLiteral("tavrospeech://auth/callback#access_token=secret")});
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(first.state(), QProcess::Running);
        QByteArray log;
        QTRY_VERIFY_WITH_TIMEOUT(
            (log += first.readAllStandardError()).contains("forwarded 1 link(s)"), 10000);
        QVERIFY(!log.contains("secret"));

        first.terminate();
        QVERIFY(first.waitForFinished(10000));
    }
};

QTEST_MAIN(TestShell)
#include "tst_shell.moc"
