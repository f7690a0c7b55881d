// One answer, one verdict: each kind of answer to an initialize, fed to the
// blocking initialize of the thirteen, to the line's initialize polled by
// the caller and to the line's whole initialize (klov_line_initialize), gets the
// same verdict from both (the rule of rules::accept_answer), and an answer
// with data is refused with a reason of its own.
#include <klov32.h>

#include <cstdint>
#include <vector>

#include "master/packet_helpers.hpp"
#include "support/fakes.hpp"

namespace klov::testing {
namespace {

constexpr std::int32_t kPort = 2;

struct Case {
    const char *name;
    // What the slave sends after every initialize it gets; empty for
    // nothing.
    Bytes answer;
    bool acknowledged;
    // The line's reason when the initialize failed.
    std::int32_t reason;
    // The reason of the line's event for the answer (0 when none is
    // dropped).
    std::int32_t dropped_as;
};

const std::vector<Case> &cases() {
    static const std::vector<Case> all{
        {"acknowledgement", packet(1, TYPE_ACK, 0), true, KLOV_ERR_NONE, 0},
        {"response without payload", packet(1, TYPE_RESPONSE, 0), true, KLOV_ERR_NONE, 0},
        {"response with a payload", packet(1, TYPE_RESPONSE, 0, hex("78")), false, KLOV_ERR_NOT_ACKED,
         KLOV_ERR_NOT_ACKED},
        {"acknowledgement with a payload", packet(1, TYPE_ACK, 0, hex("4F 4B")), false, KLOV_ERR_NOT_ACKED,
         KLOV_ERR_NOT_ACKED},
        {"acknowledgement under sequence number 1", packet(1, TYPE_ACK, 1), false, KLOV_ERR_NO_ANSWER,
         KLOV_ERR_SEQUENCE},
        {"acknowledgement from address 2", packet(2, TYPE_ACK, 0), false, KLOV_ERR_NO_ANSWER, KLOV_ERR_ADDRESS},
        {"data packet", packet(1, TYPE_DATA, 0), false, KLOV_ERR_NO_ANSWER, KLOV_ERR_TYPE},
        {"damaged acknowledgement", frame(hex("01 02 00 00")), false, KLOV_ERR_NO_ANSWER, KLOV_ERR_CHECK},
        {"silence", {}, false, KLOV_ERR_NO_ANSWER, 0},
    };
    return all;
}

void KLOV32_CALL record_reason(void *context, const klov_event *e) {
    if (e->kind == KLOV_EVENT_DROPPED) static_cast<std::vector<std::int32_t> *>(context)->push_back(e->reason);
}

class InitializeVerdict : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        clock.step = 1;
    }
    void answer_with(const Bytes &answer) {
        port.on_write = [this, answer](const Bytes &) { port.feed(answer); };
    }
};

TEST_F(InitializeVerdict, TheThirteenAndTheLineAgree) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        SetUp();
        answer_with(c.answer);
        EXPECT_EQ(klov_master_initialize(kPort), c.acknowledged ? 1 : 0);
        const std::size_t thirteen_sent = port.writes().size();

        SetUp();
        answer_with(c.answer);
        klov_line *line = klov_line_new(kPort);
        ASSERT_NE(line, nullptr);
        std::vector<std::int32_t> dropped;
        klov_line_set_observer(line, record_reason, &dropped);
        ASSERT_EQ(klov_line_send_init(line, 1, 3000, 2), 1);
        // Room for any payload: the verdict does not depend on it, and an
        // answer to an initialize writes nothing there.
        Bytes buffer(KLOV_PACKET_MAX, 0xEE);
        std::int32_t length = -7;
        std::int32_t result = 0;
        for (int polls = 0; result == 0 && polls < 100000; ++polls) {
            result = klov_line_get_response(line, buffer.data(), &length, static_cast<std::int32_t>(buffer.size()));
        }
        EXPECT_EQ(result, c.acknowledged ? 1 : -1);
        EXPECT_EQ(klov_line_error(line), c.reason);
        EXPECT_EQ(port.writes().size(), thirteen_sent) << "the same transmissions";
        EXPECT_EQ(buffer, Bytes(KLOV_PACKET_MAX, 0xEE));
        EXPECT_EQ(length, c.acknowledged ? 0 : -7);
        if (c.dropped_as != 0) {
            ASSERT_FALSE(dropped.empty());
            EXPECT_EQ(dropped.front(), c.dropped_as);
        } else {
            EXPECT_TRUE(dropped.empty());
        }
        klov_line_free(line);

        // The whole initialize on a line, which the tool runs.
        SetUp();
        answer_with(c.answer);
        line = klov_line_new(kPort);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(klov_line_initialize(line, KLOV_INIT_ADDRESS, KLOV_INIT_TIMEOUT_MS, KLOV_INIT_RETRIES),
                  c.acknowledged ? 1 : -1);
        EXPECT_EQ(klov_line_error(line), c.reason);
        EXPECT_EQ(port.writes().size(), thirteen_sent) << "the same transmissions";
        klov_line_free(line);
    }
}

TEST_F(InitializeVerdict, AfterTheInitializeEndedTheDataRuleTakesALateAnswer) {
    // The blocking initialize refuses the answer with data; once it has
    // returned, a poll with a buffer takes the same answer as any matching
    // answer (the thirteen's acceptance does not look at the exchange).
    answer_with(packet(1, TYPE_RESPONSE, 0, hex("4F 4B")));
    ASSERT_EQ(klov_master_initialize(kPort), 0);
    port.on_write = nullptr;
    port.feed(packet(1, TYPE_RESPONSE, 0, hex("4F 4B")));
    Bytes buffer(8, 0);
    std::int32_t length = 0;
    EXPECT_EQ(klov_get_response(kPort, buffer.data(), &length, static_cast<std::int32_t>(buffer.size())), 1);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(buffer[0], 0x4F);
}

}  // namespace
}  // namespace klov::testing
