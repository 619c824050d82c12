#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Small wrappers over OpenSSL for the service's tokens, keys and password hashes.
namespace tavro::cloud::crypto {

// Cryptographically random bytes; throws std::runtime_error when the generator fails.
std::string randomBytes(std::size_t count);
// Random bytes as base64url text without padding, for keys, refresh and one-time tokens.
std::string randomToken(std::size_t byteCount = 32);
// A random version-4 UUID in its usual lower-case text form.
std::string randomUuid();

std::string base64UrlEncode(std::string_view data);
// Strict: only the base64url alphabet, no padding; nullopt on anything else.
std::optional<std::string> base64UrlDecode(std::string_view text);

std::string hmacSha256(std::string_view key, std::string_view data);
std::string sha256Hex(std::string_view data);
bool constantTimeEquals(std::string_view a, std::string_view b);

// Salted PBKDF2-HMAC-SHA256 hashes kept as "pbkdf2-sha256$<iterations>$<salt>$<hash>", so
// that the iteration count travels with each hash and can be raised without a migration.
class PasswordHasher
{
public:
    static constexpr int kDefaultIterations = 310000;
    static constexpr int kMinimumIterations = 1000;

    explicit PasswordHasher(int iterations = kDefaultIterations);

    std::string hash(std::string_view password) const;
    bool verify(std::string_view password, std::string_view stored) const;
    // Costs as much as a real verification, so that an unknown address answers no faster.
    void burnVerification(std::string_view password) const;

private:
    int m_iterations;
};

} // namespace tavro::cloud::crypto
