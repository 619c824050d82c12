#pragma once

#include "refusal.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace tavro::cloud {

// The forms the hosted service's areas answer a refusal in, which clients read as they are.
enum class ErrorShape {
    Auth,     // {"code": status, "error_code": code, "msg": message}
    Grant,    // the token endpoint: Auth's members and OAuth's "error" and "error_description"
    Storage,  // {"statusCode": "status", "error": code, "message": message}
    Function, // {"error": message, "message": message}
    ApiKey,   // {"message": message}, before any route is found
    Library,  // {"code": status, "msg": message, "message": message}: what no route answered
};

// A refusal of the token endpoint's grants, answered in the Grant form.
struct GrantRefusal : Refusal
{
};

void sendJson(httplib::Response &response, int status, const nlohmann::json &body);

// The one place a refusal becomes what the service sends.
void sendRefusal(httplib::Response &response, const Refusal &refusal, ErrorShape shape);

// The form a refusal thrown by a route takes: its area's, by the request's path.
ErrorShape shapeFor(const httplib::Request &request);

} // namespace tavro::cloud
