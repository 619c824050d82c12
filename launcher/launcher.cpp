/*
 * Support for the launcher that starts the engine: UTF-8 path conversion, the places to look for
 * the engine library and the environment files, text for argument lists and exit codes, a
 * KEY=value file reader, and a relay of a child's output. readEnvAssignments checks each line with
 * isValidUtf8 before parseEnvLine trims it, because decodeAt trusts its input to be valid UTF-8.
 * relayStream pulls from the given read function until end or error, passing complete lines both
 * to a standard stream and to WrapperLog::append, which serialises appends across threads.
 */
#include "launcher.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace lumen {

Path pathFromUtf8(std::string_view text)
{
    // The bytes go into the path unchanged; nothing here checks that they are UTF-8.
    return Path(std::u8string(text.begin(), text.end()));
}

std::string utf8(const Path &path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::vector<Path> engineCandidates(const Path &wrapperDir)
{
    const Path lib = Path("lumen-core-lib") / pathFromUtf8(kEngineFileName);
    return {
        wrapperDir / "resources" / lib,
        wrapperDir / "resources" / "resources" / lib,
        wrapperDir / lib,
        wrapperDir / ".." / "resources" / lib,
        wrapperDir / ".." / "resources" / "resources" / lib,
    };
}

std::vector<Path> envFileCandidates(const Path &wrapperDir)
{
    return {
        wrapperDir / "resources" / ".env.production",
        wrapperDir / "resources" / "resources" / ".env.production",
        wrapperDir / ".env.production",
        wrapperDir / ".." / "resources" / ".env.production",
        wrapperDir / ".." / "resources" / "resources" / ".env.production",
        wrapperDir / ".." / ".." / ".env.local",
        wrapperDir / ".." / ".." / ".." / ".env.local",
    };
}

// Backslashes and double quotes are escaped inside each quoted item. For example {a"b, c\d} gives
// ["a\"b", "c\\d"]; no arguments gives [].
std::string formatArgList(const std::vector<std::string> &args)
{
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += '"';
        for (char c : args[i]) {
            if (c == '\\' || c == '"')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    out += ']';
    return out;
}

// For example, 3 gives "exit code: 3" and 0x80000003 gives "exit code: 0x80000003".
std::string exitCodeText(std::uint32_t code)
{
    // Codes with the high bit set are NTSTATUS values (0xc0000005), unreadable in decimal.
    if (code & 0x80000000u) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code));
        return std::string("exit code: ") + hex;
    }
    return "exit code: " + std::to_string(code);
}

namespace {

// Decodes the code point starting at `i` of valid UTF-8 and returns its length.
std::size_t decodeAt(std::string_view s, std::size_t i, char32_t &cp)
{
    // No bounds or continuation-byte checks: callers must pass valid UTF-8 with i at a lead byte.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    const std::size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
    // The mask keeps the lead byte's payload bits: 0x1f, 0x0f or 0x07 for 2, 3 or 4 bytes. For
    // example C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = b & (0x3f >> (len - 1));
    for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    return len;
}

bool isWhiteSpace(char32_t c)
{
    // These are the code points Unicode marks White_Space. Because 0x0d is among them, the CR left
    // by a CRLF line ending is trimmed.
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// Every copy at each end is removed, not one matched pair: ""x" gives x and "a"b"" gives a"b.
std::string_view stripAll(std::string_view s, char quote)
{
    while (!s.empty() && s.front() == quote)
        s.remove_prefix(1);
    while (!s.empty() && s.back() == quote)
        s.remove_suffix(1);
    return s;
}

} // namespace

bool isValidUtf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len;
        char32_t min;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xc2 && b <= 0xdf) {
            len = 2, min = 0x80;
        } else if (b >= 0xe0 && b <= 0xef) {
            len = 3, min = 0x800;
        } else if (b >= 0xf0 && b <= 0xf4) {
            len = 4, min = 0x10000;
        } else {
            return false;
        }
        if (i + len > s.size())
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80)
                return false;
        }
        char32_t cp;
        decodeAt(s, i, cp);
        // min rejects overlong forms, such as E0 80 80 for U+0000. Surrogates and values past
        // U+10FFFF are rejected too.
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

