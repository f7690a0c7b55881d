// libmodbus RTU on the same line: the client reads holding registers, as
// many as the klov32 slave answers bytes (at most 125), from the server.
#include <modbus.h>

#include <errno.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "roles.hpp"

namespace klov::bench {

namespace {

modbus_t *modbus_open(const options &o) {
    modbus_t *ctx = modbus_new_rtu(o.device.c_str(), o.baud, 'N', 8, 1);
    // The calls run left to right and stop at the first that fails, so errno still belongs to that
    // call when the message is built. The address is set before connecting: the server answers to
    // it and the client sends its requests to it.
    if (ctx == nullptr || modbus_set_slave(ctx, ADDRESS) != 0 || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "libmodbus: %s\n", modbus_strerror(errno));
        std::exit(1);
    }
    // The longest answer at the slowest rate takes about 270 ms on the wire.
    modbus_set_response_timeout(ctx, o.timeout_ms / 1000, (o.timeout_ms % 1000) * 1000);
    return ctx;
}

}  // namespace

int modbus_server(const options &o) {
    modbus_t *ctx = modbus_open(o);
    modbus_mapping_t *mapping = modbus_mapping_new(0, 0, MAX_MODBUS_REGISTERS, 0);
    const std::vector<std::uint8_t> payload = payload_bytes(2 * MAX_MODBUS_REGISTERS);
    for (int r = 0; r < MAX_MODBUS_REGISTERS; ++r) {
        // Modbus sends a register high byte first, so payload byte 2r goes into the high half and
        // the registers leave in payload order: bytes 0x12 and 0x34 make 0x1234.
        mapping->tab_registers[r] = static_cast<std::uint16_t>(payload[static_cast<std::size_t>(2 * r)] << 8 |
                                                               payload[static_cast<std::size_t>(2 * r + 1)]);
    }
    say("ready");
    std::array<std::uint8_t, MODBUS_RTU_MAX_ADU_LENGTH> query{};
    measure m;
    int answered = 0;
    // Only answers that went out count; a receive that fails or brings nothing to answer goes
    // round again without bringing the loop nearer its end.
    while (answered < o.warmup + o.count) {
        if (answered == o.warmup) {
            m.begin();
        }
        const int length = modbus_receive(ctx, query.data());
        if (length > 0 && modbus_reply(ctx, query.data(), length, mapping) > 0) {
            ++answered;
        }
    }
    m.end();
    m.print(o.count);
    say("done");
    wait_for_driver();
    modbus_mapping_free(mapping);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}

int modbus_client(const options &o) {
    modbus_t *ctx = modbus_open(o);
    const int registers = modbus_registers(o.payload, o.answer);
    std::array<std::uint16_t, MAX_MODBUS_REGISTERS> values{};
    measure m;
    int failures = 0;
    for (int i = 0; i < o.warmup + o.count; ++i) {
        if (i == o.warmup) {
            m.begin();
        }
        // Anything but the full number of registers is a failure, including the -1 that libmodbus
        // returns on a timeout; warm-up reads are counted too.
        if (modbus_read_registers(ctx, 0, registers, values.data()) != registers) {
            ++failures;
        }
    }
    m.end();
    m.print(o.count);
    std::printf("failures %d\nretries 0\n", failures);
    say("done");
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}

}  // namespace klov::bench
