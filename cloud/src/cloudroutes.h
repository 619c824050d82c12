#pragma once

#include "cloudparts.h"

#include <httplib.h>

#include <cstddef>
#include <string>

// The service's routes, one module per area. Each takes the parts it works with from
// CloudParts, composed before any of them is registered; a route refuses a request by throwing
// a tavro::Refusal, which the server answers in its area's shape.
namespace tavro::cloud {

// The largest object the storage area keeps.
constexpr std::size_t kMaxObjectBytes = 5 * 1024 * 1024;

void registerAuthRoutes(httplib::Server &server, CloudParts &parts);
void registerStorageRoutes(httplib::Server &server, CloudParts &parts);
void registerFunctionRoutes(httplib::Server &server, CloudParts &parts);
void registerReleaseRoutes(httplib::Server &server, CloudParts &parts);

// Answers a public object, "<bucket>/<name>" in `target`, whole or the span `range` names
// (empty: whole); refuses an unknown bucket, key or object, and a span past its end.
void answerPublicObject(CloudParts &parts, const std::string &target, const std::string &range,
                        httplib::Response &response);

} // namespace tavro::cloud
