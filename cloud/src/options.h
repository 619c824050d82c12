#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavro::cloud {

struct Options
{
    int port = 0;
    std::filesystem::path dataDir;
    bool autoconfirm = false;
    std::vector<std::pair<std::string, std::string>> seedUsers;
    int accessTtlSeconds = 3600;
    int sessionTtlSeconds = 30 * 24 * 3600;
    int requestTimeoutSeconds = 10;
    int hashIterations = 0; // 0: the hasher's default
    std::filesystem::path releasesDir;
    std::vector<std::string> betaTesters;
    // Besides the application's own scheme, where sign-in and mail links may send tokens.
    std::vector<std::string> allowedRedirects;
    std::string siteUrl;
    bool failDeleteAccount = false;
    bool help = false;
};

struct ParsedOptions
{
    std::optional<Options> options;
    std::string error;
};

ParsedOptions parseOptions(const std::vector<std::string> &arguments);
std::string usageText();

} // namespace tavro::cloud