std::string_view trimWhiteSpace(std::string_view s)
{
    char32_t cp;
    while (!s.empty()) {
        const std::size_t len = decodeAt(s, 0, cp);
        if (!isWhiteSpace(cp))
            break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        // Steps back over continuation bytes to the lead byte of the last code point. For example,
        // a trailing U+3000 (three bytes) is removed whole.
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80)
            --start;
        decodeAt(s, start, cp);
        if (!isWhiteSpace(cp))
            break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::optional<std::pair<std::string, std::string>> parseEnvLine(std::string_view line)
{
    const std::string_view text = trimWhiteSpace(line);
    if (text.empty() || text.front() == '#')
        return std::nullopt;
    // The split is at the first '=', so A=b=c gives key A and value b=c.
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    const std::string_view key = trimWhiteSpace(text.substr(0, eq));
    if (key.empty())
        return std::nullopt;
    // Double quotes are stripped before single quotes: "'x'" gives x, but '"x"' gives "x".
    const std::string_view value =
        stripAll(stripAll(trimWhiteSpace(text.substr(eq + 1)), '"'), '\'');
    // The environment cannot hold a NUL; such a line is as malformed as one without "=".
    if (key.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos)
        return std::nullopt;
    return std::pair{std::string(key), std::string(value)};
}

std::vector<std::pair<std::string, std::string>> readEnvAssignments(std::istream &in)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::string line;
    while (std::getline(in, line, '\n')) {
        // break rather than continue: every line after the first invalid one is ignored.
        if (!isValidUtf8(line))
            break;
        if (auto kv = parseEnvLine(line))
            out.push_back(std::move(*kv));
    }
    return out;
}

void WrapperLog::append(std::string_view bytes) const
{
    // An empty path turns logging off.
    if (m_file.empty())
        return;
    // The two relays append at the same time. An append-only handle puts each write at the
    // end atomically on Windows and POSIX, but Wine finds the end and then writes, so two
    // writes can land at the same offset and one line is lost: appends of this process go
    // one at a time.
    static std::mutex appending;
    const std::lock_guard lock(appending);
    appendToFile(m_file, bytes);
}

void relayStream(const ReadFn &read, StdStream target, const WrapperLog &log)
{
    const auto emit = [&](std::string_view lines) {
        writeStd(target, lines);
        log.append(lines);
    };
    // The unfinished line stays at the front of the buffer, so all complete lines of a read go
    // on together as one piece: the same bytes as line by line, with far fewer system calls.
    std::vector<char> buffer(kRelayBufferSize);
    std::size_t used = 0;
    std::string error;
    for (;;) {
        if (used == buffer.size())
            buffer.resize(buffer.size() * 2); // lines of any length stay whole
        // read returns the byte count, 0 at the end, or a negative value with the reason in error.
        const std::ptrdiff_t n = read(buffer.data() + used, buffer.size() - used, error);
        if (n == 0)
            break;
        if (n < 0) {
            if (used > 0)
                emit(std::string_view(buffer.data(), used));
            log.append("[Wrapper] Failed to read child pipe: " + error + "\n");
            return;
        }
        const std::string_view fresh(buffer.data() + used, static_cast<std::size_t>(n));
        used += static_cast<std::size_t>(n);
        const std::size_t lastLf = fresh.rfind('\n');
        if (lastLf == std::string_view::npos)
            continue;
        // Offset just past the last newline in the whole buffer. For example, with "abcd" held and
        // a read of "e\nfg\nh" (used 10, lastLf 4), complete = 10 - 6 + 4 + 1 = 9, so
        // "abcde\nfg\n" goes out and "h" stays.
        const std::size_t complete = used - fresh.size() + lastLf + 1;
        emit(std::string_view(buffer.data(), complete));
        std::memmove(buffer.data(), buffer.data() + complete, used - complete);
        used -= complete;
        // Once the leftover fits again, the buffer grown for a long line drops back to its usual
        // size.
        if (buffer.size() > kRelayBufferSize && used < kRelayBufferSize) {
            buffer.resize(kRelayBufferSize);
            buffer.shrink_to_fit();
        }
    }
    // An unfinished last line is still passed on, without a newline added.
    if (used > 0)
        emit(std::string_view(buffer.data(), used));
}

} // namespace lumen
