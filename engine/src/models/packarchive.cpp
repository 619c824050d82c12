/*
 * Walks a tar archive one 512-byte header at a time, either only listing its entries or also
 * writing them under a target folder; listPack and extractPack run the same walk and differ only
 * in whether a target is passed. Each header is checked by its checksum, pax 'x' and GNU 'L'
 * records supply the name of the entry after them, and each file's content is hashed with Sha256
 * as it is read. Names are split by components and resolved by guardedPath one folder at a time
 * before anything is written. The walk stops with an error at the first problem, or with ok set at
 * an all-zero header.
 */
#include "packarchive.h"

#include "httputil.h"
#include "models/sha256.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace {

// Headers and data come in 512-byte blocks, and each entry's data is padded up to the next
// multiple.
constexpr std::size_t kBlock = 512;
// Metadata records (pax headers, long names) are small; a huge one means a broken file.
constexpr uint64_t kMaxMetaSize = 1024 * 1024;

// Reads a numeric header field: leading spaces and NULs are skipped, then octal digits are read,
// and after them only spaces or NULs may follow, else nullopt. For example "0000644" followed by a
// NUL gives 6*64 + 4*8 + 4 = 420, and a field of only padding gives 0.
std::optional<uint64_t> parseOctal(const char *p, std::size_t n)
{
    // Binary (base-256) sizes only appear beyond 8 GiB, far more than any pack.
    if (n > 0 && (static_cast<unsigned char>(p[0]) & 0x80))
        return std::nullopt;
    uint64_t v = 0;
    std::size_t i = 0;
    while (i < n && (p[i] == ' ' || p[i] == '\0'))
        ++i;
    bool any = false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        v = v * 8 + uint64_t(p[i] - '0');
        any = true;
    }
    for (; i < n; ++i) {
        if (p[i] != ' ' && p[i] != '\0')
            return std::nullopt;
    }
    return any ? std::optional<uint64_t>(v) : std::optional<uint64_t>(0);
}

// A header string ends at its first NUL, or fills its whole field with none, so the copy stops at
// whichever comes first.
std::string field(const char *p, std::size_t n)
{
    return std::string(p, strnlen(p, n));
}

// Sums all 512 header bytes as unsigned values, counting the checksum's own bytes 148 to 155 as
// spaces, and compares the total with the octal number stored there.
bool checksumOk(const std::array<char, kBlock> &h)
{
    const auto stored = parseOctal(h.data() + 148, 8);
    if (!stored)
        return false;
    uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i)
        sum += (i >= 148 && i < 156) ? uint64_t(' ') : uint64_t(static_cast<unsigned char>(h[i]));
    return sum == *stored;
}

// "path" from a pax extended header: records of the form "<len> key=value\n".
std::optional<std::string> paxPath(const std::string &data)
{
    std::optional<std::string> path;
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::size_t space = data.find(' ', pos);
        if (space == std::string::npos)
            break;
        std::size_t len = 0;
        try {
            len = std::stoul(data.substr(pos, space - pos));
        } catch (...) {
            break;
        }
        // A zero length would never move pos, and one past the end would reach outside the data;
        // both end the scan with what was found so far.
        if (len == 0 || pos + len > data.size())
            break;
        // The length counts the whole record, with its digits, space and newline, so the text ends
        // two bytes before pos + len. For "16 path=a/b/c/d\n" at pos 0 the space is at 2 and the
        // record is 12 bytes, "path=a/b/c/d". A later path record replaces an earlier one.
        const std::string record = data.substr(space + 1, pos + len - space - 2);
        if (record.rfind("path=", 0) == 0)
            path = record.substr(5);
        pos += len;
    }
    return path;
}

// Splits an entry name into plain components; refuses absolute names and "..".
std::optional<std::vector<std::string>> components(const std::string &name)
{
    std::vector<std::string> parts;
    if (name.empty() || name.front() == '/')
        return std::nullopt;
    std::size_t pos = 0;
    // The loop runs until pos passes the end, so the last part is taken too. Empty parts from
    // doubled or trailing slashes are dropped, and so is ".", so "./a//b/" gives [a, b].
    while (pos <= name.size()) {
        std::size_t slash = name.find('/', pos);
        if (slash == std::string::npos)
            slash = name.size();
        std::string part = name.substr(pos, slash - pos);
        if (part == "..")
            return std::nullopt;
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        pos = slash + 1;
    }
    // A name of only "." and slashes names nothing; walk lets that through only as the archive's
    // root folder.
    if (parts.empty())
        return std::nullopt;
    return parts;
}

// Resolves the components below `target`, creating the folders on the way.
std::optional<fs::path> guardedPath(const fs::path &target, const std::vector<std::string> &parts,
                                    bool lastIsDirectory)
{
    fs::path at = target;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // safeChildPath answers nullopt for a component it refuses, which refuses the whole entry.
        auto next = safeChildPath(at, parts[i]);
        if (!next)
            return std::nullopt;
        at = *next;
        // Every component but the last is a folder; the last one is a folder only for a directory
        // entry.
        const bool isDir = i + 1 < parts.size() || lastIsDirectory;
        std::error_code ec;
        if (isDir) {
            fs::create_directory(at, ec);
            // symlink_status does not follow links, so a symlink or a file already standing where
            // a folder is needed stops the entry instead of being written through.
            if (!fs::is_directory(fs::symlink_status(at, ec)))
                return std::nullopt;
        }
    }
    return at;
}

