// Tty32.dll with identifiers and names that name no port: documented
// results, no crash. KLOV32.dll over such a port behaves as over a silent
// line.
#include <windows.h>

#include <gtest/gtest.h>

#include <klov32.h>
#include <tty32.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace {

// The values 0, 5 and 63 are as invalid as the negative ones only while no port is open under
// them, so a test that left a port open could break the loop over this list.
constexpr int32_t kInvalid[] = {-1, -1000, 64, 65, 1000, INT32_MIN, INT32_MAX, 0, 5, 63};

}  // namespace

TEST(Tty32Open, NoNameIsRefused) {
    errno = 0;
    EXPECT_EQ(ttyOpenPort(nullptr, 9600), -1);
    EXPECT_EQ(errno, EINVAL);
    // The null case has just left EINVAL behind; without this reset the empty name would pass on
    // the old value.
    errno = 0;
    EXPECT_EQ(ttyOpenPort("", 9600), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Tty32Open, ARateOutsideTheRangeIsRefusedBeforeThePortIsTouched) {
    // EINVAL, not the ENOENT of a missing port, shows that the rate is judged first, whether or
    // not the machine has a COM1.
    for (int32_t baud : {0, -1, 1, 49, 12000001, INT32_MAX}) {
        errno = 0;
        EXPECT_EQ(ttyOpenPort("COM1", baud), -1) << baud;
        EXPECT_EQ(errno, EINVAL) << baud;
    }
}

TEST(Tty32Open, APortThatDoesNotExistIsRefused) {
    // A bare name, one with the device prefix and one that is no COM name have to fail alike. The
    // machine must have no COM42 or COM43.
    for (const char *name : {"COM42", "\\\\.\\COM43", "NOSUCHPORT"}) {
        errno = 0;
        EXPECT_EQ(ttyOpenPort(name, 9600), -1) << name;
        EXPECT_EQ(errno, ENOENT) << name;
    }
}

TEST(Tty32Open, ANameLongerThanAPathIsRefused) {
    const std::string name(400, 'C');
    errno = 0;
    EXPECT_EQ(ttyOpenPort(name.c_str(), 9600), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Tty32Identifiers, ThoseThatNameNoOpenPortGiveTheDocumentedResults) {
    const uint8_t bytes[] = {1, 2, 3};
    for (int32_t port : kInvalid) {
        SCOPED_TRACE(port);
        EXPECT_EQ(ttyComStatInQue(port), 0);
        // The value lies above 255, so neither a zero nor a received byte stored in the cell could
        // be mistaken for it.
        int32_t cell = 0x5A5A;
        EXPECT_EQ(ttyReadCommByte(port, &cell), 0);
        EXPECT_EQ(cell, 0x5A5A) << "the cell is not written";
        EXPECT_EQ(ttyFlushComm(port, 0), -1);
        EXPECT_EQ(ttyFlushComm(port, 1), -1);
        EXPECT_EQ(ttyWriteCommBlock(port, bytes, 3), -1);
        EXPECT_EQ(ttyWriteCommBlock(port, bytes, 0), -1);
        EXPECT_EQ(ttyClosePort(port), -1);
    }
}

TEST(Tty32Identifiers, WaitingOnNoPortReturnsAtOnce) {
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(ttyWaitInQue(7, 5000), -1);
    // A timeout of -1 means no limit, so the identifier must be refused before the wait begins or
    // this test would hang.
    EXPECT_EQ(ttyWaitInQue(-1, -1), -1) << "no wait without limit on nothing";
    EXPECT_LT(GetTickCount64() - start, 1000u);
}

TEST(LibraryOverNoPort, TheSlaveFindsNothing) {
    klov_slave_initialize(9, 1);
    uint8_t buffer[512];
    // Starting from 77 shows that the call itself sets the length to 0 when there is no data.
    int32_t length = 77;
    EXPECT_EQ(klov_get_data(9, buffer, &length, static_cast<int32_t>(sizeof buffer)), 0);
    EXPECT_EQ(length, 0);
    // The answer is sent, unnoticed that it went nowhere: its length is that
    // of the response packet under the slave's starting sequence number 0.
    const uint8_t answer[] = {'o', 'k'};
    uint8_t packet[512];
    const int32_t expected =
        klov_make_packet(1, TYPE_RESPONSE, 0, answer, 2, packet, static_cast<int32_t>(sizeof packet));
    // Two data bytes, two header bytes, two check bytes, DLE STX and DLE ETX make 10; a doubled
    // DLE would add to that.
    ASSERT_GE(expected, 10);
    EXPECT_EQ(klov_send_response(9, answer, 2), expected);
}

TEST(LibraryOverNoPort, TheMasterSendsRetransmitsAndGivesUp) {
    ASSERT_EQ(klov_get_retries(1), 1);
    const uint8_t payload[] = {'h', 'i'};
    ASSERT_EQ(klov_send_data(-1, 2, 20, 2, payload, 2), 1);
    uint8_t buffer[512];
    int32_t length = 0;
    int32_t result = 0;
    const ULONGLONG start = GetTickCount64();
    // A result of 0 means still waiting, so the master is polled until it decides. The limit of
    // 5000 ms turns an endless wait into a failure of the check on the result.
    while ((result = klov_get_response(-1, buffer, &length, static_cast<int32_t>(sizeof buffer))) == 0 &&
           GetTickCount64() - start < 5000) {
        Sleep(1);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(klov_get_retries(0), 2);
    EXPECT_GE(GetTickCount64() - start, 60u) << "three timeouts of more than 20 ms";
}
