/*
 * Connects the broker, the line workers and the metrics listener. A request comes in through
 * on_message, is looked up in targets_ by its topic and is queued at that line's worker, together
 * with a responder that publishes the result. Workers are given a reference to the gateway, whose
 * availability and answer publish a slave's state. mutex_ guards what the broker's and the
 * listener's threads share with the rest: the configuration, the topics, the targets, the workers
 * and the broker pointer. Lines are started after the broker and stopped before it, because they
 * publish through it.
 */
#include "gateway.hpp"

#include <algorithm>
#include <set>

#include "discovery.hpp"
#include "log.hpp"

namespace klov::gateway {

// topics_ is built from the stored config_, so config_ must be declared before it in the class:
// members are initialised in the order of declaration.
gateway::gateway(config c, std::string password)
    : config_(std::move(c)), password_(std::move(password)), topics_(config_) {}

// The workers refer to this gateway, so they end before its members do. After stop() the list is
// empty and nothing is left to do.
gateway::~gateway() { stop_lines(std::chrono::steady_clock::now(), "gateway stopping"); }

// A listener that throws ends the start before the broker or a line is running. The first metrics
// go out one full interval after the start.
void gateway::start() {
    start_listener();
    start_broker();
    start_lines();
    next_metrics_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.metrics.interval_ms);
}

void gateway::start_broker() {
    auto *b = new broker(
        config_.broker, password_, topics_.status(), [this](incoming_message &&m) { on_message(std::move(m)); },
        [this] {
            // Home Assistant may have restarted with the broker.
            const std::lock_guard lock(mutex_);
            if (config_.discovery.enabled) publish_discovery();
        });
    // The status and broker_ are both set before start(): the callback given above publishes
    // through broker_, which must not be null by then.
    b->publish_state(topics_.status(), std::string(ONLINE), config_.topics.qos_status, true);
    {
        const std::lock_guard lock(mutex_);
        broker_ = b;
    }
    b->start();
}

void gateway::start_listener() {
    if (!config_.metrics.http_port) return;
    // The page handler goes through metrics(), which takes the lock itself, so it may run on the
    // listener's own thread.
    http_ = std::make_unique<metrics_listener>(
        config_.metrics.http_address, *config_.metrics.http_port, [this](const std::string &path) {
            if (path == "/metrics") {
                return metrics_listener::page{"text/plain; version=0.0.4", prometheus_text(metrics())};
            }
            if (path == "/metrics.json")
                return metrics_listener::page{"application/json", metrics_json(metrics()).dump()};
            return metrics_listener::page{};
        });
}

std::vector<std::string> gateway::subscriptions() const {
    std::vector<std::string> out;
    for (const line_spec &line : config_.lines) {
        for (const slave_spec &slave : line.slaves) out.push_back(topics_.slave(line, slave, "request"));
    }
    if (config_.discovery.enabled) out.push_back(discovery_status_topic(config_));
    return out;
}

// online holds status topics, as stop_lines returns them. A slave found there is taken over as
// online; the others are published offline until their worker knows better.
void gateway::start_lines(const std::set<std::string> &online) {
    {
        const std::lock_guard lock(mutex_);
        targets_.clear();
        for (const line_spec &line : config_.lines) {
            workers_.push_back(std::make_unique<line_worker>(line, *this));
            for (std::size_t i = 0; i < line.slaves.size(); ++i) {
                // The pointer is not owned. It is good only while the worker is in workers_, so
                // stop_lines empties both under one lock.
                targets_[topics_.slave(line, line.slaves[i], "request")] = {workers_.back().get(), i};
                if (online.count(topics_.slave(line, line.slaves[i], "status")) != 0) {
                    workers_.back()->assume_online(i);
                } else {
                    availability(line, line.slaves[i], false);
                }
            }
        }
        for (auto &w : workers_) w->start();
    }
    // Subscribed only once targets_ is filled, since on_message drops a request whose topic it
    // does not find there.
    broker_->set_subscriptions(subscriptions());
    if (config_.discovery.enabled) publish_discovery();
}

