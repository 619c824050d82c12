#include "cloudroutes.h"

#include "cloudanswers.h"

// The functions area, /functions/v1: deleting the caller's account with everything it stored.
namespace tavro::cloud {

namespace fs = std::filesystem;

namespace {

void deleteAccount(CloudParts &parts, const httplib::Request &request, httplib::Response &response)
{
    // The function answers every failed token check with 401, as the hosted one does.
    auto caller = parts.authenticate(request);
    if (const auto *refused = caller.refusal())
        throw Refusal{401, {}, refused->message};
    if (parts.config.failDeleteAccount) {
        throw Refusal{
            500, {}, "Account deletion is failing on this service (--fail-delete-account)"};
    }
    const auto blobs = parts.store.deleteAccount(caller.value().user.id);
    for (const auto &blob : blobs) {
        std::error_code ignored;
        fs::remove(parts.blobDir / blob, ignored);
    }
    sendJson(response, 200, {{"success", true}});
}

} // namespace

void registerFunctionRoutes(httplib::Server &server, CloudParts &parts)
{
    CloudParts *p = &parts;
    server.Post("/functions/v1/delete-account",
                [p](const httplib::Request &q, httplib::Response &s) { deleteAccount(*p, q, s); });
}

} // namespace tavro::cloud
