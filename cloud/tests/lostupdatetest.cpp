#include "cloudprocess.h"
#include "cloudserver.h"
#include "cloudtestclient.h"
#include "inprocesscloud.h"
#include "privatefile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

using namespace tavro::cloud;
using namespace tavro::cloud::testing;
using nlohmann::json;

namespace fs = std::filesystem;

namespace {

// Holds the first request that reaches the armed step until release(), so that another
// request can change the account while the first one is between reading and writing it.
class StepGate
{
public:
    void arm(std::string step)
    {
        std::lock_guard lock(m_mutex);
        m_armed = std::move(step);
        m_arrived = m_released = false;
    }

    // Called by the service on its request threads.
    void pass(std::string_view step)
    {
        std::unique_lock lock(m_mutex);
        if (m_armed.empty() || step != m_armed)
            return;
        m_armed.clear();
        m_arrived = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
    }

    // False if nothing reached the step within a generous bound (a hang, not a speed goal).
    bool awaitArrival()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_arrived; });
    }

    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_armed.clear();
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_armed;
    bool m_arrived = false;
    bool m_released = false;
};

// A request on its own thread; it is let go and waited for however the test ends.
class HeldRequest
{
public:
    HeldRequest(StepGate &gate, std::function<void()> run) : m_gate(gate), m_thread(std::move(run))
    {}
    ~HeldRequest() { finish(); }
    HeldRequest(const HeldRequest &) = delete;
    HeldRequest &operator=(const HeldRequest &) = delete;

    void finish()
    {
        m_gate.release();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    StepGate &m_gate;
    std::thread m_thread;
};

struct Account
{
    std::string email;
    std::string password;
    std::string accessToken;
    std::string recoveryLink;
};

// Each request reads the account, does its work (a password hash, for some) and then writes;
// it must write only what it changes, never put back what it read.
struct HeldStep
{
    const char *step;
    std::function<httplib::Result(TestClient &, const Account &)> request;
    int status;
};

} // namespace

TEST(LostUpdateTest, AChangeMadeWhileAnotherRequestHoldsTheAccountSurvives)
{
    StepGate gate;
    InProcessCloud cloud([&gate](ServerConfig &config) {
        config.beforeAccountWrite = [&gate](std::string_view step) { gate.pass(step); };
    });
    TestClient client(cloud.port(), InProcessCloud::kAnonKey);

    const std::vector<HeldStep> steps = {
        // A sign-in whose password was replaced while it was being checked gets no session:
        // one opened now would outlive the change that ended every other session.
        {"sign-in", [](TestClient &c, const Account &a) { return c.signIn(a.email, a.password); },
         400},
        {"recover",
         [](TestClient &c, const Account &a) {
             return c.post("/auth/v1/recover", {{"email", a.email}});
         },
         200},
        {"verify", [](TestClient &c, const Account &a) { return c.get(pathOf(a.recoveryLink)); },
         303},
        {"update-user",
         [](TestClient &c, const Account &a) {
             return c.put("/auth/v1/user", {{"data", {{"held", true}}}}, a.accessToken);
         },
         200},
    };
    int n = 0;
    for (const auto &held : steps) {
        SCOPED_TRACE(held.step);
        ++n;
        Account account{"held" + std::to_string(n) + "@example.com", "old-pass-1", {}, {}};
        account.accessToken = client.signUp(account.email, account.password)["access_token"];
        const auto other = client.signIn(account.email, account.password);
        ASSERT_TRUE(other);
        ASSERT_EQ(other->status, 200);
        ASSERT_EQ(client.post("/auth/v1/recover", {{"email", account.email}})->status, 200);
        const auto mail = [&] {
            const auto all = readOutbox(cloud.dataDir());
            return all.empty() ? Mail{} : all.back();
        }();
        ASSERT_EQ(mail.to, account.email);
        account.recoveryLink = mail.link;

        gate.arm(held.step);
        std::optional<httplib::Response> heldResponse;
        HeldRequest request(gate, [&] {
            TestClient own(cloud.port(), InProcessCloud::kAnonKey);
            if (const auto result = held.request(own, account))
                heldResponse = *result;
        });
        ASSERT_TRUE(gate.awaitArrival());

        const std::string newEmail = "moved" + std::to_string(n) + "@example.com";
        const auto changed = client.put(
            "/auth/v1/user",
            {{"email", newEmail}, {"password", "new-pass-2"}, {"data", {{"changed", true}}}},
            bodyOf(other)["access_token"]);
        ASSERT_TRUE(changed);
        ASSERT_EQ(changed->status, 200) << changed->body;

        request.finish();
        ASSERT_TRUE(heldResponse);
        EXPECT_EQ(heldResponse->status, held.status) << heldResponse->body;

        const auto signedIn = client.signIn(newEmail, "new-pass-2");
        ASSERT_TRUE(signedIn);
        EXPECT_EQ(signedIn->status, 200) << "the new address and password were undone";
        EXPECT_EQ(bodyOf(signedIn)["user"]["user_metadata"]["changed"], true);
        EXPECT_EQ(client.signIn(newEmail, account.password)->status, 400);
        EXPECT_EQ(client.signIn(account.email, account.password)->status, 400);
    }
}
