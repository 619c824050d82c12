#include "releasefeed.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tavro::cloud {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

void sendMessage(httplib::Response &response, int status, const std::string &message)
{
    response.status = status;
    response.set_content(json{{"message", message}}.dump(), "application/json");
}

// Plain names separated by single slashes: no "..", no hidden files, nothing a shell or a
// path joiner would read differently.
bool isPlainRelativePath(const std::string &path)
{
    if (path.empty() || path.size() > 512)
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string segment = path.substr(start, end - start);
        if (segment.empty() || segment.front() == '.')
            return false;
        const bool plain = std::all_of(segment.begin(), segment.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '-' || c == '_' || c == '+';
        });
        if (!plain)
            return false;
        start = end + 1;
    }
    return true;
}

std::optional<std::string> readFile(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace

ReleaseFeed::ReleaseFeed(fs::path folder, const std::vector<std::string> &betaTesters,
                         CallerEmail callerEmail)
    : m_folder(std::move(folder)), m_callerEmail(std::move(callerEmail))
{
    for (const auto &email : betaTesters)
        m_betaTesters.insert(lowerCase(email));
}

bool ReleaseFeed::isBetaTester(const httplib::Request &request) const
{
    const auto email = m_callerEmail(request);
    return email && m_betaTesters.contains(lowerCase(*email));
}

ReleaseFeed::Track ReleaseFeed::resolve(const httplib::Request &request) const
{
    if (!request.has_header("x-tavro-update-track"))
        return {false, "default"};
    const std::string asked = lowerCase(request.get_header_value("x-tavro-update-track"));
    if (asked == "stable")
        return {false, "header"};
    if (asked != "beta")
        return {false, "unknown-track"};
    if (!m_callerEmail(request))
        return {false, "signed-out"};
    if (!isBetaTester(request))
        return {false, "not-beta-tester"};
    return {true, "beta-tester"};
}

void ReleaseFeed::serveManifest(const httplib::Request &request, httplib::Response &response,
                                const std::string &baseUrl) const
{
    const Track track = resolve(request);
    const bool betaPublished = fs::is_regular_file(m_folder / "beta" / "latest.json");
    const bool serveBeta = track.beta && betaPublished;
    const std::string served = serveBeta ? "beta/latest.json" : "latest.json";
    response.set_header("Cache-Control", "no-store");
    response.set_header("x-tavro-update-track-resolved", track.beta ? "beta" : "stable");
    response.set_header("x-tavro-update-track-source", track.source);
    response.set_header("x-tavro-update-manifest-served", served);
    response.set_header("x-tavro-update-fallback-manifest",
                        track.beta && !betaPublished ? "true" : "false");

    const auto content = readFile(m_folder / served);
    if (!content) {
        sendMessage(response, 404, "No release is published");
        return;
    }
    auto manifest = json::parse(*content, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) {
        sendMessage(response, 500, "The release manifest is not valid JSON");
        return;
    }
    // Packages named relative to their manifest get addresses a client can fetch as they are.
    const std::string folderUrl = baseUrl + "/releases/" + (serveBeta ? "beta/" : "");
    if (auto platforms = manifest.find("platforms");
        platforms != manifest.end() && platforms->is_object()) {
        for (auto &entry : platforms->items()) {
            auto url = entry.value().find("url");
            if (!entry.value().is_object() || url == entry.value().end() || !url->is_string())
                continue;
            const std::string address = url->get<std::string>();
            if (address.find("://") == std::string::npos && !address.empty())
                *url = address.front() == '/' ? baseUrl + address : folderUrl + address;
        }
    }
    response.status = 200;
    response.set_content(manifest.dump(), "application/json");
}

void ReleaseFeed::serveFile(const std::string &path, const httplib::Request &request,
                            httplib::Response &response) const
{
    // A beta package is as private as the beta manifest; to anyone else it does not exist.
    const bool beta = path.starts_with("beta/");
    if (!isPlainRelativePath(path) || (beta && !isBetaTester(request))) {
        sendMessage(response, 404, "Not found");
        return;
    }
    const fs::path file = m_folder / path;
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(file, error)) || !fs::is_regular_file(file, error)) {
        sendMessage(response, 404, "Not found");
        return;
    }
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary | std::ios::ate);
    if (!*in) {
        sendMessage(response, 404, "Not found");
        return;
    }
    const auto total = static_cast<std::size_t>(in->tellg());
    response.status = 200;
    response.set_header("Cache-Control", "no-store");
    if (total == 0) {
        response.set_content(std::string(), "application/octet-stream");
        return;
    }
    response.set_content_provider(
        total, "application/octet-stream",
        [in](std::size_t offset, std::size_t left, httplib::DataSink &sink) {
            char buffer[64 * 1024];
            in->seekg(static_cast<std::streamoff>(offset));
            in->read(buffer, static_cast<std::streamsize>(std::min(left, sizeof buffer)));
            const auto got = in->gcount();
            return got > 0 && sink.write(buffer, static_cast<std::size_t>(got));
        });
}

} // namespace tavro::cloud
