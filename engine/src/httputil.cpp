#include "httputil.h"

#include <cctype>
#include <cstdio>
#include <string_view>

using nlohmann::json;

void sendDetail(httplib::Response &res, int status, const std::string &detail)
{
    res.status = status;
    res.set_content(json{{"detail", detail}}.dump(), "application/json");
}

void sendJson(httplib::Response &res, const json &body, int status)
{
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

std::optional<json> parseJsonBody(const httplib::Request &req, httplib::Response &res)
{
    if (req.body.size() > kMaxJsonBytes) {
        sendDetail(res, 413, "Request body too large");
        return std::nullopt;
    }
    if (req.body.find_first_not_of(" \t\r\n") == std::string::npos)
        return json::object();
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
        sendDetail(res, 400, "Malformed JSON body");
        return std::nullopt;
    }
    if (!body.is_object()) {
        sendDetail(res, 400, "JSON body must be an object");
        return std::nullopt;
    }
    return body;
}

namespace {

template <typename Check, typename Get>
bool readTyped(const json &body, const char *key, httplib::Response &res, const char *what,
               Check check, Get get)
{
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return true;
    if (!check(*it)) {
        sendDetail(res, 400, std::string("'") + key + "' must be " + what);
        return false;
    }
    get(*it);
    return true;
}

} // namespace

bool readMember(const json &body, const char *key, std::string &out, httplib::Response &res)
{
    return readTyped(
        body, key, res, "a string", [](const json &v) { return v.is_string(); },
        [&](const json &v) { out = v.get<std::string>(); });
}

bool readMember(const json &body, const char *key, double &out, httplib::Response &res)
{
    return readTyped(
        body, key, res, "a number", [](const json &v) { return v.is_number(); },
        [&](const json &v) { out = v.get<double>(); });
}

bool readMember(const json &body, const char *key, bool &out, httplib::Response &res)
{
    return readTyped(
        body, key, res, "true or false", [](const json &v) { return v.is_boolean(); },
        [&](const json &v) { out = v.get<bool>(); });
}

bool isInsideFolder(const std::filesystem::path &folder, const std::filesystem::path &path)
{
    std::error_code ec;
    const auto base = std::filesystem::weakly_canonical(folder, ec);
    if (ec)
        return false;
    const auto target = std::filesystem::weakly_canonical(path, ec);
    if (ec)
        return false;
    auto b = base.begin();
    auto t = target.begin();
    for (; b != base.end(); ++b, ++t) {
        if (t == target.end() || *b != *t)
            return false;
    }
    return t != target.end(); // strictly below the folder, not the folder itself
}

std::optional<std::filesystem::path> safeChildPath(const std::filesystem::path &folder,
                                                   const std::string &name)
{
    if (name.empty() || name == "." || name == ".." || name.size() > 255)
        return std::nullopt;
    if (name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos)
        return std::nullopt;
    const std::filesystem::path child = folder / name;
    std::error_code ec;
    if (std::filesystem::symlink_status(child, ec).type() !=
            std::filesystem::file_type::not_found &&
        !ec) {
        if (!isInsideFolder(folder, child))
            return std::nullopt;
    }
    return child;
}

const httplib::MultipartFormData *formFile(const httplib::Request &req, const std::string &name)
{
    auto it = req.files.find(name);
    return it == req.files.end() ? nullptr : &it->second;
}

std::optional<std::string> formField(const httplib::Request &req, const std::string &name)
{
    auto it = req.files.find(name);
    if (it == req.files.end())
        return std::nullopt;
    return it->second.content;
}

std::string bearerToken(const httplib::Request &req)
{
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    if (header.size() <= prefix.size())
        return {};
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(header[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return {};
    }
    std::string token = header.substr(prefix.size());
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.pop_back();
    return token;
}

std::string humanSize(double bytes)
{
    static const char *units[] = {"B", "KB", "MB", "GB", "TB"};
    int u = 0;
    while (bytes >= 1024.0 && u < 4) {
        bytes /= 1024.0;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}