// Ends the workers and returns the status topics of the slaves that were online at the end. The
// topics come from topics_, so a reload must call this before it replaces them.
std::set<std::string> gateway::stop_lines(std::chrono::steady_clock::time_point deadline, const std::string &error) {
    std::set<std::string> online;
    std::vector<std::unique_ptr<line_worker>> stopping;
    {
        // The workers are taken out under the lock but stopped and joined without it, so requests
        // and metrics pages need not wait for a slow line.
        const std::lock_guard lock(mutex_);
        stopping.swap(workers_);
        targets_.clear();
    }
    // All are told to stop before the first is joined, so the lines wind down side by side and
    // share one deadline.
    for (auto &w : stopping) w->stop(deadline, error);
    for (auto &w : stopping) {
        if (!w->join_until(deadline + std::chrono::milliseconds(200))) {
            say("line " + w->settings().name + " did not stop in time");
            (void)w.release();
            continue;
        }
        for (std::size_t i = 0; i < w->settings().slaves.size(); ++i) {
            if (w->online(i)) online.insert(topics_.slave(w->settings(), w->settings().slaves[i], "status"));
        }
    }
    return online;
}

// Does not take the lock itself, as two of its callers already hold it. broker_ must be set.
void gateway::publish_discovery() {
    for (const discovery_message &m : discovery_messages(config_)) broker_->publish_state(m.topic, m.payload, 1, true);
}

