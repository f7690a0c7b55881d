// Reading an input on Windows: a file opened by its UTF-8 name, or the
// standard input, in binary (a capture's bytes as they are, CR LF kept for
// the parsers, which take both line ends). A read of a pipe or console
// waits until bytes come, and Windows cannot interrupt such a read (Wine
// does not cancel it either): it runs on a thread of its own, and the
// command's thread waits for it beside the stop request, so that a stop
// ends the wait at once. No piece is read after a stop request.
#include "core/input.hpp"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <thread>

#include "core/errors.hpp"
#include "core/signals.hpp"
#include "stop_event.hpp"
#include "text.hpp"

namespace klov::tool {

namespace {

constexpr DWORD PIECE = 65536;

}  // namespace

// A file or a pipe on Windows has no line discipline to switch off.
struct input_reader::saved_terminal {};

// Shared by the command's thread and the reading thread, which may outlive
// the reader when a stop leaves it blocked in its read.
struct input_reader::waiting_read {
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE wanted = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    bool quit = false;
    std::vector<std::uint8_t> piece = std::vector<std::uint8_t>(PIECE);
    DWORD count = 0;
    BOOL ok = FALSE;
    DWORD error = 0;
    bool reading = false;
};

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
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
    if (GetFileType(handle) == FILE_TYPE_DISK) return;
    waiting_ = std::make_shared<waiting_read>();
    waiting_->file = handle;
    std::thread([state = waiting_] {
        for (;;) {
            WaitForSingleObject(state->wanted, INFINITE);
            if (state->quit) return;
            state->ok = ReadFile(state->file, state->piece.data(), PIECE, &state->count, nullptr);
            state->error = state->ok ? 0 : GetLastError();
            SetEvent(state->done);
        }
    }).detach();
}

// A COM port opened as a file gives its bytes as they came: Windows has no
// line discipline.
void input_reader::read_terminal_raw() {}

input_reader::~input_reader() {
    if (waiting_ && !waiting_->reading) {
        waiting_->quit = true;
        SetEvent(waiting_->wanted);
    }
    if (owned_ && fd_ >= 0) ::_close(fd_);
}

bool input_reader::next(std::vector<std::uint8_t> &chunk) {
    if (stop_requested()) {
        chunk.clear();
        return false;
    }
    DWORD count = 0;
    BOOL ok = FALSE;
    DWORD error = 0;
    if (!waiting_) {
        chunk.resize(PIECE);
        const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
        ok = ReadFile(handle, chunk.data(), PIECE, &count, nullptr);
        error = ok ? 0 : GetLastError();
    } else {
        const parked_wait parked;
        if (!waiting_->reading) {
            waiting_->reading = true;
            SetEvent(waiting_->wanted);
        }
        // A stop that came just before the wait began ends it too.
        const HANDLE handles[2] = {waiting_->done, stop_event()};
        const DWORD woke = WaitForMultipleObjects(handles[1] != nullptr ? 2 : 1, handles, FALSE, INFINITE);
        if (woke != WAIT_OBJECT_0) {
            chunk.clear();
            return false;
        }
        waiting_->reading = false;
        count = waiting_->count;
        ok = waiting_->ok;
        error = waiting_->error;
        chunk.assign(waiting_->piece.begin(), waiting_->piece.begin() + count);
    }
    if (stop_requested()) {
        chunk.clear();
        return false;
    }
    // The end of a pipe whose writer has gone.
    if (!ok && error == ERROR_BROKEN_PIPE) count = 0;
    if (!ok && error != ERROR_BROKEN_PIPE) {
        throw usage_error("cannot read " + name_ + ": " + error_text(error == ERROR_ACCESS_DENIED ? EACCES : EIO));
    }
    chunk.resize(count);
    return count > 0;
}

}  // namespace klov::tool