// A null target means listing only: no folder is created and no file is opened, but contents are
// still read and hashed.
PackExtractResult walk(const fs::path &archive, const fs::path *target)
{
    PackExtractResult result;
    std::ifstream in(archive, std::ios::binary);
    if (!in) {
        result.error = "cannot open archive";
        return result;
    }
    if (target) {
        std::error_code ec;
        fs::create_directories(*target, ec);
        if (ec) {
            result.error = "cannot create " + target->string();
            return result;
        }
    }
    std::optional<std::string> longName;
    std::array<char, kBlock> h{};
    std::array<char, 64 * 1024> buf{};
    while (true) {
        in.read(h.data(), kBlock);
        if (in.gcount() != std::streamsize(kBlock)) {
            result.error = "archive ends without its end marker";
            return result;
        }
        // The first all-zero header is taken as the end, and nothing after it is read.
        if (std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; })) {
            result.ok = true;
            return result;
        }
        if (!checksumOk(h)) {
            result.error = "damaged archive header";
            return result;
        }
        const auto size = parseOctal(h.data() + 124, 12);
        if (!size) {
            result.error = "bad entry size";
            return result;
        }
        const char type = h[156];
        // A size of 1000 gives padded = (1000 + 511) / 512 * 512 = 1024.
        const uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;

        // These records hold the next entry's name in their data. It waits in longName while the
        // loop goes on to that entry's own header.
        if (type == 'x' || type == 'L') {
            if (*size > kMaxMetaSize) {
                result.error = "oversized archive metadata";
                return result;
            }
            std::string data(std::size_t(padded), '\0');
            in.read(data.data(), std::streamsize(padded));
            if (in.gcount() != std::streamsize(padded)) {
                result.error = "truncated archive";
                return result;
            }
            data.resize(std::size_t(*size));
            if (type == 'x') {
                if (auto p = paxPath(data))
                    longName = *p;
            } else {
                longName = field(data.data(), data.size());
            }
            continue;
        }
        if (type == 'g') { // global pax header: nothing in it matters here
            in.seekg(std::streamoff(padded), std::ios::cur);
            continue;
        }

        // A waiting long name wins over the header's 100-byte name and is used for one entry only.
        // Without one, a ustar header may carry the front of a long name as a prefix at offset
        // 345.
        std::string name;
        if (longName) {
            name = *longName;
            longName.reset();
        } else {
            name = field(h.data(), 100);
            if (std::memcmp(h.data() + 257, "ustar", 5) == 0) {
                const std::string prefix = field(h.data() + 345, 155);
                if (!prefix.empty())
                    name = prefix + "/" + name;
            }
        }
        const bool isDir = type == '5';
        const bool isFile = type == '0' || type == '\0' || type == '7';
        if (!isDir && !isFile) {
            result.error = "unsupported entry type in archive: " + name;
            return result;
        }
        const auto parts = components(name);
        if (!parts) {
            if (isDir && (name == "./" || name == ".")) // the archive's own root
                continue;
            result.error = "unsafe entry name in archive: " + name;
            return result;
        }
        std::string clean;
        for (const auto &p : *parts)
            clean += (clean.empty() ? "" : "/") + p;
        // The name is rebuilt from the cleaned components, so "./a//b" is listed as "a/b". A
        // folder is listed with size 0.
        result.entries.push_back({clean, isDir ? 0 : *size, isDir, {}});

        std::ofstream out;
        if (target) {
            const auto dest = guardedPath(*target, *parts, isDir);
            if (!dest) {
                result.error = "unsafe entry name in archive: " + name;
                return result;
            }
            if (isFile) {
                out.open(*dest, std::ios::binary | std::ios::trunc);
                if (!out) {
                    result.error = "cannot write " + dest->string();
                    return result;
                }
            }
        }
        if (isDir)
            continue;
        Sha256 digest;
        uint64_t left = *size;
        // Content is read in chunks of at most 64 KiB. Each chunk is hashed and, when a file is
        // open, also written, so listing and extracting give the same digests.
        while (left > 0) {
            const std::size_t chunk = std::size_t(std::min<uint64_t>(left, buf.size()));
            in.read(buf.data(), std::streamsize(chunk));
            if (in.gcount() != std::streamsize(chunk)) {
                result.error = "truncated archive";
                return result;
            }
            if (out.is_open())
                out.write(buf.data(), std::streamsize(chunk));
            digest.update(buf.data(), chunk);
            left -= chunk;
        }
        result.entries.back().sha256 = digest.finishHex();
        // Write errors are checked once, after the last chunk, because a failed ofstream stays
        // failed.
        if (out.is_open() && !out) {
            result.error = "write failed while unpacking";
            return result;
        }
        // Skips the padding so the next read starts on a header.
        in.seekg(std::streamoff(padded - *size), std::ios::cur);
    }
}

} // namespace

PackExtractResult listPack(const fs::path &archive)
{
    return walk(archive, nullptr);
}

PackExtractResult extractPack(const fs::path &archive, const fs::path &target)
{
    return walk(archive, &target);
}
