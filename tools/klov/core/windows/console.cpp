// The standard streams on Windows: handles that the parent did not give,
// text for consoles in UTF-16, the command line in UTF-16, and a pipe
// whose reader has gone.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>

#include "core/console.hpp"
#include "core/output.hpp"
#include "text.hpp"

namespace klov::tool {

namespace {

HANDLE handle_of(std::FILE *stream) { return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream))); }

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

// Also lets a console of Windows 10 and later take the few terminal
// sequences the tool writes (the progress line's erase), as Linux terminals
// do; an older console shows them as they are.
void open_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::_get_osfhandle(fd) != -1) continue;
        const int opened = ::_open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::_dup2(opened, fd);
            ::_close(opened);
        }
    }
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = GetStdHandle(which);
        DWORD mode = 0;
        if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0) {
            SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        }
    }
}

bool write_standard(std::FILE *stream, std::string_view text) {
    const HANDLE handle = handle_of(stream);
    if (!is_console(handle)) {
        return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
    }
    std::fflush(stream);
    const std::wstring wide = wide_text(std::string(text));
    const wchar_t *at = wide.data();
    std::size_t left = wide.size();
    while (left > 0) {
        DWORD written = 0;
        if (WriteConsoleW(handle, at, static_cast<DWORD>(left), &written, nullptr) == 0 || written == 0) {
            errno = EIO;
            return false;
        }
        at += written;
        left -= written;
    }
    return true;
}

std::vector<std::string> command_line(int argc, char **argv) {
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return {argv, argv + argc};
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(utf8_text(wide[i]));
    LocalFree(static_cast<HLOCAL>(wide));
    return out;
}

// Windows has no SIGPIPE: a write to a pipe whose reader has gone fails
// with EPIPE, and the tool ends quietly with the code a shell reports on
// Linux for a program that SIGPIPE ended.
void restore_sigpipe() {}

void end_by_sigpipe() { std::_Exit(128 + 13); }

bool stdout_reader_gone() { return false; }

}  // namespace klov::tool
