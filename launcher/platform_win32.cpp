// Win32 side of the launcher: the engine runs in a job object with kill-on-job-close, so it ends
// when the launcher's last handle to the job closes, however the launcher ends.

#include "launcher.h"
#include "win32text.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <vector>

namespace lumen {

namespace {

// FormatMessageW allocates the buffer itself, so the address of the pointer is passed in its place
// and the buffer is freed with LocalFree. Trailing CR, LF and spaces are stripped, an empty
// message becomes Unknown error, and the code is always appended, as in (os error 5).
std::string errorText(DWORD code)
{
    wchar_t *buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer) {
        text = narrow(std::wstring_view(buffer, n));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
    }
    if (buffer)
        LocalFree(buffer);
    if (text.empty())
        text = "Unknown error";
    return text + " (os error " + std::to_string(code) + ")";
}

// WriteFile takes a DWORD size, so at most 2^30 bytes go per call; a partial write advances by
// what was written and loops, and the first failure returns false.
bool writeAll(HANDLE handle, const char *data, std::size_t size)
{
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle, data, chunk, &written, nullptr))
            return false;
        data += written;
        size -= written;
    }
    return true;
}

} // namespace

// GetModuleFileNameW truncates without failing and then returns the buffer size, so only a result
// below the size is complete; otherwise the buffer doubles (260, 520, 1040 characters) and the
// call repeats.
bool currentExecutable(Path &path, std::string &error)
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            error = errorText(GetLastError());
            return false;
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            path = Path(buffer);
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Entry 0 is the program itself and is skipped, as on POSIX; if parsing fails the engine gets no
// arguments.
std::vector<std::string> commandLineArguments(int, char **)
{
    // The narrow argv is in the ANSI code page and loses characters; the wide one does not.
    std::vector<std::string> args;
    int count = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!argv)
        return args;
    for (int i = 1; i < count; ++i)
        args.push_back(narrow(argv[i]));
    LocalFree(argv);
    return args;
}

// A return of 0 means unset (nullopt) or set but empty (empty string); the error is cleared first
// so a stale ERROR_ENVVAR_NOT_FOUND cannot make an empty value look unset. A short buffer makes
// the call return the size needed with the terminator: a 300-character value returns 301, the
// buffer grows to 301, the next call returns 300.
std::optional<std::string> environmentValue(const char *name)
{
    const std::wstring key = wide(name);
    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n =
            GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND)
                return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return narrow(value);
        }
        value.resize(n);
    }
}

bool setEnvironmentValue(const std::string &key, const std::string &value)
{
    return SetEnvironmentVariableW(wide(key).c_str(), wide(value).c_str()) != 0;
}

bool isRegularFile(const Path &path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

void createLogFolder(const Path &folder)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
}

// OPEN_ALWAYS creates the file when missing, and append-only access puts every write at the end
// even when other processes write too.
void appendToFile(const Path &file, std::string_view bytes)
{
    // Shared for read, write and delete: the application or a log viewer may hold the file.
    const HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    writeAll(h, bytes.data(), bytes.size());
    CloseHandle(h);
}

// A process may have no standard handle at all; then the bytes are dropped.
void writeStd(StdStream stream, std::string_view bytes)
{
    const HANDLE h = GetStdHandle(stream == StdStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE)
        return;
    // Pipe writes are not buffered: once written, the line is on its way (no flush needed).
    writeAll(h, bytes.data(), bytes.size());
}

void installStopHandlers()
{
    // Nothing to do: the job object ends the engine whatever ends the launcher.
}

// Once every write end of the pipe is closed, ReadFile fails with ERROR_BROKEN_PIPE; that is the
// normal end of the engine's output and becomes the 0 that relayStream treats as the end.
std::ptrdiff_t PipeReader::read(char *buffer, std::size_t size, std::string &error)
{
    DWORD n = 0;
    if (ReadFile(reinterpret_cast<HANDLE>(m_handle), buffer, static_cast<DWORD>(size), &n, nullptr))
        return static_cast<std::ptrdiff_t>(n);
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE)
        return 0;
    error = errorText(code);
    return -1;
}

// Zero marks a closed handle, so the relay's close and the destructor's later close never close it
// twice.
void PipeReader::close()
{
    if (m_handle) {
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
        m_handle = 0;
    }
}

// job stays null when prepareBinding failed; out and err are null once handed over, so the
// destructor closes only what is still owned.
struct EngineProcess::Impl
{
    HANDLE job = nullptr;
    HANDLE process = nullptr;
    HANDLE thread = nullptr;
    DWORD pid = 0;
    HANDLE out = nullptr;
    HANDLE err = nullptr;
};

EngineProcess::EngineProcess() : d(std::make_unique<Impl>()) {}

EngineProcess::~EngineProcess()
{
    for (HANDLE h : {d->thread, d->process, d->out, d->err}) {
        if (h)
            CloseHandle(h);
    }
    // The last handle to the job: with kill-on-job-close this ends what is left in it.
    if (d->job)
        CloseHandle(d->job);
}

// On either failure job stays null; the engine still starts, outside any job, and terminate then
// ends the process alone.
std::string EngineProcess::prepareBinding()
{
    d->job = CreateJobObjectW(nullptr, nullptr);
    if (!d->job)
        return "[Wrapper] Failed to create Windows job object.";
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(d->job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
        CloseHandle(d->job);
        d->job = nullptr;
        return "[Wrapper] Failed to enable kill-on-job-close for Windows job object.";
    }
    return "[Wrapper] Windows job object created with kill-on-close.";
}

