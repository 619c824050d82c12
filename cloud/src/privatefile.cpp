#include "privatefile.h"

#include "crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavro::cloud {

namespace fs = std::filesystem;

void makePrivateFolder(const fs::path &folder)
{
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

void writePrivateFile(const fs::path &file, const std::string &content)
{
    const fs::path temporary = file.string() + ".tmp-" + crypto::randomToken(6);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + temporary.string() + ": " +
                                 std::strerror(errno));
    std::size_t written = 0;
    while (written < content.size()) {
        const auto n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            throw std::runtime_error("cannot write " + temporary.string());
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + temporary.string());
    }
    fs::rename(temporary, file);
}

std::optional<std::string> readFile(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

Secret loadOrCreateSecret(const char *environmentName, const fs::path &file)
{
    if (const char *fromEnvironment = std::getenv(environmentName);
        fromEnvironment != nullptr && *fromEnvironment != '\0') {
        return {fromEnvironment, false};
    }
    std::error_code error;
    if (fs::exists(fs::symlink_status(file, error))) {
        // A kept key is never replaced behind the operator's back: sessions, or the
        // application's configured key, depend on it. Only the operator knows whether the old
        // one can be restored.
        auto kept = readFile(file);
        if (!kept)
            throw std::runtime_error("cannot read " + file.string());
        while (!kept->empty() && (kept->back() == '\n' || kept->back() == '\r'))
            kept->pop_back();
        const bool printable = std::all_of(kept->begin(), kept->end(), [](char c) {
            return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
        });
        if (kept->empty() || !printable) {
            throw std::runtime_error(
                file.string() + (kept->empty() ? " is empty" : " holds no usable key") +
                "; put the old key back, or remove the file to have a new one generated (which "
                "ends every session, or changes the public key the application must use)");
        }
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
        return {*kept, false};
    }
    Secret secret{crypto::randomToken(32), true};
    writePrivateFile(file, secret.value + "\n");
    return secret;
}

} // namespace tavro::cloud
