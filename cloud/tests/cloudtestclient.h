#pragma once

#include "cloudprocess.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace tavro::cloud::testing {

// Requests against one CloudProcess with its public key; never follows redirects.
class TestClient
{
public:
    explicit TestClient(const CloudProcess &cloud);
    // A service on 127.0.0.1:`port` that takes `anonKey`, e.g. one running in the test itself.
    TestClient(int port, std::string anonKey);

    httplib::Result get(const std::string &path, const std::string &bearer = {});
    httplib::Result post(const std::string &path, const nlohmann::json &body,
                         const std::string &bearer = {});
    httplib::Result put(const std::string &path, const nlohmann::json &body,
                        const std::string &bearer = {});
    httplib::Result raw(const std::string &method, const std::string &path, const std::string &body,
                        const std::string &contentType, httplib::Headers headers);

    // A confirmed account's session (the service runs with --autoconfirm).
    nlohmann::json signUp(const std::string &email, const std::string &password,
                          const nlohmann::json &data = nlohmann::json::object());
    httplib::Result signIn(const std::string &email, const std::string &password);

    httplib::Headers headers(const std::string &bearer) const;

private:
    std::string m_anonKey;
    httplib::Client m_client;
};

nlohmann::json bodyOf(const httplib::Result &result);
// The parameters after "#" in a redirect target, percent-decoded.
std::map<std::string, std::string> fragmentOf(const std::string &url);
std::string percentDecode(const std::string &text);
// The path and query of an absolute http URL.
std::string pathOf(const std::string &url);

} // namespace tavro::cloud::testing
