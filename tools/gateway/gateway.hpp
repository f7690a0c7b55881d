// One gateway: the broker connection, a worker per line, the metrics and
// the Home Assistant discovery of one configuration file, and what ties
// them: requests from the broker to the lines, answers and availability
// from the lines to the broker.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "broker.hpp"
#include "config.hpp"
#include "http.hpp"
#include "line_worker.hpp"
#include "messages.hpp"
#include "metrics.hpp"

namespace klov::gateway {

class gateway final : public line_output {
public:
    gateway(config c, std::string password);
    ~gateway() override;
    gateway(const gateway &) = delete;
    gateway &operator=(const gateway &) = delete;

    // Connects, opens the lines and the metrics listener. Throws
    // std::runtime_error when the listener cannot listen.
    void start();

    // Reads the file again. A bad file is refused with its message and
    // the configuration before is kept.
    void reload();

    // Publishes offline, lets each line finish the exchange in flight, and
    // disconnects, all by deadline.
    void stop(std::chrono::steady_clock::time_point deadline);

    // Publishes the metrics on their topic when their interval has passed;
    // the milliseconds until the next time (at most max_ms).
    int publish_metrics_when_due(int max_ms);

    gateway_metrics metrics() const;

    void availability(const line_spec &line, const slave_spec &slave, bool online) override;
    void answer(const line_spec &line, const slave_spec &slave, const exchange_result &result, bool changed) override;

private:
    struct target {
        line_worker *worker;
        std::size_t slave;
    };

    void start_broker();
    // Starts a worker per line. The slaves whose status topics are in
    // online stay online (a configuration read again); the others are
    // offline until they answer.
    void start_lines(const std::set<std::string> &online = {});
    // Stops and joins the workers; those that do not end by deadline are
    // left to the process's end. The status topics of the slaves that were
    // online.
    std::set<std::string> stop_lines(std::chrono::steady_clock::time_point deadline, const std::string &error);
    void start_listener();
    std::vector<std::string> subscriptions() const;
    void publish_discovery();
    void on_message(incoming_message &&message);
    using responder = pending_request::responder;
    responder responder_for(const incoming_message &request, const line_spec &line, const slave_spec &slave,
                            const nlohmann::json &correlation) const;

    config config_;
    std::string password_;
    topics topics_;
    // Never destroyed before the process ends once started: a line left
    // in an open that does not come back still answers through it.
    broker *broker_ = nullptr;
    std::unique_ptr<metrics_listener> http_;

    mutable std::mutex mutex_;  // guards the workers and the targets
    std::vector<std::unique_ptr<line_worker>> workers_;
    std::map<std::string, target> targets_;  // request topic -> slave
    std::set<std::string> ignored_retained_;
    std::chrono::steady_clock::time_point next_metrics_;
};

}  // namespace klov::gateway
