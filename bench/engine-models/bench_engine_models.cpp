// Prints, for each built pack: download throughput from a loopback http source and
// from a file source, the SHA-256 check, and activation time split into unpacking,
// loading into eSpeak NG and making the preset preview clips. Median of 5 runs.
#include "context.h"
#include "models/downloader.h"
#include "models/modelcatalog.h"
#include "models/packarchive.h"
#include "models/sha256.h"
#include "voices/voicestore.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Elapsed time since `from` in seconds, taken on the steady clock so that a change of the system
// clock cannot skew a run.
double seconds(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Takes the vector by value because it sorts it. For an even count it returns the upper of the two
// middle values (4 samples give index 2), and 0 when no run was recorded.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main()
{
    const fs::path packs = TAVRO_BENCH_PACKS_DIR;
    // The process id in the name keeps benchmarks running at the same time from sharing a work
    // folder.
    const fs::path work =
        fs::temp_directory_path() / ("tavro-bench-models-" + std::to_string(::getpid()));
    fs::create_directories(work);

    httplib::Server server;
    server.set_mount_point("/packs", packs.string());
    // Binding to a free loopback port before listening on another thread means the port is known,
    // and the URL can be built, before any request is served.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string httpSource = "http://127.0.0.1:" + std::to_string(port) + "/packs";
    const std::string fileSource = "file://" + packs.string();

    constexpr int kRuns = 5;
    for (const auto &def : modelCatalog()) {
        const fs::path pack = packs / (def.id + ".tar");
        const double mb = double(fs::file_size(pack)) / (1024.0 * 1024.0);
        std::printf("%s (%.2f MB)\n", def.id.c_str(), mb);
        // Each pack is fetched through both sources with the same timing loop, so the two
        // throughputs can be compared.
        for (const auto &[label, source] :
             {std::pair{"http", httpSource}, std::pair{"file", fileSource}}) {
            std::vector<double> times, hashing;
            for (int i = 0; i < kRuns; ++i) {
                const fs::path part = work / "part";
                // Removing the previous part file makes every run start from no file.
                fs::remove(part);
                const auto t0 = Clock::now();
                const FetchResult r =
                    fetchToFile(sourceUrl(source, def.id + ".tar"), part, nullptr);
                times.push_back(seconds(t0));
                const auto t1 = Clock::now();
                // Hashing is timed apart from the download. A failing run's times are recorded
                // before the loop ends.
                const auto digest = Sha256::fileHex(part);
                hashing.push_back(seconds(t1));
                if (!r.ok || !digest) {
                    std::printf("  %s download failed: %s\n", label, r.error.c_str());
                    break;
                }
            }
            // Throughput is the size divided by the median seconds: 20 MB in 0.1 s gives 200 MB/s.
            std::printf("  download (%s): %.1f MB/s (median %.1f ms), then SHA-256 %.1f ms\n",
                        label, mb / median(times), median(times) * 1000.0,
                        median(hashing) * 1000.0);
        }

        std::vector<double> unpack, load, previews;
        for (int i = 0; i < kRuns; ++i) {
            // A fresh home for each run and pack makes every activation a first one, with nothing
            // unpacked or prepared yet.
            const fs::path home = work / ("home" + std::to_string(i) + def.id);
            const auto t0 = Clock::now();
            const auto r = extractPack(pack, home / "models" / def.id);
            unpack.push_back(seconds(t0));
            if (!r.ok) {
                std::printf("  unpack failed: %s\n", r.error.c_str());
                break;
            }
            // The context is built outside both timed spans, so its construction counts toward
            // neither unpacking nor loading.
            EngineContext ctx(home, "", "");
            const auto t1 = Clock::now();
            const bool loaded = ctx.synth.loadPack(home / "models" / def.id / "espeak-ng-data");
            load.push_back(seconds(t1));
            if (!loaded)
                break;
            VoiceStore voices(ctx);
            const auto t2 = Clock::now();
            voices.prepareForModel(def);
            previews.push_back(seconds(t2));
        }
        // Printed only when at least one run got as far as making the preview clips.
        if (!previews.empty())
            std::printf("  activation: unpack %.1f ms, load %.1f ms, preview clips %.1f ms (first "
                        "activation)\n",
                        median(unpack) * 1000.0, median(load) * 1000.0, median(previews) * 1000.0);
    }

    // Stopping the server makes listen_after_bind return, so the join below can finish.
    server.stop();
    serving.join();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing at exit.
    fs::remove_all(work, ec);
    return 0;
}
