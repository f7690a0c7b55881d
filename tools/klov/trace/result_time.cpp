/*
 * Turns steady clock times into microseconds since a start, and those into a text prefix or JSON
 * fields.
 */
#include "result_time.hpp"

namespace klov::tool {

result_time::result_time(clock::time_point start, bool wall, bool shown)
    : start_(start), style_(wall ? monitor::wall_time_from(start) : monitor::time_style{}), shown_(shown) {}

std::int64_t result_time::us(clock::time_point at) const {
    return std::chrono::duration_cast<std::chrono::microseconds>(at - start_).count();
}

std::string result_time::prefix(std::int64_t time_us) const {
    return shown_ ? monitor::time_text(time_us, style_) + "  " : std::string();
}

void result_time::add_to(nlohmann::json &object, std::int64_t time_us) const {
    object["time_us"] = time_us;
    // Adds the elapsed time to the start's wall time: 1500000 gives a moment 1.5 s after it.
    if (style_.wall) object["time"] = monitor::iso_time(style_.start_epoch_us + time_us);
}

}  // namespace klov::tool
