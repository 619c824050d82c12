// Measures, in one run on this machine:
//  - exec to first paint of the bare window this program opens itself (--bare);
//  - exec to first paint of tavro_speech's main window (TAVRO_BENCH_EXIT_ON_PAINT=1);
//  - the memory of tavro_speech's idle main window, resident and proportional, next to the
//    labelled bare window's.
// Both programs run under the same platform plugin (offscreen unless QT_QPA_PLATFORM
// says otherwise) with a throw-away home, so no user data or running instance interferes.

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cstdio>

namespace {

class BareWindow : public QWidget
{
public:
    bool stayOpen = false;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QWidget::paintEvent(event);
        if (!m_painted) {
            m_painted = true;
            std::fprintf(stdout, "FIRST_PAINT\n");
            std::fflush(stdout);
            if (!stayOpen)
                QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
    }

private:
    bool m_painted = false;
};

// `withText` adds one label: a window that shows any text pays for loading the font
// database, which the empty window never does. Both are reported.
int runBare(int argc, char **argv, bool withText, bool stayOpen = false)
{
    QApplication app(argc, argv);
    BareWindow window;
    window.stayOpen = stayOpen;
    window.setMinimumSize(900, 600);
    window.resize(1200, 800);
    if (withText) {
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel(QStringLiteral("Tavro Speech"), &window));
    }
    window.show();
    return QApplication::exec();
}

QProcessEnvironment isolatedEnvironment(const QString &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("TMPDIR"), home + QStringLiteral("/tmp"));
    env.remove(QStringLiteral("TAVRO_ANALYTICS_KEY"));
    return env;
}

