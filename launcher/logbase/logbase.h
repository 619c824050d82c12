#pragma once

// Base folder for the application's log files (the launcher's and the shell's frontend log),
// header-only so the shell can share the rule without linking the launcher.
//
// Windows: LOCALAPPDATA, else APPDATA, else the temporary-files folder.
// Elsewhere: LOCALAPPDATA, else APPDATA (both are set only on purpose there), else the per-user
// state folder ($XDG_STATE_HOME, else ~/.local/state). The shared temporary folder is
// world-writable with a predictable path, so it is never used for logs outside Windows.
//
// `getenv` returns a variable's value in UTF-8, or nothing when it is unset. A variable that is
// set but empty counts as unset: an empty base would put the logs in the working folder.
// The result is empty when no base folder can be found; callers then skip logging.
// Logs go to tavroLogBase(...) / "TavroSpeech" / "Logs".

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

inline std::filesystem::path
tavroLogBase(const std::function<std::optional<std::string>(const char *)> &getenv)
{
    const auto fromUtf8 = [](const std::string &s) {
        return std::filesystem::path(std::u8string(s.begin(), s.end()));
    };
    const auto nonEmpty = [&getenv](const char *name) -> std::optional<std::string> {
        auto value = getenv(name);
        if (value && !value->empty())
            return value;
        return std::nullopt;
    };

    if (auto v = nonEmpty("LOCALAPPDATA"))
        return fromUtf8(*v);
    if (auto v = nonEmpty("APPDATA"))
        return fromUtf8(*v);

#ifdef _WIN32
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path() : temp;
#else
    // A relative XDG_STATE_HOME is invalid and ignored, as the base-directory rules say.
    if (auto v = nonEmpty("XDG_STATE_HOME")) {
        auto state = fromUtf8(*v);
        if (state.is_absolute())
            return state;
    }
    std::optional<std::string> home = nonEmpty("HOME");
    if (!home) {
        // No HOME (e.g. started by a service manager): ask the user database.
        struct passwd pw
        {
        };
        struct passwd *found = nullptr;
        char buf[4096];
        if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
            found->pw_dir[0] != '\0')
            home = std::string(found->pw_dir);
    }
    if (!home)
        return {};
    auto homePath = fromUtf8(*home);
    if (!homePath.is_absolute())
        return {};
    return homePath / ".local" / "state";
#endif
}

// Folder that receives the log files: <base>/TavroSpeech/Logs, or empty when there is no base.
inline std::filesystem::path
tavroLogDir(const std::function<std::optional<std::string>(const char *)> &getenv)
{
    auto base = tavroLogBase(getenv);
    if (base.empty())
        return {};
    return base / "TavroSpeech" / "Logs";
}
