/*
 * Computes SHA-256 incrementally: update gathers input into 64-byte blocks, block mixes each one
 * into the eight-word state m_h, and finishHex appends the padding and bit length before writing
 * m_h as hex. hex and fileHex run these steps for a string and for a whole file.
 */
#include "sha256.h"

#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

// One constant per round, added at round i of block.
constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Callers pass n between 2 and 25, so neither shift reaches 32.
constexpr uint32_t rotr(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

} // namespace

Sha256::Sha256()
    : m_h{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19}
{}

void Sha256::block(const uint8_t *p)
{
    // The first 16 words are the block read big-endian; the other 48 are derived from earlier
    // words.
    std::array<uint32_t, 64> w{};
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 |
               uint32_t(p[4 * i + 2]) << 8 | uint32_t(p[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = m_h[0], b = m_h[1], c = m_h[2], d = m_h[3];
    uint32_t e = m_h[4], f = m_h[5], g = m_h[6], h = m_h[7];
    // The rounds work on copies of the state, and their results are added back into m_h, so the
    // state carries on into the next block.
    for (int i = 0; i < 64; ++i) {
        const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const uint32_t ch = (e & f) ^ (~e & g);
        const uint32_t t1 = h + s1 + ch + kRound[i] + w[i];
        const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = s0 + maj;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    m_h[0] += a;
    m_h[1] += b;
    m_h[2] += c;
    m_h[3] += d;
    m_h[4] += e;
    m_h[5] += f;
    m_h[6] += g;
    m_h[7] += h;
}

void Sha256::update(const void *data, std::size_t size)
{
    const auto *p = static_cast<const uint8_t *>(data);
    m_totalLen += size;
    // Bytes buffered by an earlier call are topped up to a whole block first; if the input cannot
    // fill it, they stay buffered. After that, whole blocks are hashed straight from the input and
    // only the tail is copied.
    if (m_bufLen > 0) {
        const std::size_t take = std::min(size, m_buf.size() - m_bufLen);
        std::memcpy(m_buf.data() + m_bufLen, p, take);
        m_bufLen += take;
        p += take;
        size -= take;
        if (m_bufLen < m_buf.size())
            return;
        block(m_buf.data());
        m_bufLen = 0;
    }
    while (size >= 64) {
        block(p);
        p += 64;
        size -= 64;
    }
    if (size > 0) {
        std::memcpy(m_buf.data(), p, size);
        m_bufLen = size;
    }
}

std::string Sha256::finishHex()
{
    // The length is taken before padding, because the padding goes through update and adds to
    // m_totalLen.
    const uint64_t bits = m_totalLen * 8;
    const uint8_t pad = 0x80;
    update(&pad, 1);
    const uint8_t zero = 0;
    // Zeros are added until 56 bytes are buffered, so the 8 length bytes complete a block. After a
    // 3-byte message that is 52 zeros; after a 60-byte message the zeros first finish that block
    // and then 56 more follow.
    while (m_bufLen != 56)
        update(&zero, 1);
    std::array<uint8_t, 8> len{};
    for (int i = 0; i < 8; ++i)
        len[i] = uint8_t(bits >> (56 - 8 * i));
    update(len.data(), len.size());

    std::string out;
    out.reserve(64);
    char piece[9];
    for (uint32_t v : m_h) {
        std::snprintf(piece, sizeof piece, "%08x", v);
        out += piece;
    }
    return out;
}

std::string Sha256::hex(std::string_view data)
{
    Sha256 s;
    s.update(data);
    return s.finishHex();
}

std::optional<std::string> Sha256::fileHex(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    Sha256 s;
    std::array<char, 64 * 1024> buf{};
    // The last short read sets failbit and ends the loop, but its bytes still count through
    // gcount; only bad() marks a real read error.
    while (in) {
        in.read(buf.data(), buf.size());
        if (in.gcount() > 0)
            s.update(buf.data(), std::size_t(in.gcount()));
    }
    if (in.bad())
        return std::nullopt;
    return s.finishHex();
}
