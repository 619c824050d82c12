#include "downloader.h"

#include <httplib.h>

#include <array>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// The two halves httplib needs: the client is built from origin and each request is sent for path.
struct HttpTarget
{
    std::string origin; // scheme://host[:port]
    std::string path;
};

std::optional<HttpTarget> splitHttpUrl(const std::string &url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return std::nullopt;
    const std::string proto = url.substr(0, scheme);
    if (proto != "http" && proto != "https")
        return std::nullopt;
    const auto slash = url.find('/', scheme + 3);
    HttpTarget t;
    t.origin = url.substr(0, slash);
    t.path = slash == std::string::npos ? "/" : url.substr(slash);
    if (t.origin.size() <= scheme + 3)
        return std::nullopt;
    return t;
}

// A source that stops answering holds a download (and the engine's shutdown, which
// waits for it) no longer than the read time-out.
std::unique_ptr<httplib::Client> makeClient(const HttpTarget &t, int readSeconds)
{
    auto cli = std::make_unique<httplib::Client>(t.origin);
    // Five seconds to connect; redirects are followed.
    cli->set_connection_timeout(5, 0);
    cli->set_read_timeout(readSeconds, 0);
    cli->set_follow_location(true);
    return cli;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isConnectError(httplib::Error e)
{
    return e == httplib::Error::Connection || e == httplib::Error::SSLConnection;
}

// Header numbers; 0 (unknown) for anything that is not plain digits.
uint64_t parseCount(const std::string &text)
{
    // At most 19 digits, so std::stoull cannot overflow a 64-bit count; callers treat 0 as an
    // unknown total.
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoull(text);
}

uint64_t fileSize(const fs::path &p)
{
    std::error_code ec;
    const auto s = fs::file_size(p, ec);
    // 0 for a missing file, so a download with no part starts from the beginning.
    return ec ? 0 : uint64_t(s);
}

FetchResult fetchLocal(const fs::path &source, const fs::path &file, const FetchProgress &progress)
{
    FetchResult r;
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        r.unreachable = true;
        r.error = "Model source not found: " + source.string();
        return r;
    }
    const uint64_t total = fileSize(source);
    uint64_t have = fileSize(file);
    // A part longer than the source cannot be a prefix of it, so it is rewritten from the start.
    if (have > total)
        have = 0;
    std::ofstream out(file, std::ios::binary | (have > 0 ? std::ios::app : std::ios::trunc));
    if (!out) {
        r.error = "Cannot write " + file.string();
        return r;
    }
    // Reading resumes at the part's length; the bytes already in the part are not compared with
    // the source.
    in.seekg(std::streamoff(have));
    std::array<char, 256 * 1024> buf{};
    while (have < total) {
        in.read(buf.data(), std::streamsize(buf.size()));
        const auto got = in.gcount();
        // The source held fewer bytes than its size said when the copy began.
        if (got <= 0) {
            r.error = "Model source ended early";
            return r;
        }
        out.write(buf.data(), got);
        have += uint64_t(got);
        // A false from progress stops the copy and leaves the part for a later resume.
        if (progress && !progress(have, total)) {
            r.error = "Download stopped";
            return r;
        }
    }
    // Closing flushes, so the check after it also catches late write errors.
    out.close();
    if (!out) {
        r.error = "Write failed: " + file.string();
        return r;
    }
    r.ok = true;
    return r;
}

} // namespace

std::string sourceUrl(const std::string &source, const std::string &name)
{
    std::string base = source;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + "/" + name;
}

std::optional<fs::path> fileUrlPath(const std::string &url)
{
    constexpr std::string_view prefix = "file://";
    if (url.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    std::string rest = url.substr(prefix.size());
    // file://localhost/path is the long form of file:///path.
    if (rest.compare(0, 9, "localhost") == 0)
        rest = rest.substr(9);
    if (rest.empty() || rest.front() != '/')
        return std::nullopt;
    std::string decoded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // Percent escapes are decoded ("%20" becomes a space); a '%' without two hex digits after
        // it is kept as it stands.
        if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 &&
            hexValue(rest[i + 2]) >= 0) {
            decoded += char(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
            i += 2;
        } else {
            decoded += rest[i];
        }
    }
#ifdef _WIN32
    // file:///C:/x names C:/x
    if (decoded.size() >= 3 && decoded[0] == '/' && decoded[2] == ':')
        decoded.erase(0, 1);
#endif
    return fs::path(decoded);
}

