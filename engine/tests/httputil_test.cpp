/*
 * Checks four helpers the servers rely on: safeChildPath, which turns a file name into a path
 * directly inside a folder or refuses it; isLocalRequest, which judges the Host header and whether
 * an Origin was sent; hasUnshowableText, which flags characters that hide what a name holds; and
 * bearerToken, which takes the token out of an Authorization value. Each test is table-driven and
 * streams the input into the assertion message, so a failing case names itself. Only the path test
 * touches the disk, through a TempDir that lives for that one test.
 */
#include "bearertoken.h"
#include "httputil.h"
#include "server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Scratch folder keyed by the process id, so concurrent test processes never share one; anything
// left from an earlier run with the same id is wiped first, and the destructor removes the whole
// tree.
struct TempDir
{
    fs::path path;
    TempDir()
    {
        path = fs::temp_directory_path() / ("tavro-engine-util-" + std::to_string(::getpid()));
        fs::remove_all(path);
        // The tests confine names to the "inside" subfolder, so the parent can hold the targets
        // that outward links point to.
        fs::create_directories(path / "inside");
    }
    ~TempDir() { fs::remove_all(path); }
};

} // namespace

TEST(SafeChildPath, RefusesNamesThatLeaveTheFolder)
{
    TempDir dir;
    const fs::path folder = dir.path / "inside";
    std::ofstream(dir.path / "secret.txt") << "x";
    // Two links with plain names that leave the folder, one to a file in the parent and one to the
    // parent itself; both must be refused even though the names alone look harmless.
    fs::create_symlink(dir.path / "secret.txt", folder / "link-out");
    fs::create_symlink(dir.path, folder / "dir-out");
    std::ofstream(folder / "real.wav") << "x";
    // This link resolves to a file inside the folder, so it is accepted.
    fs::create_symlink(folder / "real.wav", folder / "link-in");

    // Refused by name alone: empty, dot names, either separator, an absolute path and a
    // drive-style prefix.
    const char *refused[] = {"",      ".",   "..",       "../secret.txt", "a/b", "/etc/passwd",
                             "..\\x", "c:x", "link-out", "dir-out"};
    for (const char *name : refused)
        EXPECT_FALSE(safeChildPath(folder, name).has_value()) << name;
    // An embedded NUL byte, which would cut the name short when passed to the OS.
    EXPECT_FALSE(safeChildPath(folder, std::string("a\0b", 3)).has_value());
    // A single name longer than common file systems allow.
    EXPECT_FALSE(safeChildPath(folder, std::string(300, 'a')).has_value());

    // A file need not exist yet, and dots are refused only as whole names, not as part of one.
    const char *accepted[] = {"real.wav", "link-in", "not-yet-there.wav", "..hidden", "a..b"};
    for (const char *name : accepted) {
        auto p = safeChildPath(folder, name);
        ASSERT_TRUE(p.has_value()) << name;
        // The result is the plain join, not a resolved path, so link-in comes back as the link
        // itself.
        EXPECT_EQ(*p, folder / name);
    }
}

// Host may carry a numeric port and matches in any case; any Origin, an IPv6 literal, a lookalike
// suffix, a non-numeric port or a LAN address is refused.
TEST(LocalRequest, OnlyLoopbackHostsWithoutOrigin)
{
    struct Case
    {
        const char *host;
        bool origin;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", false, true},          {"127.0.0.1:8123", false, true},
        {"localhost:1", false, true},        {"LOCALHOST", false, true},
        {"127.0.0.1", true, false},          {"", false, false},
        {"evil.example:8123", false, false}, {"127.0.0.1.evil.example", false, false},
        {"localhost:80x", false, false},     {"[::1]:80", false, false},
        {"192.168.1.2", false, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isLocalRequest(c.host, c.origin), c.allowed) << c.host << " origin=" << c.origin;
}

// Names may not hide what they hold (direction controls, characters that take no room), but
// a joiner between two visible characters is how some names are written.
TEST(ShowableText, JoinersOnlyBetweenVisibleCharacters)
{
    const struct
    {
        const char *label;
        std::string text;
        bool refused;
    } cases[] = {
        {"plain", "Anna", false},
        {"emoji sequence", "Dev \U0001F469\u200d\U0001F4BB", false},
        {"Persian with a non-joiner", "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645", false},
        {"joiner first", "\u200dAnna", true},
        {"joiner last", "Anna\u200d", true},
        {"joiner before a space", "Anna\u200d Bell", true},
        {"joiner after a space", "Anna \u200dBell", true},
        {"two joiners", "An\u200d\u200dna", true},
        {"zero-width space", "An\u200bna", true},
        {"direction override", "\u202egnp.exe", true},
    };
    // The Persian case keeps a non-joiner between letters, so both joiner kinds are covered.
    for (const auto &c : cases)
        EXPECT_EQ(hasUnshowableText(c.text), c.refused) << c.label;
}

// Both servers read callers' tokens through this one reading (they had one each, which
// differed on trailing blanks).
TEST(BearerToken, TheSchemeInAnyCaseAndNothingElse)
{
    // One space after the scheme is dropped and trailing blanks are trimmed, but a second leading
    // space stays part of the token; any other scheme, or a scheme with no space after it, gives
    // an empty string.
    const std::pair<const char *, const char *> cases[] = {
        {"Bearer abc.def", "abc.def"},
        {"bearer abc", "abc"},
        {"BEARER abc \t", "abc"},
        {"Basic abc", ""},
        {"Bearer ", ""},
        {"Bearerabc", ""},
        {"", ""},
        {"Bearer  abc", " abc"},
    };
    for (const auto &[header, token] : cases)
        EXPECT_EQ(tavro::bearerToken(header), token) << '"' << header << '"';
}
