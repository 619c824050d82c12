#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace tavro::cloud {

// Counts failed password sign-ins per address and per client within a sliding window.
// The client limit is higher: behind one loopback address every user is the same client.
class SignInLimiter
{
public:
    using Clock = std::chrono::steady_clock;

    SignInLimiter(int perAddress = 5, int perClient = 30,
                  Clock::duration window = std::chrono::minutes(5));

    bool isLimited(const std::string &email, const std::string &client);
    void recordFailure(const std::string &email, const std::string &client);
    void recordSuccess(const std::string &email);

private:
    int count(const std::string &key, Clock::time_point now);
    void prune(Clock::time_point now);

    std::mutex m_mutex;
    int m_perAddress;
    int m_perClient;
    Clock::duration m_window;
    std::map<std::string, std::deque<Clock::time_point>> m_failures;
};

} // namespace tavro::cloud
