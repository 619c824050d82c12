// Measures, in one run on this machine, the History page over 10,000 generations as a user
// meets it, the window on screen:
//  - opening: the store opened for the account, the page built, shown and its list painted.
//    The goal is under 100 ms;
//  - typing a query into the search field at a typist's pace, then erasing it, each key a real
//    key event: the event loop's longest stall from each key until the next, the repaint of
//    the list included. The goal is no stall over 16 ms;
//  - the same event loop with the page shown and nothing typed, as the floor of the figures.
// Usage: bench_history_page [key gap ms, default 120]

#include "analytics.h"
#include "diagnosticslog.h"
#include "eventloopstallprobe.h"
#include "exportflow.h"
#include "fakeshellservices.h"
#include "generations.h"
#include "historypage.h"
#include "i18n.h"
#include "keyvaluestore.h"
#include "sqlitehistory.h"
#include "theme.h"
#include "titlestore.h"
#include "toastservice.h"

#include "benchutil.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

constexpr int Entries = 10000;
constexpr int OpenRounds = 10;
const QString Account = QStringLiteral("bench-user");

struct Context
{
    KeyValueStore persistent;
    QNetworkAccessManager network;
    DiagnosticsLog log{persistent, nullptr};
    I18n i18n{persistent, QStringLiteral("en-US")};
    Theme theme{persistent};
    Analytics analytics{Analytics::Config{}, network, nullptr};
    ToastService toasts;
    TitleStore titles{&i18n};
    FakeShellServices shell;
    ExportFlow exporter{shell, persistent, i18n, toasts};
};

// Notes when a widget has been painted.
class PaintWatch : public QObject
{
public:
    bool painted = false;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

struct OpenPage
{
    std::unique_ptr<SqliteHistory> history;
    std::unique_ptr<HistoryPage> page;
};

// The store opened, the page built and shown, until its list has been painted once.
OpenPage openPage(Context &c, const QString &folder)
{
    OpenPage open;
    open.history = std::make_unique<SqliteHistory>(folder);
    open.history->setAccount(Account);
    open.page = std::make_unique<HistoryPage>(HistoryPage::Services{*open.history,
                                                                    c.exporter,
                                                                    c.i18n,
                                                                    c.theme,
                                                                    c.toasts,
                                                                    c.titles,
                                                                    c.log,
                                                                    c.analytics,
                                                                    [](const HistoryEntry &) {},
                                                                    {},
                                                                    {}});
    PaintWatch watch;
    open.page->list()->viewport()->installEventFilter(&watch);
    open.page->resize(1000, 760);
    open.page->show();
    while (!watch.painted)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    open.page->list()->viewport()->removeEventFilter(&watch);
    return open;
}

void report(const char *what, const std::vector<double> &samples)
{
    const Stats s = stats(samples);
    std::printf("%-48s p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", what, s.p50, s.p99, s.max);
}

struct Keystroke
{
    int key;
    QString text;
};

// Types the keys into `field` one every `gapMs`, on the event loop, and gives for each the
// longest stall from the key until the next one.
std::vector<double> typeAtPace(QLineEdit *field, const QList<Keystroke> &keys, int gapMs)
{
    std::vector<double> stalls;
    EventLoopStallProbe probe;
    QEventLoop loop;
    QTimer pace;
    pace.setInterval(gapMs);
    int next = 0;
    QObject::connect(&pace, &QTimer::timeout, &loop, [&] {
        if (next > 0) {
            probe.stop();
            stalls.push_back(double(probe.longestGapMs()));
        }
        if (next == keys.size()) {
            loop.quit();
            return;
        }
        const Keystroke &k = keys.at(next++);
        probe.start();
        QKeyEvent press(QEvent::KeyPress, k.key, Qt::NoModifier, k.text);
        QCoreApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, k.key, Qt::NoModifier, k.text);
        QCoreApplication::sendEvent(field, &release);
    });
    pace.start();
    loop.exec();
    return stalls;
}

QList<Keystroke> typed(const QString &query)
{
    QList<Keystroke> keys;
    for (const QChar c : query)
        keys << Keystroke{c == QLatin1Char(' ') ? int(Qt::Key_Space) : int(c.toUpper().unicode()),
                          QString(c)};
    return keys;
}

QList<Keystroke> erased(int count)
{
    return QList<Keystroke>(count, Keystroke{Qt::Key_Backspace, QString()});
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int gapMs = argc > 1 ? std::max(20, atoi(argv[1])) : 120;
    QTemporaryDir dir;
    if (!dir.isValid())
        qFatal("no temporary folder");
    const QString folder = dir.filePath(QStringLiteral("history"));
    {
        SqliteHistory history(folder);
        history.setAccount(Account);
        QRandomGenerator random(20240611);
        for (int i = 0; i < Entries; ++i)
            if (!history.record(benchhistory::generation(random, i)))
                qFatal("recording failed");
    }
    Context context;

    std::vector<double> opens;
    OpenPage open;
    for (int round = 0; round < OpenRounds; ++round) {
        open = {};
        QCoreApplication::processEvents();
        const auto start = std::chrono::steady_clock::now();
        open = openPage(context, folder);
        opens.push_back(millisSince(start));
        if (open.page->list()->model()->rowCount() != Entries)
            qFatal("the page does not list every generation");
    }
    std::printf("History page over %d generations, a key every %d ms\n", Entries, gapMs);
    report("opening (store, page, shown, list painted)", opens);

    // The floor: the loop with the page shown and no key.
    EventLoopStallProbe idle;
    idle.start();
    QEventLoop wait;
    QTimer::singleShot(2000, &wait, &QEventLoop::quit);
    wait.exec();
    idle.stop();
    std::printf("%-48s longest %lld ms\n", "idle page, 2 s", qlonglong(idle.longestGapMs()));

    auto *field = open.page->findChild<QLineEdit *>(QStringLiteral("historySearch"));
    if (!field)
        qFatal("no search field");
    field->setFocus();
    std::vector<double> all;
    for (const QString &query : {QStringLiteral("morning news"), QStringLiteral("Aria weather")}) {
        const std::vector<double> typing = typeAtPace(field, typed(query), gapMs);
        const QByteArray label =
            QStringLiteral("typing \"%1\", longest stall per key").arg(query).toUtf8();
        report(label.constData(), typing);
        const std::vector<double> erasing = typeAtPace(field, erased(int(query.size())), gapMs);
        report("  erasing it, back to every row", erasing);
        all.insert(all.end(), typing.begin(), typing.end());
        all.insert(all.end(), erasing.begin(), erasing.end());
    }
    report("every key", all);
    if (open.page->list()->model()->rowCount() != Entries)
        qFatal("the search did not come back to every generation");
    return 0;
}
