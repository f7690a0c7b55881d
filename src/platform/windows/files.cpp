#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <climits>

#include "platform/platform.hpp"

namespace klov::platform {

bool path_exists(const char *path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

log_handle open_log_file(const char *path) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end
    // of the file, so records of several processes never overwrite each
    // other. FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction
    // itself instead of what it points to; it is then refused below, so the
    // log of a privileged process cannot be pointed at another file.
    const HANDLE handle =
        CreateFileA(path, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return NO_LOG_FILE;
    }
    // Only a plain disk file with this one name is written.
    BY_HANDLE_FILE_INFORMATION info{};
    const bool plain = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) != 0 &&
                       (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
                       info.nNumberOfLinks == 1;
    if (!plain) {
        CloseHandle(handle);
        return NO_LOG_FILE;
    }
    // Text mode through the C runtime: every line feed of a record becomes
    // CR LF, the one that ends the record and any 0x0A among the raw bytes
    // alike. The descriptor owns the handle from here on.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_TEXT | _O_WRONLY);
    if (fd < 0) {
        CloseHandle(handle);
        return NO_LOG_FILE;
    }
    return fd;
}

std::size_t write_to_log(log_handle file, const char *bytes, std::size_t size) {
    // _write in text mode counts the bytes of the record it took, not the
    // CR it adds before each line feed.
    const unsigned int count = size > INT_MAX ? INT_MAX : static_cast<unsigned int>(size);
    const int n = _write(static_cast<int>(file), bytes, count);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void close_log_file(log_handle file) { _close(static_cast<int>(file)); }

}  // namespace klov::platform
