#include "signinlimiter.h"

namespace tavro::cloud {

namespace {

constexpr std::size_t kPruneAbove = 10000;

std::string addressKey(const std::string &email)
{
    return "email:" + email;
}

std::string clientKey(const std::string &client)
{
    return "client:" + client;
}

} // namespace

SignInLimiter::SignInLimiter(int perAddress, int perClient, Clock::duration window)
    : m_perAddress(perAddress), m_perClient(perClient), m_window(window)
{}

int SignInLimiter::count(const std::string &key, Clock::time_point now)
{
    const auto it = m_failures.find(key);
    if (it == m_failures.end())
        return 0;
    auto &times = it->second;
    while (!times.empty() && now - times.front() >= m_window)
        times.pop_front();
    return static_cast<int>(times.size());
}

void SignInLimiter::prune(Clock::time_point now)
{
    for (auto it = m_failures.begin(); it != m_failures.end();) {
        if (it->second.empty() || now - it->second.back() >= m_window)
            it = m_failures.erase(it);
        else
            ++it;
    }
}

bool SignInLimiter::isLimited(const std::string &email, const std::string &client)
{
    std::lock_guard lock(m_mutex);
    const auto now = Clock::now();
    return count(addressKey(email), now) >= m_perAddress ||
           count(clientKey(client), now) >= m_perClient;
}

void SignInLimiter::recordFailure(const std::string &email, const std::string &client)
{
    std::lock_guard lock(m_mutex);
    const auto now = Clock::now();
    if (m_failures.size() > kPruneAbove)
        prune(now);
    m_failures[addressKey(email)].push_back(now);
    m_failures[clientKey(client)].push_back(now);
}

void SignInLimiter::recordSuccess(const std::string &email)
{
    std::lock_guard lock(m_mutex);
    m_failures.erase(addressKey(email));
}

} // namespace tavro::cloud
