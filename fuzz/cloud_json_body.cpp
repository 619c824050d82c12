// The JSON bodies of the cloud service's auth and function routes: the object under the
// nesting and size limits, then the members the routes read (address, password, metadata,
// tokens, redirect).
#include "fuzzsupport.h"
#include "redirects.h"
#include "requestbody.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace tavro::cloud;
    const auto read = readJsonObject(fuzz::text(data, size));
    if (const auto *refused = read.refusal()) {
        FUZZ_CHECK((refused->status == 400 || refused->status == 413) && !refused->code.empty());
        return 0;
    }
    const auto *body = &read.value();
    FUZZ_CHECK(body->is_object());
    if (const auto email = normaliseEmail(stringField(*body, "email"))) {
        FUZZ_CHECK(!email->empty() && email->size() <= 255);
        FUZZ_CHECK(email->find('@') != std::string::npos);
        // A normalised address is its own normal form: one account per address.
        FUZZ_CHECK(normaliseEmail(*email) == email);
    }
    (void)passwordProblem(stringField(*body, "password"));
    for (const char *name : {"data", "user_metadata"}) {
        if (const auto metadata = metadataField(*body, name))
            FUZZ_CHECK(metadata->is_object());
    }
    (void)isAllowedRedirect(stringField(*body, "redirect_to"), {"http://127.0.0.1:3000/"});
    (void)stringField(*body, "refresh_token");
    (void)body->dump();
    return 0;
}
