/*
 * Keeps a ring of recent answer times and renders one gateway_metrics as JSON or as Prometheus
 * text. Both renderers only read the struct and take utilisation and percentiles from the same
 * functions, so for one copy the two forms agree. The JSON nests slaves in lines in the gateway.
 * The text format wants the samples of a family together, so prometheus_text goes through the
 * lines again for each family below the gateway's own and puts the nesting into labels. The
 * queue's greatest depth and the slave addresses are in the JSON only.
 */
#include "metrics.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace klov::gateway {

// A ring: once SIZE (1024) times are held, the next one replaces the oldest. next_ wraps from 1023
// to 0, while filled_ stops at 1024.
void latency_window::add(double ms) {
    times_[next_] = ms;
    next_ = (next_ + 1) % SIZE;
    filled_ = std::min(filled_ + 1, SIZE);
}

// Works on a copy, since nth_element reorders its range and times_ must keep its order for add to
// replace the oldest. The cost of the copy falls on whoever reads the metrics, while add stays
// cheap.
double latency_window::percentile(double p) const {
    if (filled_ == 0) return 0;
    std::array<double, SIZE> sorted = times_;
    // Slots beyond filled_ still hold 0 and would pull the percentiles down.
    const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(filled_);
    // Nearest rank: the smallest time that at least p % of the times do not
    // exceed.
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(filled_)));
    // With 5 times held, p = 50 gives ceil(2.5) = 3, the third smallest, at index 2. With 10 held,
    // p = 99 gives ceil(9.9) = 10, the largest. p = 0 gives rank 0, which the clamp lifts to 1, so
    // that the index does not fall below 0.
    const auto nth = sorted.begin() + static_cast<std::ptrdiff_t>(std::clamp<std::size_t>(rank, 1, filled_) - 1);
    std::nth_element(sorted.begin(), nth, end);
    return *nth;
}

namespace {

// 1.5 s of wire time in 60 s elapsed is 0.025. A line with no time elapsed yet gives 0 instead of
// a division by zero.
double utilisation(const line_metrics &line) { return line.elapsed_s > 0 ? line.wire_s / line.elapsed_s : 0; }

}  // namespace

nlohmann::json metrics_json(const gateway_metrics &metrics) {
    // Made an object explicitly, so that a gateway without lines gives {} and not null. The same
    // holds for a line without slaves.
    nlohmann::json lines = nlohmann::json::object();
    for (const line_metrics &line : metrics.lines) {
        nlohmann::json slaves = nlohmann::json::object();
        for (const slave_metrics &s : line.slaves) {
            // The name is the key, so of two slaves with one name on a line only the later would
            // show.
            slaves[s.name] = {{"address", s.address},
                              {"online", s.online},
                              {"exchanges", s.exchanges},
                              {"answers", s.answers},
                              {"requests", s.requests},
                              {"retransmissions", s.retransmissions},
                              {"failures", s.failures},
                              {"answer_ms_p50", s.answer_ms.percentile(50)},
                              {"answer_ms_p99", s.answer_ms.percentile(99)}};
        }
        lines[line.name] = {{"open", line.open},
                            {"utilisation", utilisation(line)},
                            {"queue_depth", line.queue_depth},
                            {"queue_max", line.queue_max},
                            {"busy", line.busy},
                            {"reopens", line.reopens},
                            {"slaves", slaves}};
    }
    // nlohmann::json makes an object, not an array, of a list of pairs that each start with a
    // string.
    return {{"gateway", metrics.gateway},
            {"connected", metrics.connected},
            {"connects", metrics.connects},
            {"published", metrics.published},
            {"lines", lines}};
}

