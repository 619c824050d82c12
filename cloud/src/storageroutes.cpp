#include "cloudroutes.h"

#include "byterange.h"
#include "cloudanswers.h"
#include "objectpath.h"
#include "privatefile.h"

#include <algorithm>
#include <fstream>

// The storage area, /storage/v1: the "avatars" bucket, written by its users, read by anyone.
namespace tavro::cloud {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char *kBucket = "avatars";

std::string mimeType(std::string contentType)
{
    const auto semicolon = contentType.find(';');
    if (semicolon != std::string::npos)
        contentType.resize(semicolon);
    while (!contentType.empty() && contentType.back() == ' ')
        contentType.pop_back();
    std::transform(contentType.begin(), contentType.end(), contentType.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return contentType;
}

bool isAcceptedImageType(const std::string &type)
{
    return type == "image/jpeg" || type == "image/png" || type == "image/webp";
}

void uploadObject(CloudParts &parts, const httplib::Request &request, httplib::Response &response,
                  bool put)
{
    const std::string target = request.matches[1];
    const auto slash = target.find('/');
    const std::string bucket = target.substr(0, slash);
    if (bucket != kBucket) {
        throw Refusal{404, "Bucket not found", "Bucket not found"};
    }
    const std::string name = slash == std::string::npos ? std::string() : target.substr(slash + 1);
    if (!isValidObjectName(name)) {
        throw Refusal{400, "InvalidKey", "Invalid key: " + name};
    }
    // The storage area names every failed token check "Unauthorized".
    auto caller = parts.authenticate(request);
    if (const auto *refused = caller.refusal())
        throw Refusal{refused->status, "Unauthorized", refused->message};
    const auto &[user, sessionId] = caller.value();
    // Each user writes only in the folder named after their id, so nobody can replace or
    // squat on another user's avatar.
    if (!name.starts_with(user.id + "/")) {
        throw Refusal{403, "Unauthorized", "new row violates row-level security policy"};
    }

    // By reference: copies of a 5 MiB body, times the uploads running at once, add up.
    const std::string *content = &request.body;
    std::string contentType = request.get_header_value("Content-Type");
    if (request.is_multipart_form_data()) {
        const httplib::MultipartFormData *file = nullptr;
        for (const auto &[field, part] : request.files) {
            if (field != "cacheControl" && (file == nullptr || !part.filename.empty()))
                file = &part;
        }
        if (file == nullptr) {
            throw Refusal{400, "InvalidRequest", "No file in the form"};
        }
        content = &file->content;
        contentType = file->content_type;
    }
    if (content->size() > kMaxObjectBytes) {
        throw Refusal{413, "Payload too large", "The object exceeded the maximum allowed size"};
    }
    const std::string type = mimeType(contentType);
    if (!isAcceptedImageType(type)) {
        throw Refusal{415, "invalid_mime_type",
                      "mime type " + (type.empty() ? std::string("(none)") : type) +
                          " is not supported"};
    }
    const bool upsert = put || request.get_header_value("x-upsert") == "true";
    if (!upsert && parts.store.object(bucket, name)) {
        throw Refusal{409, "Duplicate", "The resource already exists"};
    }

    // The blob goes first and the row second, so that a row never points at nothing; a blob
    // whose row is not committed is removed here, or at the next start after a crash.
    const std::string blobId = crypto::randomUuid();
    writePrivateFile(parts.blobDir / blobId, *content);
    AccountStore::Put stored;
    try {
        stored = parts.store.putObject(
            bucket, name,
            StoredObject{blobId, user.id, type, static_cast<std::int64_t>(content->size())},
            sessionId);
    } catch (...) {
        std::error_code ignored;
        fs::remove(parts.blobDir / blobId, ignored);
        throw;
    }
    std::error_code ignored;
    if (!stored.stored) {
        fs::remove(parts.blobDir / blobId, ignored);
        throw Refusal{403, "Unauthorized", "The session ended during the upload"};
    }
    if (stored.replaced)
        fs::remove(parts.blobDir / *stored.replaced, ignored);
    sendJson(response, 200, {{"Id", blobId}, {"Key", bucket + "/" + name}});
}

} // namespace

void answerPublicObject(CloudParts &parts, const std::string &target, const std::string &range,
                        httplib::Response &response)
{
    const auto slash = target.find('/');
    const std::string bucket = target.substr(0, slash);
    const std::string name = slash == std::string::npos ? std::string() : target.substr(slash + 1);
    if (bucket != kBucket) {
        throw Refusal{404, "Bucket not found", "Bucket not found"};
    }
    if (!isValidObjectName(name)) {
        throw Refusal{400, "InvalidKey", "Invalid key: " + name};
    }
    const auto object = parts.store.object(bucket, name);
    // Streamed from the file rather than read whole: many readers of a large object at once
    // would otherwise each hold a copy. The open file stays readable if the object is replaced
    // meanwhile.
    auto file = object ? std::make_shared<std::ifstream>(parts.blobDir / object->blobId,
                                                         std::ios::binary | std::ios::ate)
                       : nullptr;
    if (!file || !*file) {
        throw Refusal{404, "not_found", "Object not found"};
    }
    const auto total = static_cast<std::uint64_t>(file->tellg());
    response.set_header("Cache-Control", "max-age=3600");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
    response.set_header("Accept-Ranges", "bytes");
    const auto stream = [&](std::uint64_t first, std::uint64_t length) {
        response.set_content_provider(
            length, object->contentType,
            [file, first](std::size_t offset, std::size_t left, httplib::DataSink &sink) {
                char buffer[64 * 1024];
                file->seekg(static_cast<std::streamoff>(first + offset));
                file->read(buffer, static_cast<std::streamsize>(std::min(left, sizeof buffer)));
                const auto got = file->gcount();
                return got > 0 && sink.write(buffer, static_cast<std::size_t>(got));
            });
    };
    const std::string size = std::to_string(total);
    // A span of the whole object is answered as the object itself.
    auto answer = tavro::http::answerByteRange(range, total);
    if (answer.coversAll(total))
        answer.kind = tavro::http::ByteRangeAnswer::Kind::Whole;
    switch (answer.kind) {
    case tavro::http::ByteRangeAnswer::Kind::Whole:
        response.status = 200;
        // httplib takes a provider of no length for one of unknown length.
        if (total == 0)
            response.set_content(std::string(), object->contentType);
        else
            stream(0, total);
        break;
    case tavro::http::ByteRangeAnswer::Kind::Span:
        response.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(answer.first) + "-" +
                                                 std::to_string(answer.last) + "/" + size);
        stream(answer.first, answer.last - answer.first + 1);
        break;
    case tavro::http::ByteRangeAnswer::Kind::Unsatisfiable:
        response.set_header("Content-Range", "bytes */" + size);
        throw Refusal{416, "InvalidRange", "The range is not satisfiable"};
    }
}

void registerStorageRoutes(httplib::Server &server, CloudParts &parts)
{
    using Req = const httplib::Request &;
    using Res = httplib::Response &;
    CloudParts *p = &parts;
    server.Post(R"(/storage/v1/object/public/(.+))", [](Req, Res) {
        throw Refusal{400, "InvalidRequest", "Public objects are read-only"};
    });
    server.Post(R"(/storage/v1/object/(.+))", [p](Req q, Res s) { uploadObject(*p, q, s, false); });
    server.Put(R"(/storage/v1/object/(.+))", [p](Req q, Res s) { uploadObject(*p, q, s, true); });
    server.Get(R"(/storage/v1/object/public/(.+))", [p](Req q, Res s) {
        answerPublicObject(*p, q.matches[1], q.get_header_value("Range"), s);
    });
}

} // namespace tavro::cloud
