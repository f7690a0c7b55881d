// The connection to the MQTT broker, on a thread of its own that alone
// calls libmosquitto: it connects (MQTT 5, or 3.1.1 when the broker refuses
// 5), sets the last will, subscribes to the given topics and nothing else,
// and connects again after a loss, 1 s after it and doubling up to 30 s.
//
// Other threads hand it messages. A state message (a retained status, the
// newest answer of a slave) is kept per topic: when the broker is away only
// the newest is kept, and every one is published again after each
// reconnect, since a broker that restarted has lost them. An event (a
// response) is published once, in order; while the broker is away it is
// kept (up to a bound) or dropped, as the caller says.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace klov::gateway {

struct incoming_message {
    std::string topic;
    std::string payload;
    // MQTT 5's response topic and correlation data; empty without them.
    std::string response_topic;
    std::string correlation_data;
    // Kept by the broker from before this connection.
    bool retained = false;
};

class broker {
public:
    using message_handler = std::function<void(incoming_message &&)>;
    using connect_handler = std::function<void()>;

    // on_message and on_connect run on the broker's thread; on_connect
    // after each accepted connection, once the subscriptions are asked for.
    broker(const broker_spec &settings, std::string password, std::string will_topic, message_handler on_message,
           connect_handler on_connect);
    ~broker();
    broker(const broker &) = delete;
    broker &operator=(const broker &) = delete;

    void start();

    void set_subscriptions(std::vector<std::string> topics);

    void publish_state(const std::string &topic, std::string payload, int qos, bool retain);
    void publish_event(const std::string &topic, std::string payload, int qos, bool keep,
                       std::string correlation_data = {});

    // Publishes payload on the will's topic (retained), waits until the
    // broker has taken it or deadline has come, disconnects and ends the
    // thread.
    void finish(const std::string &payload, std::chrono::steady_clock::time_point deadline);

    bool connected() const { return connected_.load(); }
    std::uint64_t connects() const { return connects_.load(); }
    std::uint64_t published() const { return published_.load(); }

private:
    struct state_entry {
        std::string payload;
        int qos = 0;
        bool retain = false;
        bool pending = true;
        // When it was last given: pending states go out in that order, a
        // slave's online before its answer.
        std::uint64_t order = 0;
    };
    struct event_entry {
        std::string topic;
        std::string payload;
        int qos = 0;
        bool keep = false;
        std::string correlation_data;
    };

    void run();
    bool connect_once();
    void serve_connection();
    void publish_pending();
    bool publish_now(const std::string &topic, const std::string &payload, int qos, bool retain,
                     const std::string &correlation_data, int *mid);
    void wake();
    // Says problem once, until another problem or a connection comes.
    void report(const std::string &problem);
    // Sleeps up to the reconnect delay, or until finish.
    void back_off();
    std::string where() const;
    // What a libmosquitto result means, with errno and the TLS library's
    // words where they tell more.
    std::string problem_of(int rc) const;

    static void on_connect(mosquitto *, void *self, int rc, int flags, const mosquitto_property *props);
    static void on_disconnect(mosquitto *, void *self, int rc, const mosquitto_property *props);
    static void on_message(mosquitto *, void *self, const mosquitto_message *message, const mosquitto_property *props);
    static void on_publish(mosquitto *, void *self, int mid, int rc, const mosquitto_property *props);
    static void on_log(mosquitto *, void *self, int level, const char *text);

    broker_spec settings_;
    std::string password_;
    std::string will_topic_;
    message_handler on_message_;
    connect_handler on_connect_;
    mosquitto *mosq_ = nullptr;
    int protocol_ = 5;
    std::thread thread_;
    int wake_pipe_[2] = {-1, -1};

    std::mutex mutex_;  // guards what follows up to the atomics
    std::condition_variable finished_cv_;
    std::vector<std::string> subscriptions_;
    bool resubscribe_ = false;
    std::map<std::string, state_entry> states_;
    std::uint64_t next_order_ = 0;
    std::deque<event_entry> events_;
    bool finishing_ = false;
    bool done_ = false;
    std::string last_payload_;
    std::chrono::steady_clock::time_point deadline_;

    // The broker thread's own.
    bool socket_up_ = false;
    int delay_s_ = 1;
    std::string last_problem_;
    std::string tls_error_;
    bool refused_ = false;  // the broker refused this connection's connect
    // Set by on_disconnect, which runs inside the read that finds the loss
    // and clears connected_ before the loop looks: the connection had been
    // up, so the loss is told as one.
    bool dropped_ = false;
    int last_mid_ = -1;
    bool last_acked_ = false;

    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> connects_{0};
    std::atomic<std::uint64_t> published_{0};
};

}  // namespace klov::gateway
