#include "signinlimiter.h"

namespace tavro::cloud {

namespace {

constexpr std::size_t kPruneAbove = 10000;

} // namespace

SignInLimiter::SignInLimiter(int perAddress, Clock::duration window)
    : m_perAddress(perAddress), m_window(window)
{}

void SignInLimiter::prune(Clock::time_point now)
{
    for (auto it = m_attempts.begin(); it != m_attempts.end();) {
        if (it->second.empty() || now - it->second.back() >= m_window)
            it = m_attempts.erase(it);
        else
            ++it;
    }
}

bool SignInLimiter::tryBegin(const std::string &email)
{
    std::lock_guard lock(m_mutex);
    const auto now = Clock::now();
    if (m_attempts.size() > kPruneAbove)
        prune(now);
    auto &times = m_attempts[email];
    while (!times.empty() && now - times.front() >= m_window)
        times.pop_front();
    if (static_cast<int>(times.size()) >= m_perAddress)
        return false;
    times.push_back(now);
    return true;
}

void SignInLimiter::succeeded(const std::string &email)
{
    std::lock_guard lock(m_mutex);
    m_attempts.erase(email);
}

} // namespace tavro::cloud
