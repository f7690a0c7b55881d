// The thirteen exports: thin wrappers over the internals, on the default
// line context. The pointer checks live here, once: a call that gives NULL
// where it also says there are bytes to read or room to write gets the
// function's failure result before anything is read, written or changed, so
// the internals may take every pointer they are handed as valid. A call
// that talks to a port gives the default context that port first.
#include <klov32.h>

#include "codec/builder.hpp"
#include "codec/constants.hpp"
#include "codec/parser.hpp"
#include "log/traffic_log.hpp"
#include "master/master.hpp"
#include "slave/slave.hpp"
#include "state.hpp"
#include "wire/find_frame.hpp"

namespace {

constexpr int32_t DLL_VERSION = 100;

// NULL is a valid pointer only where nothing is to be read or written
// through it.
bool missing(const void *pointer, int32_t count) { return pointer == nullptr && count > 0; }

// The default context, on the tty32 port of this call.
klov::line_context &on_port(int32_t port) {
    klov::state.port = klov::link::line_port::tty32(port);
    return klov::state;
}

}  // namespace

extern "C" {

KLOV32_API int32_t KLOV32_CALL klov_send_data(int32_t port, int32_t address, uint32_t timeout_ms, int32_t retries,
                                              const uint8_t *data, int32_t length) {
    if (missing(data, length)) {
        return 0;
    }
    return klov::master::send_data(on_port(port), address, timeout_ms, retries, data, length);
}

KLOV32_API int32_t KLOV32_CALL klov_get_response(int32_t port, uint8_t *buffer, int32_t *length, int32_t buffer_size) {
    if (length == nullptr || missing(buffer, buffer_size)) {
        return -1;
    }
    return klov::master::get_response(on_port(port), buffer, length, buffer_size);
}

KLOV32_API int32_t KLOV32_CALL klov_master_initialize(int32_t port) {
    return klov::master::master_initialize(on_port(port));
}

KLOV32_API int32_t KLOV32_CALL klov_get_retries(int32_t reset) { return klov::master::get_retries(klov::state, reset); }

KLOV32_API int32_t KLOV32_CALL klov_get_dll_version(void) { return DLL_VERSION; }

KLOV32_API int32_t KLOV32_CALL klov_get_data(int32_t port, uint8_t *buffer, int32_t *length, int32_t buffer_size) {
    if (length == nullptr || missing(buffer, buffer_size)) {
        return 0;
    }
    return klov::slave::get_data(on_port(port), buffer, length, buffer_size);
}

KLOV32_API int32_t KLOV32_CALL klov_send_response(int32_t port, const uint8_t *data, int32_t length) {
    if (missing(data, length)) {
        return 0;
    }
    return klov::slave::send_response(on_port(port), data, length);
}

KLOV32_API int32_t KLOV32_CALL klov_slave_initialize(int32_t /*port*/, int32_t address) {
    return klov::slave::slave_initialize(klov::state, address);
}

KLOV32_API int32_t KLOV32_CALL klov_make_packet(int32_t address, int32_t type, int32_t sequence, const uint8_t *data,
                                                int32_t length, uint8_t *output, int32_t output_size) {
    if (missing(data, length) || missing(output, output_size)) {
        return -1;
    }
    return klov::codec::make_packet(address, type, sequence, data, length, output, output_size);
}

KLOV32_API int32_t KLOV32_CALL klov_validate_data(int32_t /*port*/, uint8_t *buffer, int32_t *length,
                                                  int32_t buffer_size) {
    if (length == nullptr || missing(buffer, *length) || missing(buffer, buffer_size)) {
        return 0;
    }
    return klov::slave::validate_data(klov::state, buffer, length, buffer_size);
}

KLOV32_API int32_t KLOV32_CALL klov_build_response(int32_t /*port*/, const uint8_t *data, int32_t length,
                                                   uint8_t *output) {
    if (output == nullptr || missing(data, length)) {
        return 0;
    }
    return klov::slave::build_response(klov::state, data, length, output);
}

KLOV32_API int32_t KLOV32_CALL is_klov_packet(int32_t /*port*/, const uint8_t *data, int32_t length) {
    if (missing(data, length)) {
        return 0;
    }
    return klov::codec::is_klov_packet(klov::state.buffer_decoder, data, length);
}

KLOV32_API int32_t KLOV32_CALL klov_master_build_packet(int32_t /*port*/, int32_t address, uint32_t /*timeout_ms*/,
                                                        int32_t /*retries*/, const uint8_t *data, int32_t length,
                                                        uint8_t *output) {
    // Refused before the address is selected, so nothing of the master's
    // state changes.
    if (output == nullptr || missing(data, length)) {
        return -1;
    }
    return klov::master::master_build_packet(klov::state, address, data, length, output);
}

KLOV32_API int32_t KLOV32_CALL klov_get_log_failures(int32_t reset) {
    return klov::log::get_records_not_written(reset);
}

KLOV32_API int32_t KLOV32_CALL klov_find_frame(const uint8_t *data, int32_t length, int32_t from,
                                               klov_wire_frame *frame) {
    if (frame == nullptr || missing(data, length) || length < 0 || from < 0 || from > length) {
        return -1;
    }
    return klov::wire::find_frame(data, length, from, *frame);
}

KLOV32_API int32_t KLOV32_CALL klov_payload_fits(int32_t address, const uint8_t *data, int32_t length) {
    // Pure: no context is read or written, so any thread may ask.
    return klov::master::payload_fits(address, data, length) ? 1 : 0;
}

}  // extern "C"
