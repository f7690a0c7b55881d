// Stray bytes as a person reads them: one line per run of bytes outside any
// packet, not one per read. The decoder reports stray bytes at the end of
// each run the line hands on, and a paced line or a slow device hands them
// on a byte or a few at a time; this joins the stray events of one side that
// follow each other within STRAY_GAP_US, with no other event between them,
// into one event, up to STRAY_RUN_MAX bytes.
//
// It serves text lines, which a person reads. JSON keeps one object per
// event of the decoder, as the wire reader and the Wireshark dissector give
// them: a joiner made with join false passes every event on as it is.
//
// The joining depends only on the times and order of the runs, so a live
// watch and the replay of its capture print the same lines. A live watch
// also calls idle() while the line is quiet, so that a run is shown once
// the gap has passed, without waiting for the next bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "traffic.hpp"

namespace klov::monitor {

// A pause longer than this ends a run of stray bytes.
inline constexpr std::int64_t STRAY_GAP_US = 100'000;
// The most bytes one stray line shows; a longer run goes on in the next.
inline constexpr std::size_t STRAY_RUN_MAX = 256;

class stray_joiner {
public:
    explicit stray_joiner(bool join = true) : join_(join) {}

    // The events the decoder gave for a run seen at time_us, into out as
    // they are to be printed: a held run first when the pause before this
    // one ended it, stray events joined, every other event as it is.
    void add(std::int64_t time_us, std::vector<event> events, std::vector<event> &out);
    // The line was quiet up to time_us: a held run whose pause has passed
    // goes to out.
    void idle(std::int64_t time_us, std::vector<event> &out);
    // The end: the held run goes to out.
    void finish(std::vector<event> &out);

private:
    void release(std::vector<event> &out);

    bool join_;
    std::optional<event> held_;
    std::int64_t last_us_ = 0;  // when the held run's last bytes came
};

}  // namespace klov::monitor