// Milliseconds from start to the FIRST_PAINT line; negative on failure.
double timeToFirstPaint(const QString &program, const QStringList &arguments,
                        QProcessEnvironment env)
{
    env.insert(QStringLiteral("TAVRO_BENCH_EXIT_ON_PAINT"), QStringLiteral("1"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return -1;
    QByteArray out;
    while (timer.elapsed() < 30000) {
        if (process.waitForReadyRead(100))
            out += process.readAllStandardOutput();
        if (out.contains("FIRST_PAINT")) {
            const double ms = double(timer.nsecsElapsed()) / 1e6;
            process.waitForFinished(5000);
            return ms;
        }
        if (process.state() == QProcess::NotRunning)
            break;
    }
    std::fprintf(stderr, "%s did not report a first paint:\n%s\n", qPrintable(program),
                 process.readAllStandardError().constData());
    process.kill();
    process.waitForFinished();
    return -1;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? -1 : values.at(values.size() / 2);
}

// The proportional set size (shared pages divided among their users) in KiB, from
// smaps_rollup; -1 when unknown. Fairer than the resident size for a Qt program, whose
// libraries other processes share.
long proportionalKiB(qint64 pid)
{
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : rollup.readAll().split('\n')) {
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').first().toLong();
    }
    return -1;
}

long residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--bare") == 0)
            return runBare(argc, argv, false);
        if (qstrcmp(argv[i], "--bare-text") == 0)
            return runBare(argc, argv, true);
        if (qstrcmp(argv[i], "--bare-text-idle") == 0)
            return runBare(argc, argv, true, true);
    }

    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption runsOption(QStringLiteral("runs"),
                                  QStringLiteral("Runs of each program (median taken)."),
                                  QStringLiteral("n"), QStringLiteral("7"));
    QCommandLineOption appOption(QStringLiteral("app"), QStringLiteral("The tavro_speech program."),
                                 QStringLiteral("path"), QStringLiteral(TAVRO_SPEECH_PATH));
    QCommandLineOption idleOption(QStringLiteral("idle-seconds"),
                                  QStringLiteral("Idle time before reading VmRSS."),
                                  QStringLiteral("s"), QStringLiteral("3"));
    parser.addOptions({runsOption, appOption, idleOption});
    parser.process(app);
    const int runs = std::max(1, parser.value(runsOption).toInt());
    const QString appPath = parser.value(appOption);

    QTemporaryDir home;
    const QProcessEnvironment env = isolatedEnvironment(home.path());
    for (const char *sub : {"data", "config", "cache", "runtime", "tmp"})
        QDir(home.path()).mkpath(QString::fromLatin1(sub));
    QFile::setPermissions(home.path() + QStringLiteral("/runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // One warm-up run each, so both start from a warm file cache.
    timeToFirstPaint(QCoreApplication::applicationFilePath(), {QStringLiteral("--bare")}, env);
    timeToFirstPaint(appPath, {}, env);

    QList<double> bare, bareText, tavro;
    for (int i = 0; i < runs; ++i) {
        // Interleaved, so that machine load drifts hit all alike.
        bare << timeToFirstPaint(QCoreApplication::applicationFilePath(),
                                 {QStringLiteral("--bare")}, env);
        bareText << timeToFirstPaint(QCoreApplication::applicationFilePath(),
                                     {QStringLiteral("--bare-text")}, env);
        tavro << timeToFirstPaint(appPath, {}, env);
    }
    if (bare.contains(-1) || bareText.contains(-1) || tavro.contains(-1)) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    const double bareMs = median(bare);
    const double tavroMs = median(tavro);
    const double ratio = tavroMs / bareMs;
    const double bareTextMs = median(bareText);

    // Each program left idle, then read: the application and the labelled bare window.
    struct Idle
    {
        long rss = -1, pss = -1;
    };
    const auto idleFigures = [&](const QString &program, const QStringList &arguments) {
        QProcess idle;
        idle.setProcessEnvironment(env);
        idle.start(program, arguments);
        Idle figures;
        if (!idle.waitForStarted(10000))
            return figures;
        QThread::sleep(std::max(1, parser.value(idleOption).toInt()));
        figures = {residentKiB(idle.processId()), proportionalKiB(idle.processId())};
        idle.kill();
        idle.waitForFinished();
        return figures;
    };
    const Idle tavroIdle = idleFigures(appPath, {});
    const Idle bareIdle =
        idleFigures(QCoreApplication::applicationFilePath(), {QStringLiteral("--bare-text-idle")});
    const long rssKiB = tavroIdle.rss;

    std::printf("platform                 %s\n",
                qPrintable(env.value(QStringLiteral("QT_QPA_PLATFORM"))));
    std::printf("runs                     %d (median)\n", runs);
    std::printf("bare window first paint  %.1f ms\n", bareMs);
    std::printf("tavro_speech first paint %.1f ms\n", tavroMs);
    // The fair baseline shows text too: it pays for the font database as the
    // application does, so the ratio against it is the one the goal is set on.
    const double textRatio = tavroMs / bareTextMs;
    std::printf("ratio to the empty window %.2f\n", ratio);
    std::printf("bare window + one label  %.1f ms\n", bareTextMs);
    std::printf("ratio to window + label  %.2f (target <= 1.20) %s\n", textRatio,
                textRatio <= 1.2 ? "OK" : "OVER");
    std::printf("idle VmRSS               %.1f MB (target < 60 MB) %s\n", rssKiB / 1024.0,
                rssKiB >= 0 && rssKiB < 60 * 1024 ? "OK" : "OVER");
    std::printf("idle PSS                 %.1f MB, bare window + label %.1f MB (RSS %.1f MB)\n",
                tavroIdle.pss / 1024.0, bareIdle.pss / 1024.0, bareIdle.rss / 1024.0);
    const double overBare = (tavroIdle.pss - bareIdle.pss) / 1024.0;
    std::printf("PSS over the bare window %.1f MB (target <= 10 MB) %s\n", overBare,
                tavroIdle.pss >= 0 && bareIdle.pss >= 0 && overBare <= 10 ? "OK" : "OVER");
    return 0;
}
