/*
 * Tests the SHA-256 digest and the tar pack reader against archives built byte by byte. TarBuilder
 * writes ustar headers directly, so tests can make entries that archivers refuse to produce:
 * traversal names, links, devices, broken checksums and missing end blocks. listPack reads an
 * archive's entries, and extractPack unpacks them into a target folder. Each test builds its
 * archive with entry and pax, seals it with finish, writes it into a TempDir and then calls one of
 * the two.
 */
#include "enginetestsupport.h"
#include "models/packarchive.h"
#include "models/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace fs = std::filesystem;
using enginetest::TempDir;

namespace {

// A minimal ustar writer, so tests can craft archives no archiver would make.
struct TarBuilder
{
    // The archive so far; each entry adds a 512-byte header and then its body padded to a multiple
    // of 512.
    std::string data;

    void entry(const std::string &name, const std::string &body, char type = '0',
               const std::string &linkName = {})
    {
        std::string h(512, '\0');
        // Names over 100 bytes are cut here; longer paths go through pax.
        std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
        std::snprintf(h.data() + 100, 8, "%07o", 0644);
        std::snprintf(h.data() + 108, 8, "%07o", 0);
        std::snprintf(h.data() + 116, 8, "%07o", 0);
        // Size as 11 octal digits plus NUL in the 12-byte field; a 1500-byte body, for example, is
        // written 00000002734.
        std::snprintf(h.data() + 124, 12, "%011o", unsigned(body.size()));
        std::snprintf(h.data() + 136, 12, "%011o", 0);
        h[156] = type;
        std::memcpy(h.data() + 157, linkName.data(), std::min<std::size_t>(linkName.size(), 100));
        std::memcpy(h.data() + 257, "ustar", 6);
        h[263] = '0';
        h[264] = '0';
        // The checksum is summed with its own field counted as eight spaces, then written over
        // them as six octal digits and a NUL, leaving the last space in place.
        std::memset(h.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h)
            sum += c;
        std::snprintf(h.data() + 148, 8, "%06o", sum);
        data += h;
        data += body;
        // Pads to the next 512 boundary; a 1500-byte body gets 36 zero bytes to reach 1536, and an
        // exact multiple gets none.
        data.append((512 - body.size() % 512) % 512, '\0');
    }
    // Adds a pax extended header whose path record replaces the name of the entry that follows;
    // the record is "<length> path=<value>\n", where the length counts its own digits.
    void pax(const std::string &path)
    {
        std::string rec = " path=" + path + "\n";
        // The first guess assumes a two-digit length and is redone with the real width if that is
        // wrong: a 160-byte record guesses 162, which has three digits, and 3 + 160 = 163 becomes
        // the length.
        std::string len = std::to_string(rec.size() + 2);
        if (len.size() + rec.size() != std::stoul(len))
            len = std::to_string(rec.size() + len.size());
        entry("PaxHeader", len + rec, 'x');
    }
    // Two zero blocks mark the end; RefusesDamagedArchives removes them to test an archive with no
    // end.
    void finish() { data.append(1024, '\0'); }
    fs::path write(const fs::path &dir, const std::string &name = "a.tar") const
    {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }
};

std::string readAll(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(Sha256, KnownVectors)
{
    EXPECT_EQ(Sha256::hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256::hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256::hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // Fed in uneven pieces across block boundaries, the digest must not change.
    const std::string million(1000000, 'a');
    Sha256 s;
    // Steps run 1, 14, 27, … through step % 97 + 13, so pieces straddle the 64-byte block boundary
    // at shifting offsets; the last piece is clipped to what remains.
    for (std::size_t pos = 0, step = 1; pos < million.size(); pos += step, step = step % 97 + 13)
        s.update(million.data() + pos, std::min(step, million.size() - pos));
    EXPECT_EQ(s.finishHex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(PackArchive, ExtractsFilesFoldersAndLongNames)
{
    TempDir tmp;
    TarBuilder t;
    // A folder entry, a plain file, a long pax path that overrides "ignored-short-name", and a
    // "./"-prefixed name whose 1500-byte body needs padding.
    t.entry("espeak-ng-data/", "", '5');
    t.entry("espeak-ng-data/phontab", "PHON");
    const std::string longName = "espeak-ng-data/voices/" + std::string(120, 'v') + "/Mr serious";
    t.pax(longName);
    t.entry("ignored-short-name", "variant");
    t.entry("./espeak-ng-data/en_dict", std::string(1500, 'x'));
    t.finish();
    const auto archive = t.write(tmp.path());

    const auto listed = listPack(archive);
    ASSERT_TRUE(listed.ok) << listed.error;
    // Four entries: the pax header is not listed itself, and its path shows up on the entry it
    // precedes, at index 2.
    ASSERT_EQ(listed.entries.size(), 4u);
    EXPECT_EQ(listed.entries[2].path, longName);
    // Listing has unpacked nothing.
    EXPECT_FALSE(fs::exists(tmp.path() / "out"));

    const auto r = extractPack(archive, tmp.path() / "out");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(readAll(tmp.path() / "out/espeak-ng-data/phontab"), "PHON");
    // The body is stored under the pax path, not under the short header name.
    EXPECT_EQ(readAll(tmp.path() / "out" / longName), "variant");
    EXPECT_EQ(readAll(tmp.path() / "out/espeak-ng-data/en_dict"), std::string(1500, 'x'));
}

// Each case puts one good file before the bad entry, then expects the whole extraction to fail
// with a message and nothing written outside the target or as a link.
TEST(PackArchive, RefusesEntriesThatEscapeOrAreNotPlainFiles)
{
    struct Case
    {
        const char *what;
        std::string name;
        char type;
        std::string link;
    };
    const std::vector<Case> cases = {
        {"parent traversal", "../escaped", '0', ""},
        {"nested traversal", "espeak-ng-data/../../escaped", '0', ""},
        {"absolute path", "/tmp/escaped", '0', ""},
        {"symbolic link", "espeak-ng-data/link", '2', "/etc"},
        {"hard link", "espeak-ng-data/link", '1', "/etc/passwd"},
        {"device", "espeak-ng-data/dev", '3', ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        TarBuilder t;
        t.entry("espeak-ng-data/phontab", "PHON");
        t.entry(c.name, "bad", c.type, c.link);
        t.finish();
        // The target sits two levels down, so "../escaped" and the nested traversal would both
        // land in tmp/out, where the checks below look.
        const auto r = extractPack(t.write(tmp.path()), tmp.path() / "out" / "deep");
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.error.empty());
        EXPECT_FALSE(fs::exists(tmp.path() / "out" / "escaped"));
        EXPECT_FALSE(fs::exists(tmp.path() / "escaped"));
        EXPECT_FALSE(fs::exists(tmp.path() / "out/deep/espeak-ng-data/link"));
    }
}

TEST(PackArchive, RefusesDamagedArchives)
{
    TempDir tmp;
    TarBuilder t;
    t.entry("espeak-ng-data/phontab", std::string(3000, 'p'));
    t.finish();

    // Cut in the middle of the 3000-byte body: the header plus 1000 body bytes.
    auto truncated = t.data.substr(0, 512 + 1000);
    std::ofstream(tmp.path() / "trunc.tar", std::ios::binary) << truncated;
    EXPECT_FALSE(listPack(tmp.path() / "trunc.tar").ok);

    auto badSum = t.data;
    // Any header byte change breaks the stored checksum.
    badSum[10] ^= 0x55; // name byte changed, checksum no longer matches
    std::ofstream(tmp.path() / "sum.tar", std::ios::binary) << badSum;
    EXPECT_FALSE(listPack(tmp.path() / "sum.tar").ok);

    // Only the two closing zero blocks are removed; the entry itself is intact, and the archive
    // must still be refused.
    auto noEnd = t.data.substr(0, t.data.size() - 1024);
    std::ofstream(tmp.path() / "noend.tar", std::ios::binary) << noEnd;
    EXPECT_FALSE(listPack(tmp.path() / "noend.tar").ok);

    // A path that doesn't exist also fails the listing.
    EXPECT_FALSE(listPack(tmp.path() / "missing.tar").ok);
}
