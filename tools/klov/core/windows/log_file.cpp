// The traffic log on Windows: its write problems, and a change
// notification on its directory for --follow.
#include <windows.h>

#include <cerrno>

#include "core/errors.hpp"
#include "core/log_file.hpp"
#include "core/signals.hpp"
#include "stop_event.hpp"
#include "text.hpp"

namespace klov::tool {

std::string log_write_problem(const std::string &file) {
    const std::wstring name = wide_text(file);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    // Finds the reason by testing one condition after another, from the name to a real open; a
    // short write is the answer left when none of them applies.
    if (attributes == INVALID_FILE_ATTRIBUTES) return error_text(ENOENT);
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return "it is not a regular file";
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return "it is read-only";
    // Opens only an existing file and writes nothing, so the test leaves the log as it was.
    // Sharing reads and writes lets it pass beside programs that hold the log open and share it
    // too.
    const HANDLE handle = CreateFileW(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_ACCESS_DENIED       ? error_text(EACCES)
               : error == ERROR_SHARING_VIOLATION ? std::string("another program holds it open without sharing")
                                                  : "it cannot be opened (Windows error " + std::to_string(error) + ")";
    }
    CloseHandle(handle);
    return "a write fell short: the disk may be full";
}

std::string logging_switch_help(const std::string &directory) {
    return "The library logs only while the directory " + directory +
           " exists. To let every program log:\n"
           "mkdir " +
           directory + "  (an administrator may grant the users Modify on it).\n";
}

std::string logging_elsewhere_hint() { return {}; }

struct file_change_wait::watch {
    HANDLE change = INVALID_HANDLE_VALUE;
};

// The notification watches the file's directory: Windows notifies changes
// of the files in a directory, not of one file.
file_change_wait::file_change_wait(const std::string &file) : watch_(std::make_unique<watch>()) {
    // For the standard input the handle stays invalid, and wait then ends only by time or a stop
    // request.
    if (file == "-") return;
    std::wstring directory = wide_text(file);
    const std::size_t cut = directory.find_last_of(L"\\/");
    // Keeps the separator: C:\a.log gives C:\, the root, where C: alone would mean the drive's
    // current directory.
    directory = cut == std::wstring::npos ? std::wstring(L".") : directory.substr(0, cut + 1);
    watch_->change =
        FindFirstChangeNotificationW(directory.c_str(), FALSE, FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
}

file_change_wait::~file_change_wait() {
    if (watch_->change != INVALID_HANDLE_VALUE) FindCloseChangeNotification(watch_->change);
}

// Returns after a change, a stop request or max_ms without telling which, and a change of another
// file in the directory ends it too, so the caller must look at the file itself.
void file_change_wait::wait(int max_ms) {
    HANDLE handles[2];
    DWORD count = 0;
    // Only usable handles go in: one invalid handle would make the whole wait fail at once.
    if (watch_->change != INVALID_HANDLE_VALUE) handles[count++] = watch_->change;
    if (stop_event() != nullptr) handles[count++] = stop_event();
    {
        const parked_wait parked;
        if (count == 0) {
            Sleep(static_cast<DWORD>(max_ms));
        } else {
            WaitForMultipleObjects(count, handles, FALSE, static_cast<DWORD>(max_ms));
        }
    }
    // Re-arms the notification; a handle left signalled would end the next wait at once.
    if (watch_->change != INVALID_HANDLE_VALUE) FindNextChangeNotification(watch_->change);
}

}  // namespace klov::tool