std::optional<std::string> fetchText(const std::string &url, std::string &error,
                                     std::size_t maxBytes)
{
    // A local file is read whole and only then measured against maxBytes.
    if (auto local = fileUrlPath(url)) {
        std::ifstream in(*local, std::ios::binary);
        if (!in) {
            error = "Model source not found: " + local->string();
            return std::nullopt;
        }
        std::string text(std::istreambuf_iterator<char>(in), {});
        if (text.size() > maxBytes) {
            error = "Response too large";
            return std::nullopt;
        }
        return text;
    }
    const auto target = splitHttpUrl(url);
    if (!target) {
        error = "Unsupported model source: " + url;
        return std::nullopt;
    }
    auto cli = makeClient(*target, 5);
    std::string body;
    bool tooLarge = false;
    // Returning false aborts the transfer as soon as the body would pass maxBytes; tooLarge is
    // tested before the result, since the abort also makes the result an error.
    auto res = cli->Get(target->path.c_str(), [&](const char *data, size_t len) {
        if (body.size() + len > maxBytes) {
            tooLarge = true;
            return false;
        }
        body.append(data, len);
        return true;
    });
    if (tooLarge) {
        error = "Response too large";
        return std::nullopt;
    }
    if (!res) {
        error = "Cannot reach the model source: " + httplib::to_string(res.error());
        return std::nullopt;
    }
    if (res->status != 200) {
        error = "Model source answered HTTP " + std::to_string(res->status);
        return std::nullopt;
    }
    return body;
}

FetchResult fetchToFile(const std::string &url, const fs::path &file, const FetchProgress &progress)
{
    if (auto local = fileUrlPath(url))
        return fetchLocal(*local, file, progress);

    FetchResult r;
    const auto target = splitHttpUrl(url);
    if (!target) {
        r.unreachable = true;
        r.error = "Unsupported model source: " + url;
        return r;
    }
    // The size of the existing part decides whether a Range is asked for.
    uint64_t have = fileSize(file);
    httplib::Headers headers;
    if (have > 0)
        headers.emplace("Range", "bytes=" + std::to_string(have) + "-");

    std::ofstream out;
    uint64_t total = 0;
    std::string statusError;
    auto cli = makeClient(*target, 15);
    auto res = cli->Get(
        target->path.c_str(), headers,
        [&](const httplib::Response &response) {
            // Runs once the status and headers arrive, before any body, and opens the file in the
            // mode the answer needs.
            if (response.status == 206 && have > 0) {
                // "bytes <first>-<last>/<total>": resume only where the part ends.
                const std::string range = response.get_header_value("Content-Range");
                const auto space = range.find(' ');
                const auto dash = range.find('-');
                const auto slash = range.find('/');
                // The first byte of the part sent must equal the bytes already held: with 1000
                // held, "bytes 1000-..." is accepted and "bytes 0-..." refused, since appending it
                // would corrupt the file.
                if (space == std::string::npos || dash == std::string::npos ||
                    range.substr(space + 1, dash - space - 1) != std::to_string(have)) {
                    statusError = "Model source answered an unexpected range";
                    return false;
                }
                // A total of "*" or any non-digit text gives 0, an unknown total.
                if (slash != std::string::npos)
                    total = parseCount(range.substr(slash + 1));
                out.open(file, std::ios::binary | std::ios::app);
            } else if (response.status == 200) {
                // A 200 means the source ignored the Range and sends the whole file, so the part
                // is overwritten.
                have = 0;
                total = parseCount(response.get_header_value("Content-Length"));
                out.open(file, std::ios::binary | std::ios::trunc);
            } else if (response.status == 416 && have > 0) {
                // The part already holds everything the source has.
                statusError = "complete";
                return false;
            } else {
                statusError = "Model source answered HTTP " + std::to_string(response.status);
                return false;
            }
            if (!out) {
                statusError = "Cannot write " + file.string();
                return false;
            }
            return true;
        },
        [&](const char *data, size_t len) {
            out.write(data, std::streamsize(len));
            if (!out)
                return false;
            // `have` counts the earlier part too, so progress reports bytes of the whole file
            // against its total.
            have += len;
            return !progress || progress(have, total);
        });
    out.close();
    if (statusError == "complete") {
        r.ok = true;
        return r;
    }
    if (!statusError.empty()) {
        r.error = statusError;
        return r;
    }
    if (!res) {
        // Only connection failures count as unreachable; an error during the body counts as an
        // interruption.
        r.unreachable = isConnectError(res.error());
        r.error = std::string(r.unreachable ? "Cannot reach the model source: "
                                            : "Download interrupted: ") +
                  httplib::to_string(res.error());
        return r;
    }
    // A shortfall can be detected only when the total is known; with a total of 0 any ended
    // transfer counts as complete.
    if (total > 0 && have < total) {
        r.error = "Download interrupted";
        return r;
    }
    r.ok = true;
    return r;
}
