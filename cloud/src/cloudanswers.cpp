/*
 * Turns a Refusal into the JSON body and status of one of six error forms. The form is chosen by
 * the caller. shapeFor picks among only Storage, Function and Auth by path prefix, so Grant,
 * ApiKey and Library are used only where a caller names them.
 */
#include "cloudanswers.h"

#include <string>

namespace tavro::cloud {

using nlohmann::json;

void sendJson(httplib::Response &response, int status, const json &body)
{
    response.status = status;
    // Serialises the body compactly and labels it as JSON.
    response.set_content(body.dump(), "application/json");
}

void sendRefusal(httplib::Response &response, const Refusal &refusal, ErrorShape shape)
{
    const int status = refusal.status;
    const std::string &message = refusal.message;
    switch (shape) {
    case ErrorShape::Auth:
        // Each case returns, so exactly one body is sent per call.
        return sendJson(response, status,
                        {{"code", status}, {"error_code", refusal.code}, {"msg", message}});
    case ErrorShape::Grant:
        return sendJson(response, status,
                        {{"code", status},
                         {"error_code", refusal.code},
                         {"msg", message},
                         {"error", status == 400 ? "invalid_grant" : refusal.code},
                         {"error_description", message}});
    case ErrorShape::Storage:
        return sendJson(response, status,
                        {{"statusCode", std::to_string(status)},
                         {"error", refusal.code},
                         {"message", message}});
    case ErrorShape::Function:
        return sendJson(response, status, {{"error", message}, {"message", message}});
    case ErrorShape::ApiKey:
        return sendJson(response, status, {{"message", message}});
    case ErrorShape::Library:
        return sendJson(response, status,
                        {{"code", status}, {"msg", message}, {"message", message}});
    }
}

ErrorShape shapeFor(const httplib::Request &request)
{
    if (request.path.starts_with("/storage/v1/"))
        return ErrorShape::Storage;
    if (request.path.starts_with("/functions/v1/"))
        return ErrorShape::Function;
    // Any path outside the two prefixes, token routes included, gets the Auth form unless the
    // caller passes another.
    return ErrorShape::Auth;
}

} // namespace tavro::cloud
