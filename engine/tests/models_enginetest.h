#pragma once
// The engine as the model and voice tests drive it: a child process with its own
// home and model source, and short-hands for the model routes.

#include "enginetestsupport.h"
#include "wav.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <vector>

namespace modelstest {

using namespace enginetest;

inline const fs::path kPacks = TAVRO_TEST_PACKS_DIR;

inline std::string readFile(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A voiced clip with syllable-like bursts (four a second) at a pitch, with its octave at the
// given share, as a WAV file's bytes: enough "speech" for the clone checks.
inline std::string speechWav(const fs::path &dir, double seconds = 3.0, int rate = 16000,
                             double hz = 140.0, double octave = 0.5)
{
    constexpr double kPi = 3.14159265358979323846;
    std::vector<int16_t> samples(std::size_t(seconds * rate));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / rate;
        const double env = 0.5 + 0.5 * std::sin(2 * kPi * 4 * t);
        const double v =
            env * (std::sin(2 * kPi * hz * t) + octave * std::sin(2 * kPi * 2 * hz * t));
        samples[i] = int16_t(std::lround(9000.0 * v));
    }
    const fs::path p = dir / "speech.wav";
    writeWavAtomic(p, samples, rate);
    return readFile(p);
}

inline std::string fileSource(const fs::path &dir)
{
    return "file://" + dir.string();
}

// The engine with its own home and a given model source, and a stand-in account
// service that knows one user; `client` asks as that user (cloned voices are their
// account's), `stranger` with no token.
struct Engine
{
    static constexpr const char *kOwnerToken = "token-owner";
    static constexpr const char *kOwnerId = "user-owner";

    Engine(const fs::path &home, const std::string &source)
        : accounts(withOwner()), process(EngineProcess::Options{home,
                                                                accounts->url(),
                                                                StandInAccounts::kAnonKey,
                                                                ::getpid(),
                                                                {{"TAVRO_MODEL_SOURCE", source}},
                                                                {}}),
          port(process.waitReady()), client("127.0.0.1", port), stranger("127.0.0.1", port)
    {
        client.set_read_timeout(60, 0);
        client.set_default_headers(bearer(kOwnerToken));
        stranger.set_read_timeout(60, 0);
    }

    static std::unique_ptr<StandInAccounts> withOwner()
    {
        auto a = std::make_unique<StandInAccounts>();
        a->addUser(kOwnerToken, kOwnerId, "owner@example.com");
        return a;
    }

    // Downloads `id` from the source and makes it active; false when either fails.
    bool install(const std::string &id)
    {
        if (startDownload(id) != 200 || waitSettled(id)["status"] != "ready")
            return false;
        auto res = activate(id);
        return res && res->status == 200;
    }

    json models()
    {
        auto res = client.Get("/models");
        return res && res->status == 200 ? json::parse(res->body, nullptr, false) : json();
    }
    json model(const std::string &id)
    {
        const json list = models();
        if (list.is_object())
            for (const auto &m : list["models"])
                if (m["id"] == id)
                    return m;
        return json();
    }
    // Polls the model list until `id` leaves "downloading" (or `pred` holds).
    json waitModel(const std::string &id, const std::function<bool(const json &)> &pred)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        json m;
        while (std::chrono::steady_clock::now() < deadline) {
            m = model(id);
            if (m.is_object() && pred(m))
                return m;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return m;
    }
    json waitSettled(const std::string &id)
    {
        return waitModel(id, [](const json &m) { return m["status"] != "downloading"; });
    }
    int startDownload(const std::string &id)
    {
        auto res = client.Post("/models/" + id + "/download", "", "application/json");
        return res ? res->status : 0;
    }
    httplib::Result activate(const std::string &id)
    {
        return client.Put("/models/active", json{{"model_id", id}}.dump(), "application/json");
    }

    std::unique_ptr<StandInAccounts> accounts;
    EngineProcess process;
    int port;
    httplib::Client client;
    httplib::Client stranger;
};

} // namespace modelstest
