#include "log/traffic_log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/platform.hpp"

namespace klov::log {

namespace {

// Writes records without printf, so that no locale, no allocation and no
// buffer of the C library is involved.
class record_writer {
public:
    explicit record_writer(char *out) : out_(out) {}

    void text(const char *s) {
        const std::size_t n = std::strlen(s);
        std::memcpy(out_ + pos_, s, n);
        pos_ += n;
    }
    // Zero-filled to width digits ("%02d", "%03d").
    void digits(int value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            out_[pos_ + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        pos_ += static_cast<std::size_t>(width);
    }
    // Left-aligned and filled with spaces to width, never cut ("%-Ns").
    void padded(const char *s, std::size_t n, std::size_t width) {
        std::memcpy(out_ + pos_, s, n);
        pos_ += n;
        while (n < width) {
            out_[pos_++] = ' ';
            ++n;
        }
    }
    // A non-negative number below 10000, left-aligned in 4 characters ("%-4d").
    void number_left4(int value) {
        char buf[4];
        int n = 0;
        do {
            buf[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0 && n < 4);
        char text[4];
        for (int i = 0; i < n; ++i) {
            text[i] = buf[n - 1 - i];
        }
        padded(text, static_cast<std::size_t>(n), 4);
    }
    std::size_t size() const { return pos_; }

private:
    char *out_;
    std::size_t pos_ = 0;
};

// "%+04d|" of the byte read as a signed 8-bit value: always five characters.
void list_entry(char *out, std::uint8_t byte) {
    const int value = static_cast<std::int8_t>(byte);
    const int magnitude = value < 0 ? -value : value;
    out[0] = value < 0 ? '-' : '+';
    out[1] = static_cast<char>('0' + magnitude / 100);
    out[2] = static_cast<char>('0' + magnitude / 10 % 10);
    out[3] = static_cast<char>('0' + magnitude % 10);
    out[4] = '|';
}

}  // namespace

std::size_t compose_record(record_areas &a, std::int32_t direction, const std::uint8_t *data, std::int32_t length) {
    const std::int32_t n = std::clamp(length, 0, static_cast<std::int32_t>(MAX_FRAME));
    const auto count = static_cast<std::size_t>(n);

    a.copy_area.fill(0);
    a.list_area.fill(0);
    if (count > 0) {
        std::memcpy(a.copy_area.data(), data, count);
    }
    for (std::size_t i = 0; i < count; ++i) {
        list_entry(a.list_area.data() + 5 * i, a.copy_area[i]);
    }
    // The raw text ends before the first byte 0; the copy area always holds
    // a 0 behind the frame.
    const auto *raw = reinterpret_cast<const char *>(a.copy_area.data());
    const std::size_t raw_length = std::strlen(raw);

    // The time is read after the byte list is composed.
    const platform::wall_time now = platform::local_time();
    const bool tx = direction != RX;

    // The record starts behind the first character of the line area, which
    // is kept for the line feed that ends a cut record (log_traffic).
    record_writer w(a.line_area.data() + 1);
    w.text("Time=");
    w.digits(now.hour, 2);
    w.text(":");
    w.digits(now.minute, 2);
    w.text(":");
    w.digits(now.second, 2);
    w.text(".");
    w.digits(now.millisecond, 3);
    w.text(tx ? " Tx=" : " Rx=");
    w.padded(raw, raw_length, 30);
    w.text(tx ? " TxBytes= " : " RxBytes= ");
    w.padded(a.list_area.data(), 5 * count, 20);
    w.text(tx ? " BytesSent=" : " BytesRecd=");
    w.number_left4(n);
    w.text("\n");
    a.line_area[w.size() + 1] = '\0';
    return w.size();
}

namespace {

// Writes until every byte is taken or a write takes none (a full disk, an
// error). Returns how many were taken. One write for any record while the
// disk has room.
std::size_t append_all(platform::log_handle file, const char *bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const std::size_t n = platform::write_to_log(file, bytes + done, size - done);
        if (n == 0) {
            break;
        }
        done += n;
    }
    return done;
}

// The two facts the log keeps between records, about the one file that
// every line of the process writes to; atomic, since lines on several
// threads write records. The last record this process wrote was cut short
// (a full disk): its line has no line feed yet.
std::atomic<bool> last_record_cut{false};
// Records that the log did not take whole while its directory existed (the
// file could not be opened, or a write fell short), so that a program can
// say once that records are being lost. Stops at INT32_MAX.
std::atomic<std::int32_t> records_not_written{0};

void count_record_not_written() {
    std::int32_t count = records_not_written.load(std::memory_order_relaxed);
    while (count < INT32_MAX &&
           !records_not_written.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) {
    }
}

}  // namespace

void log_traffic(std::int32_t direction, const std::uint8_t *data, std::int32_t length) {
    // The caller may look at errno after the port call that this record
    // follows; the log's own failures must not change it.
    const int saved_errno = errno;
    // The directory is tested anew for every record, so that creating or
    // removing it switches the log on or off while applications run. A stat
    // of a missing directory is the cheapest test there is (about 1.2 us
    // here, against 1.9 us for the open that would fail in its place), and
    // the log is usually off.
    if (!platform::path_exists(platform::log_directory())) {
        errno = saved_errno;
        return;
    }
    const platform::log_handle file = platform::open_log_file(platform::log_file());
    if (file == platform::NO_LOG_FILE) {
        // The log is on but refuses this process (another user's file, a
        // name that is not a regular file of its own): the record is lost,
        // and counted so that the program can say so.
        count_record_not_written();
        errno = saved_errno;
        return;
    }
    record_areas a;
    const std::size_t size = compose_record(a, direction, data, length);
    // After a record that a full disk cut short, a line feed goes first,
    // so that the cut record stands alone on its line and this one starts
    // a line of its own: a reader sees one cut record, never two records
    // joined. The flag is this process's own; a record cut by another
    // process is not seen.
    const bool after_cut = last_record_cut.load(std::memory_order_relaxed);
    char *const start = a.line_area.data() + (after_cut ? 0 : 1);
    const std::size_t count = size + (after_cut ? 1 : 0);
    a.line_area[0] = '\n';
    const std::size_t written = append_all(file, start, count);
    if (written > 0) {
        // Nothing written leaves the file (and the flag) as they were;
        // the line feed alone ends the cut line.
        last_record_cut.store(written < count && !(after_cut && written == 1), std::memory_order_relaxed);
    }
    if (written < count) {
        count_record_not_written();
    }
    platform::close_log_file(file);
    errno = saved_errno;
}

std::int32_t get_records_not_written(std::int32_t reset) {
    if (reset != 0) {
        records_not_written.store(0, std::memory_order_relaxed);
        return 1;
    }
    return records_not_written.load(std::memory_order_relaxed);
}

void forget_log_history() {
    last_record_cut.store(false, std::memory_order_relaxed);
    records_not_written.store(0, std::memory_order_relaxed);
}

}  // namespace klov::log
