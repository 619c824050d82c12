// Measures, in one run on this machine, the History store with 10,000 generations (scripts
// of 50 to 2,000 characters, twenty voices):
//  - recording a generation (one transaction in the file each);
//  - opening the history: a new store, the account chosen, the entries read. The goal is
//    under 100 ms;
//  - searching at each keystroke while a query is typed, one character at a time. The goal
//    is under 16 ms for every call, so the interface thread never stalls a frame;
//  - a pasted query no entry holds, which has to read every script to the end.

#include "benchutil.h"
#include "generations.h"
#include "sqlitehistory.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>
#include <memory>

namespace {

constexpr int Entries = 10000;
constexpr int OpenRounds = 15;
constexpr int TypingRounds = 20;

const QString Account = QStringLiteral("bench-user");

double threadCpuMs()
{
    timespec now = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

void report(const char *what, const std::vector<double> &samples)
{
    const Stats s = stats(samples);
    std::printf("%-46s p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms\n", what, s.p50, s.p99, s.max);
}

// Each prefix of `query` searched in turn, as the search field asks at each keystroke.
void typing(SqliteHistory &history, const QString &query)
{
    std::vector<double> all;
    std::printf("typing \"%s\"\n", qPrintable(query));
    for (int typed = 1; typed <= query.size(); ++typed) {
        const QString prefix = query.left(typed);
        qsizetype found = 0;
        const std::vector<double> samples =
            timeEach(TypingRounds, [&] { found = history.search(prefix).size(); });
        all.insert(all.end(), samples.begin(), samples.end());
        const QByteArray label =
            QStringLiteral("  \"%1\" (%2 found)").arg(prefix).arg(found).toUtf8();
        report(label.constData(), samples);
    }
    report("  every keystroke", all);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        qFatal("no temporary folder");
    const QString folder = dir.filePath(QStringLiteral("history"));

    QRandomGenerator random(20240611);
    qint64 characters = 0;
    {
        SqliteHistory history(folder);
        history.setAccount(Account);
        std::vector<double> records;
        for (int i = 0; i < Entries; ++i) {
            const HistoryEntry entry = benchhistory::generation(random, i);
            characters += entry.text.size();
            records.push_back(timeEach(1, [&] {
                                  if (!history.record(entry))
                                      qFatal("recording failed");
                              }).front());
        }
        std::printf("%d generations, %lld characters of script\n", Entries, qlonglong(characters));
        report("recording one generation", records);
    }

    // The processor time of the calling thread besides the time on the clock: on a machine
    // busy with other work the two part.
    std::vector<double> opens;
    std::vector<double> openCpu;
    std::unique_ptr<SqliteHistory> history;
    for (int round = 0; round < OpenRounds; ++round) {
        history.reset();
        qsizetype listed = 0;
        const double cpuBefore = threadCpuMs();
        opens.push_back(timeEach(1, [&] {
                            history = std::make_unique<SqliteHistory>(folder);
                            history->setAccount(Account);
                            listed = history->entries().size();
                        }).front());
        openCpu.push_back(threadCpuMs() - cpuBefore);
        if (listed != Entries)
            qFatal("the history lost entries");
    }
    report("opening (new store, account, entries)", opens);
    report("  processor time of the calling thread", openCpu);
    std::printf("peak resident memory: %ld KiB\n", peakResidentKiB(int(getpid())));

    typing(*history, QStringLiteral("morning news"));
    typing(*history, QStringLiteral("Aria weather"));
    const std::vector<double> pasted =
        timeEach(TypingRounds, [&] { history->search(QStringLiteral("quixotic zephyrs")); });
    report("a pasted query found nowhere", pasted);
    return 0;
}
