#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tavro {

// Connections waiting for their next request, watched by one thread for all of them. A server
// that kept a worker thread on each open keep-alive connection could be emptied of workers by
// anyone holding more connections open than it has threads, polling just often enough to stay
// inside the idle time: the application's own requests then queue behind strangers that are
// doing nothing. Here a connection holds a worker only while it has a whole request head to
// serve; between requests it costs a file descriptor and an entry in a table.
class IdleConnections
{
public:
    using Clock = std::chrono::steady_clock;
    // Called once for each park(), on the watching thread (or on the caller's, once stopped):
    // `ready` when the socket has input or its peer closed it, false when `until` passed or
    // the watching ended. It must not block: it reads what is there and either hands the
    // connection to a worker, parks it again or closes it.
    using Wake = std::function<void(bool ready)>;

    IdleConnections()
        : m_epoll(::epoll_create1(EPOLL_CLOEXEC)), m_stopEvent(::eventfd(0, EFD_CLOEXEC))
    {
        if (m_epoll >= 0 && m_stopEvent >= 0) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = m_stopEvent;
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_stopEvent, &ev);
            m_thread = std::thread([this] { watch(); });
        } else {
            m_stopped = true;
        }
    }

    ~IdleConnections()
    {
        stop();
        if (m_epoll >= 0)
            ::close(m_epoll);
        if (m_stopEvent >= 0)
            ::close(m_stopEvent);
    }

    IdleConnections(const IdleConnections &) = delete;
    IdleConnections &operator=(const IdleConnections &) = delete;

    void park(int fd, Clock::time_point until, Wake wake)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_stopped) {
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
                ev.data.fd = fd;
                // Added under the lock: an event can only be handled once its entry is there.
                if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) == 0) {
                    m_parked.emplace(fd, Entry{until, std::move(wake)});
                    return;
                }
            }
        }
        wake(false);
    }

    // Wakes every parked connection with false and every later park() at once.
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopped && !m_thread.joinable())
                return;
            m_stopped = true;
        }
        if (m_stopEvent >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(m_stopEvent, &one, sizeof one);
        }
        if (m_thread.joinable())
            m_thread.join();
        std::unordered_map<int, Entry> left;
        {
            std::lock_guard lock(m_mutex);
            left.swap(m_parked);
        }
        for (auto &[fd, entry] : left) {
            ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
            entry.wake(false);
        }
    }

    std::size_t parked() const
    {
        std::lock_guard lock(m_mutex);
        return m_parked.size();
    }

private:
    struct Entry
    {
        Clock::time_point until;
        Wake wake;
    };

    // Deadlines are looked at in slices; a connection past its time waits at most this long
    // for its close.
    static constexpr int kSliceMs = 100;

    void watch()
    {
        std::vector<epoll_event> events(256);
        auto nextSweep = Clock::now();
        while (true) {
            const int n = ::epoll_wait(m_epoll, events.data(), int(events.size()), kSliceMs);
            std::vector<Wake> due;
            {
                std::lock_guard lock(m_mutex);
                if (m_stopped)
                    return;
                for (int i = 0; i < n; ++i) {
                    const int fd = events[std::size_t(i)].data.fd;
                    auto it = m_parked.find(fd);
                    if (fd == m_stopEvent || it == m_parked.end())
                        continue;
                    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
                    due.push_back(std::move(it->second.wake));
                    m_parked.erase(it);
                }
            }
            for (auto &wake : due)
                wake(true);
            const auto now = Clock::now();
            if (now < nextSweep)
                continue;
            nextSweep = now + std::chrono::milliseconds(kSliceMs);
            std::vector<Wake> late;
            {
                std::lock_guard lock(m_mutex);
                for (auto it = m_parked.begin(); it != m_parked.end();) {
                    if (it->second.until > now) {
                        ++it;
                        continue;
                    }
                    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->first, nullptr);
                    late.push_back(std::move(it->second.wake));
                    it = m_parked.erase(it);
                }
            }
            for (auto &wake : late)
                wake(false);
        }
    }

    const int m_epoll;
    const int m_stopEvent;
    mutable std::mutex m_mutex;
    std::unordered_map<int, Entry> m_parked;
    bool m_stopped = false;
    std::thread m_thread;
};

} // namespace tavro
