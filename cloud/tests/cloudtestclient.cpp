/*
 * Sends JSON requests to a tavro-cloud service over loopback HTTP and takes apart what comes back.
 * Every typed request goes through headers(), which adds the apikey and, when a bearer is given,
 * an Authorization header. raw() sends exactly the headers it is handed. The free functions read
 * results afterwards: bodyOf parses a body without throwing, and fragmentOf, pathOf and
 * percentDecode split up the redirect targets and mail links the service produces.
 */
#include "cloudtestclient.h"

#include <stdexcept>
#include <utility>

namespace tavro::cloud::testing {

TestClient::TestClient(const CloudProcess &cloud) : TestClient(cloud.port(), cloud.anonKey()) {}

TestClient::TestClient(int port, std::string anonKey)
    : m_anonKey(std::move(anonKey)), m_client("127.0.0.1", port)
{
    // Redirects are not followed, so a test gets the service's redirect itself and can read the
    // tokens from its Location.
    m_client.set_follow_location(false);
    m_client.set_connection_timeout(5);
    m_client.set_read_timeout(30);
}

httplib::Headers TestClient::headers(const std::string &bearer) const
{
    httplib::Headers out{{"apikey", m_anonKey}};
    // An empty bearer means an anonymous request, so only the apikey is sent.
    if (!bearer.empty())
        out.emplace("Authorization", "Bearer " + bearer);
    return out;
}

httplib::Result TestClient::get(const std::string &path, const std::string &bearer)
{
    return m_client.Get(path.c_str(), headers(bearer));
}

httplib::Result TestClient::post(const std::string &path, const nlohmann::json &body,
                                 const std::string &bearer)
{
    return m_client.Post(path.c_str(), headers(bearer), body.dump(), "application/json");
}

httplib::Result TestClient::put(const std::string &path, const nlohmann::json &body,
                                const std::string &bearer)
{
    return m_client.Put(path.c_str(), headers(bearer), body.dump(), "application/json");
}

// extra is sent as given, with no apikey added; callers that need one pass headers(token). Any
// method other than POST, PUT or GET throws std::invalid_argument.
httplib::Result TestClient::raw(const std::string &method, const std::string &path,
                                const std::string &body, const std::string &contentType,
                                httplib::Headers extra)
{
    if (method == "POST")
        return m_client.Post(path.c_str(), extra, body, contentType.c_str());
    if (method == "PUT")
        return m_client.Put(path.c_str(), extra, body, contentType.c_str());
    if (method == "GET")
        return m_client.Get(path.c_str(), extra);
    throw std::invalid_argument("unsupported method " + method);
}

nlohmann::json TestClient::signUp(const std::string &email, const std::string &password,
                                  const nlohmann::json &data)
{
    const auto result =
        post("/auth/v1/signup", {{"email", email}, {"password", password}, {"data", data}});
    // Both a transport failure (no result) and any status other than 200 throw, so callers can use
    // the returned session directly.
    if (!result || result->status != 200)
        throw std::runtime_error("sign-up failed for " + email);
    return bodyOf(result);
}

httplib::Result TestClient::signIn(const std::string &email, const std::string &password)
{
    return post("/auth/v1/token?grant_type=password", {{"email", email}, {"password", password}});
}

nlohmann::json bodyOf(const httplib::Result &result)
{
    if (!result)
        return nullptr;
    // Parsing does not throw: a body that is not JSON gives a discarded value, whose is_object()
    // is false, and a missing result gives null.
    return nlohmann::json::parse(result->body, nullptr, false);
}

std::string percentDecode(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' is decoded only when two characters follow it. For example, "a%2Bb" gives "a+b",
        // while a bare '+' becomes a space.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

std::map<std::string, std::string> fragmentOf(const std::string &url)
{
    std::map<std::string, std::string> out;
    const auto hash = url.find('#');
    if (hash == std::string::npos)
        return out;
    std::size_t start = hash + 1;
    while (start < url.size()) {
        auto end = url.find('&', start);
        if (end == std::string::npos)
            end = url.size();
        const std::string pair = url.substr(start, end - start);
        const auto eq = pair.find('=');
        // A pair without '=' becomes a key with an empty value, and a repeated key keeps its last
        // value. For example, "x#access_token=a%2Bb&type=recovery" gives {access_token: "a+b",
        // type: "recovery"}.
        out[percentDecode(pair.substr(0, eq))] =
            eq == std::string::npos ? std::string() : percentDecode(pair.substr(eq + 1));
        start = end + 1;
    }
    return out;
}

std::string pathOf(const std::string &url)
{
    const auto scheme = url.find("://");
    const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

} // namespace tavro::cloud::testing
