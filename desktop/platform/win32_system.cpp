// Windows side of the platform layer for files, processes and loopback sockets (no GUI here).
#include "platform/http_answer.hpp"
#include "platform/platform.hpp"
#include "platform/win32_text.hpp"
#include "platform/windows_command_line.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <io.h>
#include <mutex>

namespace plyv::desktop::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Wraps the Win32 and Winsock calls behind the platform functions. Hard failures become
// PlatformError, usually with the system's own message from last_error_text, while probes such as
// process_alive and loopback_port_free answer false instead. Both ways of starting a program go
// through create_process, which hands back a process handle that its caller must close. The socket
// functions call winsock_ready first and hold their socket in a Socket, so a return or a throw
// closes it.
std::string last_error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address in
    // buffer, hence the cast pointer to a pointer and the LocalFree below. IGNORE_INSERTS leaves
    // placeholders such as %1 alone, since no arguments are given for them.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // With no system message n is 0 and the code itself is shown, so 5 would read "erreur 5".
    std::wstring text = n ? std::wstring(buffer, n) : L"erreur " + std::to_wstring(code);
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L'.')) text.pop_back();
    return narrow(text);
}

std::wstring environment(const wchar_t* name) {
    // The first call returns the size including the terminating null, the second the length
    // without it: a value of 8 characters gives 9, then 8, and the resize drops the null. An unset
    // variable gives an empty string.
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    const DWORD got = GetEnvironmentVariableW(name, value.data(), size);
    value.resize(got);
    return value;
}

// Must run before any other socket call. The once_flag keeps the start-up to a single run even
// when several threads arrive together.
void winsock_ready() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

struct Socket {
    SOCKET s = INVALID_SOCKET;
    explicit Socket(SOCKET v) : s(v) {}
    ~Socket() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
    // A copy would close the same socket twice, and the second close could hit an unrelated socket
    // that had been given the same value.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Returns once the socket has an event, which may also be an error or a hang-up, so callers learn
// the real outcome from their next socket call. A deadline already passed still gets one poll with
// a zero timeout, so a socket that is ready by then is not reported as late.
void wait_ready(SOCKET s, short events, Clock::time_point deadline, const char* what) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    WSAPOLLFD p{s, events, 0};
    const int n = WSAPoll(&p, 1, left > 0 ? static_cast<INT>(left) : 0);
    if (n == 0) throw PlatformError(std::string(what) + ": délai dépassé");
    if (n < 0) throw PlatformError(std::string(what) + ": " + last_error_text(WSAGetLastError()));
}

struct Started {
    HANDLE process;
};

Started create_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path* working_dir, DWORD flags) {
    // The program path goes first because the child takes the first item of its command line as
    // its own name; args holds just what follows it.
    std::vector<std::string> all{utf8_path(program)};
    all.insert(all.end(), args.begin(), args.end());
    std::wstring command = widen(windows_command_line(all));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const std::wstring folder = working_dir ? working_dir->wstring() : std::wstring();
    // CreateProcessW may write into the command line, so it gets the mutable buffer of command.
    // The null environment hands the child this process's own variables, including changes made
    // through set_environment_variable, and FALSE keeps inheritable handles from being passed on.
    if (!CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr, FALSE, flags, nullptr,
                        working_dir ? folder.c_str() : nullptr, &startup, &info))
        throw PlatformError(utf8_path(program) + ": " + last_error_text(GetLastError()));
    // The thread handle is not needed; closing it does not stop the thread.
    CloseHandle(info.hThread);
    return {info.hProcess};
}

}  // namespace

// Builds the path without creating the folder, which is left to the caller. USERPROFILE serves
// when LOCALAPPDATA is unset or empty.
std::filesystem::path user_data_root() {
    std::wstring base = environment(L"LOCALAPPDATA");
    if (base.empty()) base = environment(L"USERPROFILE");
    if (base.empty()) throw PlatformError("dossier de données introuvable (LOCALAPPDATA non défini)");
    return std::filesystem::path(base) / L"PlyvaneU1";
}

std::string log_location_hint() { return "%LOCALAPPDATA%\\PlyvaneU1\\app.log"; }

// The parameters are ignored because narrow argv is in the process code page and can lose
// characters; the wide command line keeps them all. Index 0, the program name, is skipped, and a
// failed split gives an empty list.
std::vector<std::string> command_line_arguments(int, char**) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; wide && i < count; ++i) args.push_back(narrow(wide[i]));
    if (wide) LocalFree(wide);
    return args;
}

std::filesystem::path running_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) throw PlatformError("GetModuleFileNameW: " + last_error_text(GetLastError()));
        // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves
        // the path whole. Otherwise the buffer doubles, from 260 to 520 and so on.
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(buffer, ec);
    return ec ? std::filesystem::path(buffer) : resolved;
}

