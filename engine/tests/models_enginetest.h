#pragma once
// The engine as the model and voice tests drive it: a child process with its own
// home and model source, and short-hands for the model routes.

#include "enginetestsupport.h"

#include <fstream>
#include <memory>

namespace modelstest {

using namespace enginetest;

inline const fs::path kPacks = TAVRO_TEST_PACKS_DIR;

inline std::string readFile(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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
