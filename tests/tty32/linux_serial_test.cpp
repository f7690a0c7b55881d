// The latency timer of USB adapters in sysfs, against a fixture tree made
// by the test in place of /sys, and low latency on a pseudo-terminal whose
// name the fixture gives a latency timer.
#include "posix/linux_serial.h"
#include "kernel_rate.h"
#include "pty.hpp"

#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace tty32::linux_serial;

class Sysfs : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tty32-sysfs-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    // Gives the tty `name` a latency timer file holding `text` at one of
    // the places sysfs shows it.
    fs::path add_timer(const std::string &name, const std::string &text, bool usb_serial_bus = false) {
        const fs::path dir =
            usb_serial_bus ? root / "bus/usb-serial/devices" / name : root / "class/tty" / name / "device";
        fs::create_directories(dir);
        std::ofstream(dir / "latency_timer") << text;
        return dir / "latency_timer";
    }

    static std::string contents(const fs::path &file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path root;
};

TEST_F(Sysfs, TheTimerIsReadWhereverSysfsShowsIt) {
    add_timer("ttyUSB0", "16\n");
    add_timer("ttyUSB1", "2\n", true);
    EXPECT_EQ(latency_timer(root.c_str(), "ttyUSB0"), 16);
    EXPECT_EQ(latency_timer(root.c_str(), "ttyUSB1"), 2);
}

TEST_F(Sysfs, ADeviceWithoutATimerOrABadNameHasNone) {
    add_timer("ttyUSB0", "16\n");
    for (const char *name : {"ttyS0", "", "../ttyUSB0", "class/tty/ttyUSB0"}) {
        errno = 0;
        EXPECT_EQ(latency_timer(root.c_str(), name), -1) << name;
        EXPECT_EQ(errno, ENOENT) << name;
        EXPECT_EQ(set_latency_timer(root.c_str(), name, 1), ENOENT) << name;
    }
}

TEST_F(Sysfs, ATimerThatDoesNotHoldANumberIsAnError) {
    add_timer("ttyUSB0", "fast\n");
    errno = 0;
    EXPECT_EQ(latency_timer(root.c_str(), "ttyUSB0"), -1);
    EXPECT_EQ(errno, EIO);
}

TEST_F(Sysfs, SettingTheTimerWritesItsMilliseconds) {
    const fs::path file = add_timer("ttyUSB0", "16\n");
    EXPECT_EQ(set_latency_timer(root.c_str(), "ttyUSB0", 1), 0);
    EXPECT_EQ(contents(file), "1\n");
    EXPECT_EQ(latency_timer(root.c_str(), "ttyUSB0"), 1);
}

// A pty has no ASYNC_LOW_LATENCY; where sysfs shows a timer for its name,
// that is set, otherwise low latency is refused.
TEST_F(Sysfs, LowLatencyTakesWhereverEitherWayExists) {
    const klov::line::pty_pair pty;
    const int slave = pty.device_fd();
    const fs::path file = add_timer("ttyUSB3", "16\n");
    EXPECT_EQ(enable_low_latency(slave, root.c_str(), "ttyUSB3"), 0);
    EXPECT_EQ(contents(file), "1\n");

    EXPECT_EQ(enable_low_latency(slave, root.c_str(), "ttyUSB4"), ENOTTY) << "neither way exists";

    // A timer that cannot be written (here a directory in its place; root
    // may write any file) is reported with the errno of the write.
    fs::create_directories(root / "class/tty/ttyUSB5/device/latency_timer");
    EXPECT_EQ(enable_low_latency(slave, root.c_str(), "ttyUSB5"), EISDIR);
}

TEST(LinuxSerial, RS485OnAPtyIsRefusedWithEnotty) {
    const klov::line::pty_pair pty;
    SKIP_WITHOUT_TERMIOS2(pty.device_fd());
    EXPECT_EQ(enable_rs485(pty.device_fd()), ENOTTY);
}

}  // namespace
