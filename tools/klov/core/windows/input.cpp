// Reading an input on Windows: a file opened by its UTF-8 name, or the
// standard input, in binary (a capture's bytes as they are, CR LF kept for
// the parsers, which take both line ends). A read of a pipe or console that
// has nothing waits in the kernel; a stop request cancels it
// (cancellable_read), and no piece is read after one.
#include "core/input.hpp"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "core/errors.hpp"
#include "core/signals.hpp"
#include "stop_event.hpp"
#include "text.hpp"

namespace klov::tool {

// A file or a pipe on Windows has no line discipline to switch off.
struct input_reader::saved_terminal {};

std::string input_name(const std::string &file) { return file == "-" ? std::string("standard input") : file; }

input_reader::input_reader(const std::string &file) : name_(input_name(file)) {
    owned_ = file != "-";
    fd_ = owned_ ? ::_wopen(wide_text(file).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT) : 0;
    if (fd_ < 0) throw usage_error("cannot read " + name_ + ": " + error_text(errno));
    if (!owned_) ::_setmode(fd_, _O_BINARY);
    struct _stat64 info {};
    if (::_fstat64(fd_, &info) == 0 && (info.st_mode & _S_IFMT) == _S_IFDIR) {
        if (owned_) ::_close(fd_);
        fd_ = -1;
        throw usage_error("cannot read " + name_ + ": it is a directory");
    }
}

void input_reader::read_terminal_raw() {}

input_reader::~input_reader() {
    if (owned_ && fd_ >= 0) ::_close(fd_);
}

bool input_reader::next(std::vector<std::uint8_t> &chunk) {
    chunk.resize(65536);
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
    if (stop_requested()) {
        chunk.clear();
        return false;
    }
    DWORD n = 0;
    BOOL ok = FALSE;
    DWORD error = 0;
    {
        const parked_wait parked;
        const cancellable_read cancellable;
        // A stop that came just before the read began is not missed.
        if (!stop_requested()) {
            ok = ReadFile(handle, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr);
            error = ok ? 0 : GetLastError();
        }
    }
    if (stop_requested()) {
        chunk.clear();
        return false;
    }
    // The end of a pipe whose writer has gone.
    if (!ok && error == ERROR_BROKEN_PIPE)
        n = 0;
    else if (!ok)
        throw usage_error("cannot read " + name_ + ": " + error_text(error == ERROR_ACCESS_DENIED ? EACCES : EIO));
    chunk.resize(n);
    return n > 0;
}

}  // namespace klov::tool
