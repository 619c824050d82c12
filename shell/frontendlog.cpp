#include "frontendlog.h"

#include "logbase.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace FrontendLog {

QByteArray truncateEntry(const QByteArray &utf8)
{
    if (utf8.size() <= MaxEntryBytes)
        return utf8;
    qsizetype cut = MaxEntryBytes;
    // Continuation bytes are 10xxxxxx; step back to the lead byte of the character
    // that straddles the limit so the kept text stays valid UTF-8.
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80)
        --cut;
    return utf8.left(cut) + "... [truncated]";
}

QString logFolder()
{
    const std::filesystem::path base =
        tavroLogBase([](const char *name) -> std::optional<std::string> {
            const char *value = std::getenv(name);
            if (!value || !*value)
                return std::nullopt;
            return std::string(value);
        });
    return QDir::cleanPath(QString::fromStdString((base / "TavroSpeech" / "Logs").string()));
}

QString logFilePath()
{
    return logFolder() + QStringLiteral("/frontend.log");
}

#ifdef Q_OS_WIN
static QString osError(DWORD error)
{
    wchar_t *text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    const QString message = QString::fromWCharArray(text).trimmed();
    LocalFree(text);
    return message;
}
#else
static QString osError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}
#endif

std::optional<QString> append(const QString &entry)
{
    // Entry and line feed go out in one write: with two writers appending at once, two
    // writes could interleave and tear lines apart.
    const QByteArray line = truncateEntry(entry.toUtf8()) + '\n';
    const QString folder = logFolder();
    // With no base folder at all the path would be relative to the working folder.
    if (QDir::isRelativePath(folder))
        return QStringLiteral(
            "Failed to create frontend log directory: no folder for the logs could be determined");
    std::error_code ec;
    std::filesystem::create_directories(folder.toStdWString(), ec);
    if (ec)
        return QStringLiteral("Failed to create frontend log directory: ") +
               QString::fromStdString(ec.message());
    const QString path = logFilePath();

#ifdef Q_OS_WIN
    // Shared for read, write and delete so the launcher or a log viewer may hold it too.
    const HANDLE file =
        CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                    FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return QStringLiteral("Failed to open ") + path + QStringLiteral(": ") +
               osError(GetLastError());
    DWORD written = 0;
    const BOOL ok = WriteFile(file, line.constData(), DWORD(line.size()), &written, nullptr);
    const DWORD error = ok ? 0 : GetLastError();
    CloseHandle(file);
    if (!ok || written != DWORD(line.size()))
        return QStringLiteral("Failed to write ") + path + QStringLiteral(": ") + osError(error);
#else
    std::filesystem::permissions(folder.toStdString(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    // O_APPEND: each write lands at the current end even while another process appends.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return QStringLiteral("Failed to open ") + path + QStringLiteral(": ") + osError(errno);
    const char *data = line.constData();
    qsizetype left = line.size();
    int error = 0;
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        data += n;
        left -= n;
    }
    ::close(fd);
    if (error)
        return QStringLiteral("Failed to write ") + path + QStringLiteral(": ") + osError(error);
#endif
    return std::nullopt;
}

} // namespace FrontendLog