namespace {

// A label value with Prometheus's escapes.
std::string label(const std::string &value) {
    // A backslash or quote gets a backslash in front, and a newline becomes a backslash and an n,
    // since a raw one would end the sample's line.
    std::string out;
    for (const char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Collects the text in call order and checks nothing: call family first, then sample for that
// family under the same name. The klov_gateway_ prefix is added here, so callers pass names
// without it.
class exposition {
public:
    // One metric family: its HELP and TYPE, then each sample.
    void family(const std::string &name, const char *type, const std::string &help) {
        out_ << "# HELP klov_gateway_" << name << ' ' << help << "\n# TYPE klov_gateway_" << name << ' ' << type
             << '\n';
    }
    void sample(const std::string &name, const std::string &labels, double value) {
        out_ << "klov_gateway_" << name;
        if (!labels.empty()) out_ << '{' << labels << '}';
        out_ << ' ' << value << '\n';
    }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

}  // namespace

std::string prometheus_text(const gateway_metrics &metrics) {
    exposition e;
    const std::string gw = "gateway=\"" + label(metrics.gateway) + "\"";
    e.family("connected", "gauge", "1 while the broker connection is up");
    e.sample("connected", gw, metrics.connected ? 1 : 0);
    e.family("connects_total", "counter", "Connections made to the broker");
    e.sample("connects_total", gw, static_cast<double>(metrics.connects));
    e.family("published_total", "counter", "Messages handed to the broker");
    e.sample("published_total", gw, static_cast<double>(metrics.published));

    // Each level extends the label text of the one above: gateway, line, slave and, for failures,
    // reason.
    const auto line_label = [&gw](const line_metrics &l) { return gw + ",line=\"" + label(l.name) + "\""; };
    // value is a function from a line to its number. The bool of line_open becomes 1 or 0 on its
    // way into sample's double.
    const auto per_line = [&](const std::string &name, const char *type, const std::string &help, auto value) {
        e.family(name, type, help);
        for (const line_metrics &l : metrics.lines) e.sample(name, line_label(l), value(l));
    };
    per_line("line_open", "gauge", "1 while the line's device is open", [](const line_metrics &l) { return l.open; });
    per_line("line_utilisation", "gauge", "Time of the line's bytes on the wire over the time elapsed",
             [](const line_metrics &l) { return utilisation(l); });
    per_line("line_queue_depth", "gauge", "Requests waiting for the line",
             [](const line_metrics &l) { return static_cast<double>(l.queue_depth); });
    per_line("line_busy_total", "counter", "Requests answered line busy",
             [](const line_metrics &l) { return static_cast<double>(l.busy); });
    per_line("line_reopens_total", "counter", "Times the line's device was opened again after a loss",
             [](const line_metrics &l) { return static_cast<double>(l.reopens); });

    // One header, then a sample for each slave of each line, as the format wants a family in one
    // piece.
    const auto per_slave = [&](const std::string &name, const char *type, const std::string &help, auto value) {
        e.family(name, type, help);
        for (const line_metrics &l : metrics.lines) {
            for (const slave_metrics &s : l.slaves) {
                e.sample(name, line_label(l) + ",slave=\"" + label(s.name) + "\"", value(s));
            }
        }
    };
    per_slave("slave_online", "gauge", "1 while the slave answers", [](const slave_metrics &s) { return s.online; });
    per_slave("exchanges_total", "counter", "Polls and requests that went on the line",
              [](const slave_metrics &s) { return static_cast<double>(s.exchanges); });
    per_slave("answers_total", "counter", "Exchanges the slave answered",
              [](const slave_metrics &s) { return static_cast<double>(s.answers); });
    per_slave("requests_total", "counter", "Requests from the broker",
              [](const slave_metrics &s) { return static_cast<double>(s.requests); });
    per_slave("retransmissions_total", "counter", "Packets sent again",
              [](const slave_metrics &s) { return static_cast<double>(s.retransmissions); });
    per_slave("answer_ms_p50", "gauge", "Median answer time of the recent exchanges, ms",
              [](const slave_metrics &s) { return s.answer_ms.percentile(50); });
    per_slave("answer_ms_p99", "gauge", "99th percentile of the recent answer times, ms",
              [](const slave_metrics &s) { return s.answer_ms.percentile(99); });
    // Written out because the number of samples varies: one for each reason counted. A slave
    // without failures has no sample here, and without any failures just the header stands.
    e.family("failures_total", "counter", "Failed exchanges by reason");
    for (const line_metrics &l : metrics.lines) {
        for (const slave_metrics &s : l.slaves) {
            for (const auto &[reason, count] : s.failures) {
                e.sample("failures_total",
                         line_label(l) + ",slave=\"" + label(s.name) + "\",reason=\"" + label(reason) + "\"",
                         static_cast<double>(count));
            }
        }
    }
    return e.text();
}

}  // namespace klov::gateway
