#pragma once

#include <httplib.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavro::cloud {

// A release feed for development and tests, served from a folder:
//   <folder>/latest.json        the stable manifest, and its packages beside it
//   <folder>/beta/latest.json   the beta manifest and packages, for beta testers only
// The client names the track it wants in "x-tavro-update-track"; "beta" is granted only to a
// signed-in account listed as a beta tester, and falls back to the stable manifest when no
// beta one is published. Each manifest answer says how the track was resolved in
// "x-tavro-update-*" headers, which the application's debug panel shows.
class ReleaseFeed
{
public:
    // The e-mail of the account whose valid access token the request carries, if any.
    using CallerEmail = std::function<std::optional<std::string>(const httplib::Request &)>;

    ReleaseFeed(std::filesystem::path folder, const std::vector<std::string> &betaTesters,
                CallerEmail callerEmail);

    // `baseUrl` makes package addresses given relative to a manifest absolute.
    void serveManifest(const httplib::Request &request, httplib::Response &response,
                       const std::string &baseUrl) const;
    // `path` is what follows "/releases/".
    void serveFile(const std::string &path, const httplib::Request &request,
                   httplib::Response &response) const;

private:
    struct Track
    {
        bool beta = false;
        std::string source;
    };
    Track resolve(const httplib::Request &request) const;
    bool isBetaTester(const httplib::Request &request) const;

    std::filesystem::path m_folder;
    std::set<std::string> m_betaTesters; // lower case
    CallerEmail m_callerEmail;
};

} // namespace tavro::cloud
