// Line settings of Tty32.dll as the Win32 API reports them: after
// ttyOpenPortEx has set up the COM port named by TTY32_TEST_PORT (a
// pseudo-terminal under Wine), GetCommState on the port shows them. Under
// Wine the port is a pseudo-terminal, which carries 8-bit bytes without
// parity whatever is set, so data bits and parity are not checked there.
#include <windows.h>

#include <gtest/gtest.h>

#include <tty32.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool under_wine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        const char *name = std::getenv("TTY32_TEST_PORT");
        if (name == nullptr) {
            GTEST_SKIP() << "TTY32_TEST_PORT is not set";
        }
        device = name;
    }

    // Opens the port through tty32 and reads the DCB it left on the device
    // (through a handle of its own after the close, since a COM port is
    // opened by one handle at a time). False when tty32 refused.
    bool open_and_read(std::int32_t baud, const char *mode, std::int32_t flags, DCB &dcb) {
        const std::int32_t port = ttyOpenPortEx(device.c_str(), baud, mode, flags);
        if (port < 0) {
            return false;
        }
        EXPECT_EQ(ttyClosePort(port), 0);
        const std::string path = "\\\\.\\" + device;
        const HANDLE handle =
            CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "cannot open " << path << ": " << GetLastError();
            return false;
        }
        dcb = DCB{};
        dcb.DCBlength = sizeof dcb;
        EXPECT_TRUE(GetCommState(handle, &dcb));
        CloseHandle(handle);
        return true;
    }

    std::string device;
};

TEST_F(Settings, RatesModesAndFlowControlAreInTheDcb) {
    struct Case {
        std::int32_t baud;
        const char *mode;
        std::int32_t flags;
        BYTE byte_size;
        BYTE parity;
        BYTE stop_bits;
        bool rtscts;
    };
    const Case cases[] = {
        {9600, "8N1", 0, 8, NOPARITY, ONESTOPBIT, false},
        {19200, "8E1", 0, 8, EVENPARITY, ONESTOPBIT, false},
        {115200, "7O2", 0, 7, ODDPARITY, TWOSTOPBITS, false},
        {57600, "8N1", TTY32_FLOW_RTSCTS, 8, NOPARITY, ONESTOPBIT, true},
        {38400, "8E2", TTY32_FLOW_RTSCTS, 8, EVENPARITY, TWOSTOPBITS, true},
    };
    const bool wine = under_wine();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " at " + std::to_string(c.baud) + (c.rtscts ? " with RTS/CTS" : ""));
        DCB dcb{};
        ASSERT_TRUE(open_and_read(c.baud, c.mode, c.flags, dcb)) << "errno " << errno;
        EXPECT_EQ(dcb.BaudRate, static_cast<DWORD>(c.baud));
        EXPECT_EQ(dcb.StopBits, c.stop_bits);
        EXPECT_EQ(dcb.fOutxCtsFlow != 0, c.rtscts);
        EXPECT_FALSE(dcb.fOutX || dcb.fInX) << "no software flow control";
        // Wine reports RTS/CTS flow control through fOutxCtsFlow only.
        if (!wine) {
            EXPECT_EQ(dcb.fRtsControl == RTS_CONTROL_HANDSHAKE, c.rtscts);
            EXPECT_EQ(dcb.ByteSize, c.byte_size);
            EXPECT_EQ(dcb.Parity, c.parity);
        }
    }
}

// Wine sets a rate outside its list of standard ones only on a device whose
// driver takes a custom divisor, which a pseudo-terminal is not: there the
// open is refused with EINVAL, never left at another rate.
TEST_F(Settings, RatesOutsideTheStandardListAreSetAsAskedOrRefused) {
    for (std::int32_t baud : {74880, 250000}) {
        SCOPED_TRACE(baud);
        DCB dcb{};
        errno = 0;
        const bool opened = open_and_read(baud, "8N1", 0, dcb);
        if (under_wine()) {
            EXPECT_FALSE(opened);
            EXPECT_EQ(errno, EINVAL);
        } else {
            ASSERT_TRUE(opened) << "errno " << errno;
            EXPECT_EQ(dcb.BaudRate, static_cast<DWORD>(baud));
        }
    }
}

TEST_F(Settings, LowLatencyIsRefusedWithEnotty) {
    errno = 0;
    EXPECT_EQ(ttyOpenPortEx(device.c_str(), 9600, "8N1", TTY32_LOW_LATENCY), -1);
    EXPECT_EQ(errno, ENOTTY);
    errno = 0;
    EXPECT_EQ(ttyGetLatencyTimer(device.c_str()), -1);
    EXPECT_EQ(errno, ENOTTY);
}

// RS-485 is RTS_CONTROL_TOGGLE. Wine cannot toggle RTS: it keeps RTS on, so
// there the open is refused with ENOTTY rather than silently not done.
TEST_F(Settings, RS485IsRtsToggleOrAClearRefusal) {
    DCB dcb{};
    errno = 0;
    const bool opened = open_and_read(9600, "8N1", TTY32_RS485, dcb);
    if (under_wine()) {
        EXPECT_FALSE(opened);
        EXPECT_EQ(errno, ENOTTY);
    } else {
        ASSERT_TRUE(opened) << "errno " << errno;
        EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_TOGGLE));
    }
}

// The DCB has no RS-485 turnaround delays and no setting for the receiver
// while sending: ttySetRs485 refuses them with ENOTSUP and leaves the port
// working. RS-485 mode alone is RTS_CONTROL_TOGGLE, which Wine refuses as
// at the open.
TEST_F(Settings, RS485DelaysAreRefusedClearly) {
    const std::int32_t port = ttyOpenPortEx(device.c_str(), 9600, "8N1", 0);
    ASSERT_GE(port, 0) << "errno " << errno;
    struct Case {
        std::int32_t before;
        std::int32_t after;
        std::int32_t flags;
    };
    for (const Case c : {Case{5, 0, 0}, Case{0, 2, 0}, Case{0, 0, TTY32_RS485_RX_DURING_TX}}) {
        errno = 0;
        EXPECT_EQ(ttySetRs485(port, c.before, c.after, c.flags), -1);
        EXPECT_EQ(errno, ENOTSUP) << c.before << " " << c.after << " " << c.flags;
    }
    errno = 0;
    const std::int32_t toggled = ttySetRs485(port, 0, 0, 0);
    if (under_wine()) {
        EXPECT_EQ(toggled, -1);
        EXPECT_EQ(errno, ENOTTY);
    } else {
        EXPECT_EQ(toggled, 0) << "errno " << errno;
    }
    EXPECT_GE(ttyComStatInQue(port), 0) << "a refusal was taken for the loss of the device";
    EXPECT_EQ(ttyClosePort(port), 0);
}

}  // namespace
