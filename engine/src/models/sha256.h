#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Incremental SHA-256, so a pack can be hashed while it streams in and a resumed
// download can be hashed from its partial file without holding it in memory.
class Sha256
{
public:
    Sha256();
    void update(const void *data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    // Lower-case hex digest; the object must not be updated afterwards.
    std::string finishHex();

    static std::string hex(std::string_view data);
    // Digest of a whole file, nullopt when it cannot be read.
    static std::optional<std::string> fileHex(const std::filesystem::path &path);

private:
    void block(const uint8_t *p);

    std::array<uint32_t, 8> m_h;
    std::array<uint8_t, 64> m_buf{};
    std::size_t m_bufLen = 0;
    uint64_t m_totalLen = 0;
};
