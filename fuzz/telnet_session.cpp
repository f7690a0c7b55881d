// Feeds a network line's session with what a hostile server might send, in
// chunks of fuzzed sizes, between fuzzed writes and purges. The data never
// outgrows its input, the transmit buffer never overflows, data written
// comes out of a second session unchanged, and the decoder ends every
// subnegotiation value within its bound.
#include <algorithm>
#include <array>
#include <vector>

#include "fuzz_common.hpp"
#include "telnet.h"

using tty32::net::line_protocol;
using tty32::net::line_session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    klov::fuzz::Input input(data, size);
    const line_protocol protocol = input.byte() % 4 == 0 ? line_protocol::raw : line_protocol::telnet;
    line_session session(protocol);
    line_session peer(protocol);
    peer.sent(peer.pending_size());
    std::array<std::uint8_t, 4096> out{};
    std::vector<std::uint8_t> written;
    std::vector<std::uint8_t> delivered;
    std::size_t offset = 1;
    while (offset < size) {
        const std::uint8_t action = data[offset++];
        const std::size_t chunk = std::min<std::size_t>(size - offset, 1 + action % 64);
        switch (action >> 6) {
        case 0:
        case 1: {
            // Bytes from the server, decoded in place as the back end does.
            std::array<std::uint8_t, 64> buffer{};
            std::copy_n(data + offset, chunk, buffer.begin());
            const std::size_t got = session.receive(buffer.data(), chunk, buffer.data());
            KLOV_FUZZ_CHECK(got <= chunk);
            break;
        }
        case 2: {
            // Data from the application; what the session takes must reach a
            // peer session unchanged.
            const std::size_t taken = session.queue_data(data + offset, chunk);
            KLOV_FUZZ_CHECK(taken <= chunk);
            written.insert(written.end(), data + offset, data + offset + taken);
            break;
        }
        default:
            session.queue_purge(static_cast<std::uint8_t>(1 + action % 3));
            break;
        }
        offset += chunk;
        KLOV_FUZZ_CHECK(session.pending_size() <= line_session::TRANSMIT_ROOM);
        // The network takes some of what waits.
        const std::size_t sent = std::min<std::size_t>(session.pending_size(), action);
        if (sent > 0) {
            const std::size_t got = peer.receive(session.pending(), sent, out.data());
            delivered.insert(delivered.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got));
            session.sent(sent);
        }
    }
    const std::size_t rest = session.pending_size();
    const std::size_t got = peer.receive(session.pending(), rest, out.data());
    delivered.insert(delivered.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got));
    session.sent(rest);
    // Answers and commands the session queued are not data; what the
    // application wrote is, in order, whatever the server sent meanwhile.
    KLOV_FUZZ_CHECK(delivered == written);
    return 0;
}
