/*
 * Wraps OpenSSL for random bytes, tokens and UUIDs, unpadded base64url in both directions, HMAC
 * and SHA-256 digests, a length-checked constant-time comparison and PBKDF2 password hashes.
 * Encoding and decoding share one alphabet, with alphabetIndex as the inverse of kAlphabet. The
 * token and hash helpers are built on that encoding: randomToken and hashWithSalt encode raw
 * bytes, and PasswordHasher::verify decodes the stored salt and hash before it recomputes. A
 * stored hash carries its own iteration count, and verify derives again with that count rather
 * than the hasher's current one.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <stdexcept>
#include <vector>

namespace tavro::cloud::crypto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// Inverse of kAlphabet: the 6-bit value of a base64url character, or -1 for anything else,
// including '=', '+' and '/', so padded or standard base64 is refused.
int alphabetIndex(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

// Derives 32 bytes; any OpenSSL failure throws rather than returning an unfilled buffer.
std::string pbkdf2(std::string_view password, std::string_view salt, int iterations)
{
    std::string out(kHashBytes, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char *>(salt.data()),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(out.size()),
                          reinterpret_cast<unsigned char *>(out.data())) != 1) {
        throw std::runtime_error("password hashing failed");
    }
    return out;
}

std::string hashWithSalt(std::string_view password, std::string_view salt, int iterations)
{
    // With 16 salt bytes and a 32-byte hash, the salt encodes to 22 characters (five groups of 4,
    // plus 2 for the last byte) and the hash to 43 (ten groups of 4, plus 3 for the last two
    // bytes).
    return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + base64UrlEncode(salt) + "$" +
           base64UrlEncode(pbkdf2(password, salt, iterations));
}

} // namespace

std::string randomBytes(std::size_t count)
{
    std::string out(count, '\0');
    // A zero count returns an empty string without calling the generator.
    if (count > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("random number generator failed");
    }
    return out;
}

std::string randomToken(std::size_t byteCount)
{
    return base64UrlEncode(randomBytes(byteCount));
}

std::string randomUuid()
{
    std::string bytes = randomBytes(16);
    // Sets the version nibble to 4 and the top two variant bits to 10, which leaves 122 random
    // bits.
    bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, giving hex groups of 8-4-4-4-12, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += kHex[b >> 4];
        out += kHex[b & 0x0f];
    }
    return out;
}

std::string base64UrlEncode(std::string_view data)
{
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                           (static_cast<unsigned char>(data[i + 1]) << 8) |
                           static_cast<unsigned char>(data[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // A tail of 1 byte yields 2 characters and a tail of 2 bytes yields 3, with no padding: 5
    // input bytes give 4 + 3 = 7 characters.
    const std::size_t rest = data.size() - i;
    if (rest == 1) {
        const unsigned v = static_cast<unsigned char>(data[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                           (static_cast<unsigned char>(data[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text)
{
    // The encoder never produces a length of 4n+1: a lone trailing character holds only 6 bits,
    // too few for a byte.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int v = alphabetIndex(c);
        if (v < 0)
            return std::nullopt;
        // Bits build up six at a time and a byte is emitted whenever eight are ready; high bits of
        // buffer may shift out, but only its lowest bits are ever read.
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    // Leftover bits must be zero, so every token has exactly one accepted spelling.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

std::string hmacSha256(std::string_view key, std::string_view data)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char *>(data.data()), data.size(), mac.data(),
             &length) == nullptr) {
        throw std::runtime_error("HMAC failed");
    }
    // Returns the raw MAC, 32 bytes for SHA-256, not text.
    return std::string(reinterpret_cast<const char *>(mac.data()), length);
}

std::string sha256Hex(std::string_view data)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest.data());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0f];
    }
    return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b)
{
    // Different lengths answer at once, so only the content comparison takes constant time; two
    // empty views are equal without calling CRYPTO_memcmp.
    if (a.size() != b.size())
        return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

PasswordHasher::PasswordHasher(int iterations) : m_iterations(iterations)
{
    // Refused here so that no hash is written with a count that verify would later reject.
    if (iterations < kMinimumIterations)
        throw std::invalid_argument("password hash iterations below the minimum");
}

std::string PasswordHasher::hash(std::string_view password) const
{
    // Each call draws a fresh 16-byte salt, so hashing one password twice gives different strings.
    return hashWithSalt(password, randomBytes(kSaltBytes), m_iterations);
}

bool PasswordHasher::verify(std::string_view password, std::string_view stored) const
{
    // pbkdf2-sha256$<iterations>$<salt>$<hash>
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = stored.find('$', start);
        // Splitting keeps empty fields, so text with extra or missing '$' separators fails the
        // check for exactly four parts.
        parts.push_back(stored.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (parts.size() != 4 || parts[0] != "pbkdf2-sha256")
        return false;
    int iterations = 0;
    // The count must fill the whole field in decimal and be at least the minimum; because it comes
    // from the stored text, hashes made under another setting still verify.
    const auto [ptr, ec] =
        std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
    if (ec != std::errc() || ptr != parts[1].data() + parts[1].size() ||
        iterations < kMinimumIterations) {
        return false;
    }
    const auto salt = base64UrlDecode(parts[2]);
    const auto expected = base64UrlDecode(parts[3]);
    // A hash part that does not decode to exactly 32 bytes is refused before any derivation.
    if (!salt || !expected || expected->size() != kHashBytes)
        return false;
    return constantTimeEquals(pbkdf2(password, *salt, iterations), *expected);
}

void PasswordHasher::burnVerification(std::string_view password) const
{
    // A fixed salt is enough because the result is thrown away; the work uses the hasher's current
    // count, matching the cost of verifying hashes made with that count.
    static const std::string kDummySalt(kSaltBytes, 's');
    (void)pbkdf2(password, kDummySalt, m_iterations);
}

} // namespace tavro::cloud::crypto
