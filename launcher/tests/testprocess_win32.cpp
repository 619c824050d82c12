/*
 * Starts a child with CreateProcessW, giving it a UTF-16 environment block built from the parent's
 * with the requested changes, NUL as standard input and two anonymous pipes as standard output and
 * error. Each argument is quoted with lumen::appendCommandLineArgument so the child's C runtime
 * parses it back unchanged. finish drains both pipes on two threads while it waits on the process
 * handle, and terminates the process with code 1 on timeout. Process::Impl keeps the handles and
 * the last start error, which finish reports when no start succeeded.
 */
#include "testprocess.h"
#include "win32text.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>

namespace testproc {

using lumen::wide;

namespace {

// Stops when ReadFile fails or returns 0 bytes; a pipe read fails once every write end is closed.
void drain(HANDLE pipe, std::string &into)
{
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0)
        into.append(buffer, n);
}

} // namespace

struct Process::Impl
{
    // Zeroed when no start succeeded; started() and the destructor test hProcess.
    PROCESS_INFORMATION pi{};
    HANDLE out = nullptr;
    HANDLE err = nullptr;
    bool done = false;
    DWORD startError = 0; // of the last failed start
};

Process::Process(const Path &program, const std::vector<std::string> &args, const EnvChanges &env)
    : d(std::make_unique<Impl>())
{
    // Variable names are case-insensitive on Windows; the block is sorted by name.
    std::map<std::wstring, std::wstring, bool (*)(const std::wstring &, const std::wstring &)> vars(
        [](const std::wstring &a, const std::wstring &b) {
            // Case-insensitive keys make Path and PATH one variable, so a change replaces the
            // inherited entry whatever its case.
            return _wcsicmp(a.c_str(), b.c_str()) < 0;
        });
    wchar_t *block = GetEnvironmentStringsW();
    // The block is a run of NUL-terminated strings ended by an empty one.
    for (const wchar_t *p = block; *p; p += wcslen(p) + 1) {
        const std::wstring entry(p);
        // Searching from index 1 keeps the '=' that starts hidden per-drive entries inside the
        // name.
        const std::size_t eq = entry.find(L'=', 1);
        if (eq != std::wstring::npos)
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
    // Changes apply in order, so a later one for the same name wins; removing an absent name does
    // nothing.
    for (const auto &[name, value] : env) {
        if (value)
            vars[wide(name)] = wide(*value);
        else
            vars.erase(wide(name));
    }
    std::wstring envBlock;
    // The map's order gives the sorted block; an extra NUL ends it.
    for (const auto &[name, value] : vars)
        envBlock += name + L"=" + value + L'\0';
    envBlock += L'\0';

    std::wstring commandLine;
    lumen::appendCommandLineArgument(commandLine, program.wstring());
    for (const std::string &arg : args) {
        commandLine += L' ';
        lumen::appendCommandLineArgument(commandLine, wide(arg));
    }

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outWrite = nullptr, errWrite = nullptr;
    CreatePipe(&d->out, &outWrite, &inherit, 0);
    CreatePipe(&d->err, &errWrite, &inherit, 0);
    // The parent's read ends are made non-inheritable, so the child inherits only NUL and the two
    // write ends.
    SetHandleInformation(d->out, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(d->err, HANDLE_FLAG_INHERIT, 0);
    const HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    // An executable copied a moment ago can be refused for a moment (a scanner or, under
    // Wine, the server still holding it): the start is what the tests need, not what they
    // test, so it is tried a few times before it counts as failed.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The command line buffer must be writable for CreateProcessW; CREATE_UNICODE_ENVIRONMENT
        // matches the wchar_t block.
        if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, envBlock.data(), nullptr,
                           &si, &d->pi))
            break;
        // A failed attempt clears pi and keeps its error for finish; five tries with 200 ms pauses
        // wait about a second in all.
        d->pi = {};
        d->startError = GetLastError();
        Sleep(200);
    }
    // Once the parent's write ends are closed, the pipes break when the child exits and drain
    // returns.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    CloseHandle(nul);
}

Process::~Process()
{
    if (d->pi.hProcess && !d->done)
        TerminateProcess(d->pi.hProcess, 1);
    for (HANDLE h : {d->pi.hProcess, d->pi.hThread, d->out, d->err}) {
        if (h)
            CloseHandle(h);
    }
}

bool Process::started() const
{
    return d->pi.hProcess != nullptr;
}

std::int64_t Process::pid() const
{
    return d->pi.dwProcessId;
}

void Process::kill()
{
    TerminateProcess(d->pi.hProcess, 1);
}

void Process::closeStdout()
{
    if (d->out) {
        CloseHandle(d->out);
        d->out = nullptr;
    }
}

Result Process::finish(int timeoutMs)
{
    Result result;
    // A failed start leaves exitCode at -1 and puts the error in err.
    if (!d->pi.hProcess) {
        result.err = "the process could not be started: error " + std::to_string(d->startError);
        return result;
    }
    // Draining while the process runs keeps a child that fills a pipe buffer from blocking for
    // good.
    std::thread errReader(drain, d->err, std::ref(result.err));
    std::thread outReader(drain, d->out, std::ref(result.out));
    // The timeout counts from here; after TerminateProcess the infinite wait makes the exit code
    // final.
    if (WaitForSingleObject(d->pi.hProcess, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
        result.timedOut = true;
        TerminateProcess(d->pi.hProcess, 1);
        WaitForSingleObject(d->pi.hProcess, INFINITE);
    }
    outReader.join();
    errReader.join();
    DWORD code = 0;
    GetExitCodeProcess(d->pi.hProcess, &code);
    // A terminated process reports 1, the code given to TerminateProcess; signal stays 0.
    result.exitCode = code;
    d->done = true;
    return result;
}

Result run(const Path &program, const std::vector<std::string> &args, const EnvChanges &env)
{
    Process process(program, args, env);
    return process.finish();
}

bool processGone(std::int64_t pid, int withinMs)
{
    // A failed open is taken to mean that no such process remains.
    const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h)
        return true;
    const bool gone = WaitForSingleObject(h, static_cast<DWORD>(withinMs)) == WAIT_OBJECT_0;
    CloseHandle(h);
    return gone;
}

Path selfDirectory()
{
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    return Path(std::wstring(buffer, n)).parent_path();
}

} // namespace testproc
