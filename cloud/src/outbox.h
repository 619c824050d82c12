#pragma once

#include <atomic>
#include <filesystem>
#include <string>

namespace tavro::cloud {

// Stands in for the mail service: every mail becomes one owner-only text file
// "<millis>-<sequence>.mail" in the outbox folder, with "To:", "Subject:", "Type:" and
// "Link:" lines, a blank line and a short body.
class Outbox
{
public:
    explicit Outbox(std::filesystem::path folder);

    void send(const std::string &to, const std::string &subject, const std::string &type,
              const std::string &link);

    const std::filesystem::path &folder() const { return m_folder; }

private:
    std::filesystem::path m_folder;
    std::atomic<unsigned> m_sequence{0};
};

} // namespace tavro::cloud
