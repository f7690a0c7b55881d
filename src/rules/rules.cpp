#include "rules/rules.hpp"

#include <klov32.h>

namespace klov::rules {

body_fields read_body(const std::uint8_t *body, std::int32_t length) {
    body_fields f;
    f.valid = codec::check_body(body, length).ok();
    if (length >= 1) {
        f.address = body[0];
    }
    if (length >= 2) {
        f.type = body[1] & 0x0F;
        f.sequence = body[1] >> 4;
    }
    if (length > codec::BODY_OVERHEAD) {
        f.payload_length = length - codec::BODY_OVERHEAD;
        f.payload = body + 2;
    }
    return f;
}

slave_take take_body(const slave_view &slave, const body_fields &body, std::int32_t buffer_size,
                     responses responses_taken) {
    slave_take take{KLOV_EVENT_DROPPED, KLOV_ERR_NONE, slave.last_sequence};
    if (!body.valid) {
        take.reason = KLOV_ERR_CHECK;
        return take;
    }
    // A payload is never cut short: one that does not fit is not taken.
    if (body.payload_length > buffer_size) {
        take.reason = KLOV_ERR_SIZE;
        return take;
    }
    if (body.address != slave.address) {
        take.reason = KLOV_ERR_ADDRESS;
        return take;
    }
    const bool data = body.type == TYPE_DATA || (body.type == TYPE_RESPONSE && responses_taken == responses::as_data);
    if (data || body.type == TYPE_INIT) {
        take.kind = body.type == TYPE_INIT                 ? KLOV_EVENT_INIT
                    : body.sequence == slave.last_sequence ? KLOV_EVENT_REPEAT
                                                           : KLOV_EVENT_NEW;
        take.last_sequence = answer_sequence(body);
        return take;
    }
    take.reason = KLOV_ERR_TYPE;
    return take;
}

std::int32_t answer_sequence(const body_fields &body) {
    // An initialize restarts the numbering, whatever its own sequence
    // number and payload.
    return body.type == TYPE_INIT ? 0 : body.sequence;
}

master_view waiting_for(const body_fields &body) {
    return {body.address, answer_sequence(body), body.type == TYPE_INIT};
}

answer_verdict accept_answer(const master_view &master, const body_fields &body, std::int32_t buffer_size) {
    if (!body.valid) {
        return {false, KLOV_ERR_CHECK};
    }
    // For data the size comes first, as the buffer is filled (or not)
    // before the fields are looked at. An initialize refuses every payload
    // on its own ground below.
    if (!master.initialize && body.payload_length > buffer_size) {
        return {false, KLOV_ERR_SIZE};
    }
    if (body.address != master.address) {
        return {false, KLOV_ERR_ADDRESS};
    }
    if (body.sequence != master.sequence) {
        return {false, KLOV_ERR_SEQUENCE};
    }
    if (body.type != TYPE_ACK && body.type != TYPE_RESPONSE) {
        return {false, KLOV_ERR_TYPE};
    }
    if (master.initialize && body.payload_length > 0) {
        return {false, KLOV_ERR_NOT_ACKED};
    }
    if (body.payload_length > buffer_size) {
        return {false, KLOV_ERR_SIZE};
    }
    return {true, KLOV_ERR_NONE};
}

}  // namespace klov::rules
