// The exported C boundary: thin wrappers over the internals.
#include <klov32.h>

#include "codec/builder.hpp"
#include "codec/constants.hpp"
#include "codec/parser.hpp"
#include "master/master.hpp"
#include "slave/slave.hpp"

namespace {
constexpr int32_t DLL_VERSION = 100;
}

extern "C" {

KLOV32_API int32_t KLOV32_CALL klov_send_data(int32_t port, int32_t address, uint32_t timeout_ms, int32_t retries,
                                              const uint8_t *data, int32_t length) {
    return klov::master::send_data(port, address, timeout_ms, retries, data, length);
}

KLOV32_API int32_t KLOV32_CALL klov_get_response(int32_t port, uint8_t *buffer, int32_t *length, int32_t buffer_size) {
    return klov::master::get_response(port, buffer, length, buffer_size);
}

KLOV32_API int32_t KLOV32_CALL klov_master_initialize(int32_t port) { return klov::master::master_initialize(port); }

KLOV32_API int32_t KLOV32_CALL klov_get_retries(int32_t reset) { return klov::master::get_retries(reset); }

KLOV32_API int32_t KLOV32_CALL klov_get_dll_version(void) { return DLL_VERSION; }

KLOV32_API int32_t KLOV32_CALL klov_get_data(int32_t port, uint8_t *buffer, int32_t *length, int32_t buffer_size) {
    return klov::slave::get_data(port, buffer, length, buffer_size);
}

KLOV32_API int32_t KLOV32_CALL klov_send_response(int32_t port, const uint8_t *data, int32_t length) {
    return klov::slave::send_response(port, data, length);
}

KLOV32_API int32_t KLOV32_CALL klov_slave_initialize(int32_t /*port*/, int32_t address) {
    return klov::slave::slave_initialize(address);
}

KLOV32_API int32_t KLOV32_CALL klov_make_packet(int32_t address, int32_t type, int32_t sequence, const uint8_t *data,
                                                int32_t length, uint8_t *output, int32_t output_size) {
    return klov::codec::make_packet(address, type, sequence, data, length, output, output_size);
}

KLOV32_API int32_t KLOV32_CALL klov_validate_data(int32_t /*port*/, uint8_t *buffer, int32_t *length,
                                                  int32_t buffer_size) {
    return klov::slave::validate_data(buffer, length, buffer_size);
}

KLOV32_API int32_t KLOV32_CALL klov_build_response(int32_t /*port*/, const uint8_t *data, int32_t length,
                                                   uint8_t *output) {
    return klov::slave::build_response(data, length, output);
}

KLOV32_API int32_t KLOV32_CALL is_klov_packet(int32_t /*port*/, const uint8_t *data, int32_t length) {
    return klov::codec::is_klov_packet(data, length);
}

KLOV32_API int32_t KLOV32_CALL klov_master_build_packet(int32_t /*port*/, int32_t address, uint32_t /*timeout_ms*/,
                                                        int32_t /*retries*/, const uint8_t *data, int32_t length,
                                                        uint8_t *output) {
    return klov::master::master_build_packet(address, data, length, output);
}

}  // extern "C"
