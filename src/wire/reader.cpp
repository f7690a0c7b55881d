#include "wire/reader.hpp"

#include <algorithm>

namespace klov::wire {

const char *kind_name(outcome_kind kind) {
    switch (kind) {
    case outcome_kind::frame:
        return "frame";
    case outcome_kind::stray:
        return "stray";
    case outcome_kind::unfinished:
        return "unfinished";
    case outcome_kind::overlong:
        return "overlong";
    }
    return "frame";
}

const char *check_name(codec::body_verdict verdict) {
    switch (verdict) {
    case codec::body_verdict::ok:
        return "ok";
    case codec::body_verdict::short_body:
        return "short";
    case codec::body_verdict::long_body:
        return "long";
    case codec::body_verdict::bad_sum:
        return "bad sum";
    case codec::body_verdict::bad_second_sum:
        return "bad second sum";
    }
    return "ok";
}

void reader::begin_item(holding what, std::uint64_t begin, std::int64_t tag) {
    holding_ = what;
    item_begin_ = begin;
    item_tag_ = tag;
    wire_length_ = 0;
    dropped_pairs_ = 0;
}

void reader::emit(outcome &out, outcome_kind kind, std::uint64_t end) {
    out = outcome{};
    out.kind = kind;
    out.begin = item_begin_;
    out.end = end;
    out.tag = item_tag_;
    // An unfinished packet ends before the DLE of the DLE STX that cut it,
    // which was kept already.
    const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(wire_length_, end - item_begin_));
    out.wire = std::span<const std::uint8_t>(wire_.data(), shown);
    out.wire_cut = end - item_begin_ > shown;
    if (kind != outcome_kind::stray) {
        out.dropped_pairs = dropped_pairs_;
        out.dropped_at = dropped_at_;
    }
    holding_ = holding::nothing;
    wire_length_ = 0;
    dropped_pairs_ = 0;
}

bool reader::read(std::span<const std::uint8_t> &bytes, std::int64_t tag, outcome &out) {
    while (!bytes.empty()) {
        const std::uint8_t byte = bytes.front();
        const bool pair = framer_.escape_pending();
        // A DLE STX closes what is held, and the STX is taken by the next
        // call, so that the outcome's bytes stay as they are until then.
        if (pair && byte == codec::STX && holding_ != holding::nothing) {
            emit(out, holding_ == holding::stray ? outcome_kind::stray : outcome_kind::unfinished, escape_offset_);
            return true;
        }
        // Stray bytes go out in pieces that fit the storage: a DLE pair adds
        // two at once, a DLE alone nothing yet.
        const std::size_t adds = pair ? 2 : (byte == codec::DLE ? 0 : 1);
        if (holding_ == holding::stray && wire_length_ + adds > wire_.size()) {
            emit(out, outcome_kind::stray, item_begin_ + wire_length_);
            return true;
        }
        bytes = bytes.subspan(1);
        const std::uint64_t at = offset_++;
        switch (framer_.take(byte)) {
        case step::escape:
            escape_offset_ = at;
            escape_tag_ = tag;
            // Outside a packet the DLE waits: it may open the next one.
            if (holding_ == holding::packet) {
                keep(byte);
            }
            break;
        case step::outside:
            if (holding_ == holding::nothing) {
                begin_item(holding::stray, pair ? escape_offset_ : at, pair ? escape_tag_ : tag);
            }
            if (pair) {
                keep(codec::DLE);
            }
            keep(byte);
            break;
        case step::start:
            begin_item(holding::packet, escape_offset_, escape_tag_);
            keep(codec::DLE);
            keep(byte);
            break;
        case step::stored:
            keep(byte);
            break;
        case step::dropped_pair:
            keep(byte);
            if (dropped_pairs_ < dropped_at_.size()) {
                dropped_at_[dropped_pairs_] = escape_offset_;
            }
            ++dropped_pairs_;
            break;
        case step::end: {
            keep(byte);
            emit(out, outcome_kind::frame, at + 1);
            out.body = framer_.body();
            out.check = codec::check_body(out.body.data(), static_cast<std::int32_t>(out.body.size()));
            return true;
        }
        case step::overlong:
            keep(byte);
            emit(out, outcome_kind::overlong, at + 1);
            return true;
        }
    }
    return false;
}

bool reader::flush_stray(outcome &out) {
    if (holding_ != holding::stray || wire_length_ == 0) {
        return false;
    }
    emit(out, outcome_kind::stray, item_begin_ + wire_length_);
    return true;
}

bool reader::finish(outcome &out) {
    if (holding_ == holding::packet) {
        emit(out, outcome_kind::unfinished, offset_);
        out.at_end = true;
        framer_.reset();
        return true;
    }
    if (framer_.escape_pending() && !framer_.in_packet()) {
        // A lone DLE at the very end is a stray byte like the ones before it.
        if (holding_ == holding::stray && wire_length_ + 1 > wire_.size()) {
            return flush_stray(out);
        }
        if (holding_ == holding::nothing) {
            begin_item(holding::stray, escape_offset_, escape_tag_);
        }
        keep(codec::DLE);
        framer_.reset();
    }
    if (flush_stray(out)) {
        return true;
    }
    framer_.reset();
    holding_ = holding::nothing;
    return false;
}

}  // namespace klov::wire