// Checks both the C descriptor and the system handle beneath it, since either can be missing. On
// NUL, reads meet end of file at once and writes are discarded.
void ensure_standard_streams() {
    // A program without console starts with no usable standard streams.
    if (_fileno(stdin) < 0 || _get_osfhandle(_fileno(stdin)) < 0) std::freopen("NUL", "r", stdin);
    if (_fileno(stdout) < 0 || _get_osfhandle(_fileno(stdout)) < 0) std::freopen("NUL", "w", stdout);
    if (_fileno(stderr) < 0 || _get_osfhandle(_fileno(stderr)) < 0) std::freopen("NUL", "w", stderr);
}

void set_environment_variable(const std::string& name, const std::string& value) {
    // The C runtime's copy and the process block (which children inherit) both change.
    if (_wputenv_s(widen(name).c_str(), widen(value).c_str()) != 0) throw PlatformError("_wputenv_s " + name);
}

ProcessId current_process_id() { return GetCurrentProcessId(); }

bool process_alive(ProcessId pid) {
    // Rejecting values outside 1 to 0xFFFFFFFF keeps the cast to DWORD from cutting a larger
    // number down to some other process's id.
    if (pid <= 0 || pid > 0xFFFFFFFFLL) return false;
    HANDLE handle = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!handle) return false;
    CloseHandle(handle);
    return true;
}

// Blocks without a time limit until the program ends. The unsigned exit code is cast to int, so
// 0xFFFFFFFF comes back as -1.
int run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args) {
    const Started started = create_process(program, args, nullptr, 0);
    WaitForSingleObject(started.process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(started.process, &code);
    CloseHandle(started.process);
    return static_cast<int>(code);
}

void start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& working_dir) {
    // The child gets no share in this console and its own process group, so a Ctrl+C here does not
    // reach it. Closing the handle leaves it running.
    const Started started = create_process(program, args, &working_dir, CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS);
    CloseHandle(started.process);
}

void open_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    // The directory check matters because the "open" verb on a file would launch it or its
    // associated program.
    if (ec || !std::filesystem::is_directory(absolute, ec)) throw PlatformError("dossier introuvable : " + utf8_path(folder));
    // The folder is the document the "open" verb acts on: Explorer shows it; no command line is built.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", absolute.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success as a value above 32; lower ones are error codes.
    if (result <= 32) throw PlatformError("ShellExecuteW: " + std::to_string(result));
}

std::vector<std::string> relaunch_file_names() { return {"PlyvaneU1.exe", "Corvanta.exe"}; }

bool loopback_port_free(std::uint16_t port) {
    winsock_ready();
    Socket sock(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (sock.s == INVALID_SOCKET) return false;
    // Without exclusive use another program could still bind the same port beside us.
    BOOL exclusive = TRUE;
    setsockopt(sock.s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    const sockaddr_in addr = loopback_address(port);
    // The socket is closed on return, so the port is released again and the answer holds just for
    // the moment of the call.
    return bind(sock.s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

HttpAnswer http_get_loopback(std::uint16_t port, const std::string& path, std::chrono::milliseconds timeout) {
    winsock_ready();
    // One deadline covers connecting, sending and receiving, so time spent in one stage is taken
    // from the next.
    const auto deadline = Clock::now() + timeout;
    Socket sock(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (sock.s == INVALID_SOCKET) throw PlatformError("socket: " + last_error_text(WSAGetLastError()));
    // Non-blocking calls return at once with WSAEWOULDBLOCK, which lets wait_ready bound the
    // waiting.
    u_long non_blocking = 1;
    ioctlsocket(sock.s, FIONBIO, &non_blocking);
    const sockaddr_in addr = loopback_address(port);
    if (connect(sock.s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) throw PlatformError("connect: " + last_error_text(WSAGetLastError()));
        wait_ready(sock.s, POLLWRNORM, deadline, "connect");
        int err = 0;
        int len = sizeof err;
        // Becoming ready does not prove the connection was made; SO_ERROR holds the result of the
        // finished attempt, 0 for success.
        getsockopt(sock.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        if (err != 0) throw PlatformError("connect: " + last_error_text(static_cast<DWORD>(err)));
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        // send may take part of the data: if 60 of 100 bytes go out, the next pass starts at byte
        // 60 with 40 left.
        const int n = send(sock.s, request.data() + sent, static_cast<int>(request.size() - sent), 0);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (WSAGetLastError() == WSAEWOULDBLOCK)
            wait_ready(sock.s, POLLWRNORM, deadline, "send");
        else
            throw PlatformError("send: " + last_error_text(WSAGetLastError()));
    }
    std::string raw;
    char buffer[4096];
    for (;;) {
        const int n = recv(sock.s, buffer, sizeof buffer, 0);
        if (n > 0) {
            raw.append(buffer, static_cast<std::size_t>(n));
            // Stopping at a complete answer avoids waiting for the server to close; an orderly
            // close (n == 0) also ends the loop, and the parser gets whatever has arrived.
            if (http_answer_complete(raw)) break;
        } else if (n == 0) {
            break;
        } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
            wait_ready(sock.s, POLLRDNORM, deadline, "recv");
        } else {
            throw PlatformError("recv: " + last_error_text(WSAGetLastError()));
        }
    }
    return parse_http_answer(raw);
}

}  // namespace plyv::desktop::platform
