#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace tavro::cloud {

// Bounds password guesses per account address within a sliding window. An attempt takes its
// slot before the password is checked, so concurrent guesses cannot all slip past the count,
// and keeps it unless the password was right.
//
// There is deliberately no bound per client address: every caller of this service comes from
// 127.0.0.1, so such a bound would let one caller lock every account out. A caller that sprays
// guesses over many addresses is slowed instead by the password hash each guess costs, which
// also bounds how many addresses the window can hold.
class SignInLimiter
{
public:
    using Clock = std::chrono::steady_clock;

    explicit SignInLimiter(int perAddress = 5, Clock::duration window = std::chrono::minutes(5));

    // Takes a slot for one attempt on the address; false when its attempts are used up.
    bool tryBegin(const std::string &email);
    // The password was right: the address's count starts afresh.
    void succeeded(const std::string &email);

private:
    void prune(Clock::time_point now);

    std::mutex m_mutex;
    int m_perAddress;
    Clock::duration m_window;
    std::map<std::string, std::deque<Clock::time_point>> m_attempts;
};

} // namespace tavro::cloud