// Reads the new file and password before touching anything, so a config_error leaves the running
// gateway as it was. Then the lines stop, leftovers are cleared through the old broker, the
// settings are swapped and the parts are started again.
void gateway::reload() {
    config next;
    std::string password;
    try {
        next = load_config(config_.file);
        if (!next.broker.password_file.empty()) {
            // The local string hides the type of the same name, hence the word struct.
            const struct password p = read_password(next.broker.password_file);
            if (!p.warning.empty()) say(p.warning);
            password = p.text;
        }
    } catch (const config_error &e) {
        say(std::string(e.what()) + "; the configuration before stays");
        return;
    }
    say(config_.file + ": read again");
    std::set<std::string> online =
        stop_lines(std::chrono::steady_clock::now() + std::chrono::milliseconds(1500), "gateway reloading");
    const topics next_topics(next);
    // What the new file no longer has is offline, and its discovery gone.
    std::set<std::string> kept_status;
    std::set<std::string> kept_discovery;
    for (const line_spec &line : next.lines) {
        for (const slave_spec &slave : line.slaves) kept_status.insert(next_topics.slave(line, slave, "status"));
    }
    for (const discovery_message &m : discovery_messages(next)) kept_discovery.insert(m.topic);
    for (const line_spec &line : config_.lines) {
        for (const slave_spec &slave : line.slaves) {
            const std::string t = topics_.slave(line, slave, "status");
            if (kept_status.count(t) == 0)
                broker_->publish_state(t, std::string(OFFLINE), config_.topics.qos_status, true);
        }
    }
    // An empty retained payload removes the retained message from the broker, and Home Assistant
    // then drops the entity.
    for (const discovery_message &m : discovery_messages(config_)) {
        if (kept_discovery.count(m.topic) == 0) broker_->publish_state(m.topic, "", 1, true);
    }
    // A changed topic base needs a new client even when the broker settings are equal, because the
    // status topic is fixed when the client is made.
    const bool new_broker = !(next.broker == config_.broker) || next_topics.base != topics_.base;
    const bool new_listener = next.metrics.http_port != config_.metrics.http_port ||
                              next.metrics.http_address != config_.metrics.http_address;
    if (new_broker) {
        broker_->finish(std::string(OFFLINE), std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
        // The old client is kept: nothing answers through it any more, but a
        // thread left in a connect may still hold it.
        const std::lock_guard lock(mutex_);
        broker_ = nullptr;
    }
    if (new_listener) http_.reset();
    {
        // The broker's and the listener's threads read these.
        const std::lock_guard lock(mutex_);
        // Moved last: the comparisons and the clearing above need both the old and the new
        // configuration, and next may not be read after this.
        config_ = std::move(next);
        password_ = std::move(password);
        topics_ = next_topics;
    }
    if (new_broker) {
        start_broker();
        // A new broker has none of the old one's states.
        online.clear();
    }
    if (new_listener) {
        // Unlike at start(), a listener that cannot open is only logged, and the lines still come
        // back.
        try {
            start_listener();
        } catch (const std::exception &e) {
            say(e.what());
        }
    }
    // A slave of the same line and name stays online: a reread file does
    // not flap its availability.
    start_lines(online);
}

void gateway::stop(std::chrono::steady_clock::time_point deadline) {
    // The lines end first, so that their last answers and the responses to
    // the requests still queued go out before the status says offline.
    stop_lines(deadline - std::chrono::milliseconds(500), "gateway stopping");
    // With the workers ended, these offline states come last for the slaves; the gateway's own
    // follows in finish().
    for (const line_spec &line : config_.lines) {
        for (const slave_spec &slave : line.slaves) availability(line, slave, false);
    }
    http_.reset();
    broker_->finish(std::string(OFFLINE), deadline);
}

void gateway::availability(const line_spec &line, const slave_spec &slave, bool online) {
    broker_->publish_state(topics_.slave(line, slave, "status"), std::string(online ? ONLINE : OFFLINE),
                           config_.topics.qos_status, true);
}

void gateway::answer(const line_spec &line, const slave_spec &slave, const exchange_result &result, bool changed) {
    // An unchanged answer is dropped here, before any JSON is built.
    if (config_.topics.answers_on_change && !changed) return;
    broker_->publish_state(topics_.slave(line, slave, "answer"), answer_json(slave, result).dump(),
                           config_.topics.qos_answer, config_.topics.retain_answers);
}

// The request's own response topic wins; without one the response goes to the slave's "response"
// topic. The broker pointer is copied, so a response given during a reload still uses the client
// its request came through, and that client must outlive the responder.
gateway::responder gateway::responder_for(const incoming_message &request, const line_spec &line,
                                          const slave_spec &slave, const nlohmann::json &correlation) const {
    // Everything the response needs goes with it, so that it may be given
    // on any thread, after the request has left the broker's.
    return [b = broker_, slave,
            topic = request.response_topic.empty() ? topics_.slave(line, slave, "response") : request.response_topic,
            data = request.correlation_data, qos = config_.topics.qos_response,
            correlation](const exchange_result &result) {
        b->publish_event(topic, response_json(slave, result, correlation).dump(), qos, true, data);
    };
}

// The lock is held to the end, so stop_lines cannot take the worker away between the lookup and
// submit().
void gateway::on_message(incoming_message &&message) {
    const std::lock_guard lock(mutex_);
    if (config_.discovery.enabled && message.topic == discovery_status_topic(config_)) {
        if (message.payload == ONLINE) publish_discovery();
        return;
    }
    const auto found = targets_.find(message.topic);
    // Also the case while a reload has the lines stopped and targets_ is empty.
    if (found == targets_.end()) return;
    if (message.retained) {
        // A retained request would be carried out again at every connect:
        // it is ignored, and said once per topic.
        if (ignored_retained_.insert(message.topic).second) {
            say(message.topic + ": a retained request is ignored (publish requests without retain)");
        }
        return;
    }
    line_worker *worker = found->second.worker;
    const std::size_t index = found->second.slave;
    const line_spec &line = worker->settings();
    const slave_spec &slave = line.slaves[index];
    parsed_request parsed = parse_request(message.payload);
    // Answered at once on this thread, so a malformed request takes no place in the line's queue.
    if (!parsed.request) {
        responder_for(message, line, slave, parsed.correlation)(error_result("bad request", parsed.error));
        return;
    }
    worker->submit(
        pending_request(index, std::move(*parsed.request), responder_for(message, line, slave, parsed.correlation)));
}

// Takes the lock, so callers must not hold it. Between two brokers in a reload broker_ is null,
// and the broker's values keep their defaults.
gateway_metrics gateway::metrics() const {
    gateway_metrics m;
    const std::lock_guard lock(mutex_);
    m.gateway = config_.gateway;
    if (broker_ != nullptr) {
        m.connected = broker_->connected();
        m.connects = broker_->connects();
        m.published = broker_->published();
    }
    for (const auto &w : workers_) m.lines.push_back(w->metrics());
    return m;
}

// Publishes the metrics if they are due and returns how many milliseconds the caller may wait
// before calling again, at most max_ms, which must be at least 1.
int gateway::publish_metrics_when_due(int max_ms) {
    if (config_.metrics.interval_ms == 0) return max_ms;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_metrics_) {
        broker_->publish_event(topics_.metrics(), metrics_json(metrics()).dump(), config_.topics.qos_metrics, false);
        // Counted from now and not from the missed time, so a late call does not bring a burst of
        // publishes.
        next_metrics_ = now + std::chrono::milliseconds(config_.metrics.interval_ms);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_metrics_ - now).count();
    // With max_ms 1000, 250 ms left gives 250 and 60000 gives 1000. Less than a millisecond is cut
    // to 0 and raised to 1, so the caller does not spin.
    return static_cast<int>(std::clamp<long long>(left, 1, max_ms));
}

}  // namespace klov::gateway
