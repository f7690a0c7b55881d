// The library's whole process-wide state: one record, defined once in
// state.cpp and constant-initialised, so that it holds its starting values
// from the moment the image is loaded. Each member keeps the name the
// protocol gives it; the module that owns a member is the only writer.
#pragma once

#include "codec/decoder.hpp"
#include "link/timer.hpp"
#include "log/traffic_log.hpp"
#include "master/master.hpp"
#include "slave/slave.hpp"

namespace klov {

struct library_state {
    master::master_record master_state;
    slave::slave_record slave_state;
    // Fed from the serial port by the link.
    codec::packet_decoder serial_decoder;
    // Fed from caller buffers by decode_buffer_packet.
    codec::packet_decoder buffer_decoder;
    link::timer_record link_timer;
    // Where a log record is composed; nothing in it outlives a record.
    log::record_areas log_areas;
};

extern constinit library_state state;

}  // namespace klov