bool EngineProcess::start(const Path &program, const std::vector<std::string> &args,
                          const Path &workDir, std::string &error)
{
    // The pipes and NUL are created inheritable, then the read ends are made non-inheritable, so
    // the engine holds only the write ends.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherit, static_cast<DWORD>(kPipeSize))) {
        error = errorText(GetLastError());
        return false;
    }
    if (!CreatePipe(&errRead, &errWrite, &inherit, static_cast<DWORD>(kPipeSize))) {
        error = errorText(GetLastError());
        CloseHandle(outRead), CloseHandle(outWrite);
        return false;
    }
    // Standard input connected to nothing.
    const HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

    std::wstring commandLine;
    appendCommandLineArgument(commandLine, program.wstring());
    for (const std::string &arg : args) {
        commandLine += L' ';
        appendCommandLineArgument(commandLine, wide(arg));
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul == INVALID_HANDLE_VALUE ? nullptr : nul;
    si.StartupInfo.hStdOutput = outWrite;
    si.StartupInfo.hStdError = errWrite;

    // Only the three standard handles go to the engine, not every inheritable handle the
    // launcher holds (such as its own output pipes, which would outlive the launcher).
    HANDLE inherited[3] = {outWrite, errWrite, si.StartupInfo.hStdInput};
    // When NUL could not be opened, standard input stays null and only the two pipe handles are
    // listed.
    const DWORD inheritedCount = si.StartupInfo.hStdInput ? 3 : 2;
    SIZE_T attrSize = 0;
    // The first call only reports the size the list needs. If building the list fails,
    // CreateProcessW runs without it and, with inheritance on, passes every inheritable handle the
    // launcher holds.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<char> attrBuffer(attrSize);
    auto *attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
    bool haveList = attrSize > 0 && InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
    if (haveList &&
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inheritedCount * sizeof(HANDLE), nullptr, nullptr)) {
        DeleteProcThreadAttributeList(attrs);
        haveList = false;
    }
    if (haveList)
        si.lpAttributeList = attrs;

    // Suspended until it is in the job, so nothing it starts can escape the job.
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    if (haveList)
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    PROCESS_INFORMATION pi{};
    const std::wstring cwd = workDir.wstring();
    // A null environment passes the launcher's current one, with the Python variables and env-file
    // values set by run; the program path is given explicitly, so no search path is used.
    const BOOL ok = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                   flags, nullptr, cwd.c_str(), &si.StartupInfo, &pi);
    // Read at once, before the cleanup calls below can overwrite it.
    const DWORD createError = GetLastError();
    if (haveList)
        DeleteProcThreadAttributeList(attrs);
    // The launcher's copies of the write ends must close, or the pipes would never report their
    // end while the launcher itself holds them.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (!ok) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        error = errorText(createError);
        return false;
    }
    d->process = pi.hProcess;
    d->thread = pi.hThread;
    d->pid = pi.dwProcessId;
    d->out = outRead;
    d->err = errRead;
    return true;
}

// The engine is still suspended, so it is in the job before it can start anything. It is resumed
// even without a job or after a failed assignment: it runs, only unbound.
std::string EngineProcess::bind()
{
    std::string line;
    if (d->job) {
        if (AssignProcessToJobObject(d->job, d->process))
            line = "[Wrapper] Assigned child process " + std::to_string(d->pid) +
                   " to Windows job object.";
        else
            line = "[Wrapper] Failed to assign child process to Windows job object.";
    }
    ResumeThread(d->thread);
    return line;
}

std::unique_ptr<PipeReader> EngineProcess::takeStdout()
{
    if (!d->out)
        return nullptr;
    return std::make_unique<PipeReader>(
        reinterpret_cast<std::intptr_t>(std::exchange(d->out, nullptr)));
}

std::unique_ptr<PipeReader> EngineProcess::takeStderr()
{
    if (!d->err)
        return nullptr;
    return std::make_unique<PipeReader>(
        reinterpret_cast<std::intptr_t>(std::exchange(d->err, nullptr)));
}

bool EngineProcess::wait(ExitStatus &status, std::string &error)
{
    if (WaitForSingleObject(d->process, INFINITE) == WAIT_FAILED) {
        error = errorText(GetLastError());
        return false;
    }
    // Whatever the engine left running in the job would keep its pipes open, and the relays
    // with them; it would die with the launcher's job handle a moment later anyway.
    if (d->job)
        TerminateJobObject(d->job, 1);
    DWORD code = 0;
    if (!GetExitCodeProcess(d->process, &code)) {
        error = errorText(GetLastError());
        return false;
    }
    // A code with the highest bit set, such as 0xc0000005, shows in hex and becomes a negative int
    // for the launcher's own exit code.
    status.text = exitCodeText(code);
    status.code = static_cast<int>(code);
    return true;
}

// The job also ends what the engine started; without one only the engine process is ended, and
// before start both handles are null, so nothing happens.
void EngineProcess::terminate()
{
    if (d->job)
        TerminateJobObject(d->job, 1);
    else if (d->process)
        TerminateProcess(d->process, 1);
}

} // namespace lumen
