/*
 * Runs one libmosquitto client on a single thread. Other threads leave states, events and
 * subscriptions under the mutex and write a byte to a pipe, and the thread hands them to the
 * library between two polls. run alternates between connect_once and serve_connection, which
 * drives the socket itself through poll and the library's read, write and misc calls. The
 * library's callbacks run inside those calls, so they touch the thread's own fields without the
 * lock. start has to follow construction before anything is sent.
 */
#include "broker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "log.hpp"

namespace klov::gateway {

namespace {

// Reconnect delays: 1 s after a loss, doubling up to 30 s.
constexpr int DELAY_FIRST_S = 1;
// back_off caps the doubled value, so the waits are 1, 2, 4, 8, 16 and then 30 s instead of 32.
constexpr int DELAY_MAX_S = 30;
// Events kept while the broker is away; the oldest go first past it.
constexpr std::size_t EVENTS_KEPT_MAX = 10000;
// The longest wait in poll(): keepalive pings and a stop never wait longer.
constexpr int POLL_MAX_MS = 500;

// mosquitto_lib_init counts for the whole process, so all broker objects share this flag and the
// first constructor makes the call.
std::once_flag library_started;

}  // namespace

// Only configures the client; the network is first touched by the thread that start makes. The
// will and the login must be set here because they travel in the CONNECT packet.
broker::broker(const broker_spec &settings, std::string password, std::string will_topic, message_handler on_message,
               connect_handler on_connect)
    : settings_(settings),
      password_(std::move(password)),
      will_topic_(std::move(will_topic)),
      on_message_(std::move(on_message)),
      on_connect_(std::move(on_connect)),
      protocol_(settings.protocol) {
    std::call_once(library_started, [] { mosquitto_lib_init(); });
    // Non-blocking at both ends: the drain loops read until nothing is left and would hang on the
    // last read otherwise, and a writer does not stall on a full pipe.
    if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot make a pipe");
    // true asks for a clean session: the broker forgets the subscriptions with the connection, so
    // on_connect has to have them sent again. this comes back to the callbacks as self_.
    mosq_ = mosquitto_new(settings_.client_id.c_str(), true, this);
    if (mosq_ == nullptr) throw std::runtime_error("cannot make an MQTT client (" + std::string(strerror(errno)) + ")");
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, protocol_ == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    // A response is one small packet: it goes out at once, not after the
    // broker's delayed acknowledgement of the one before (Nagle).
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(mosq_, &broker::on_connect);
    mosquitto_disconnect_v5_callback_set(mosq_, &broker::on_disconnect);
    mosquitto_message_v5_callback_set(mosq_, &broker::on_message);
    mosquitto_publish_v5_callback_set(mosq_, &broker::on_publish);
    mosquitto_log_callback_set(mosq_, &broker::on_log);
    const std::string offline = "offline";
    // The broker itself publishes this, retained and with QoS 1, when the connection ends without
    // a DISCONNECT.
    mosquitto_will_set(mosq_, will_topic_.c_str(), static_cast<int>(offline.size()), offline.data(), 1, true);
    if (!settings_.username.empty()) {
        mosquitto_username_pw_set(mosq_, settings_.username.c_str(),
                                  settings_.password_file.empty() ? nullptr : password_.c_str());
    }
    if (settings_.tls) {
        const tls_spec &tls = *settings_.tls;
        // A null cert and key mean that the client presents no certificate of its own; the config
        // reader accepts the two only as a pair.
        const int rc = mosquitto_tls_set(mosq_, tls.ca.c_str(), nullptr, tls.cert.empty() ? nullptr : tls.cert.c_str(),
                                         tls.key.empty() ? nullptr : tls.key.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error("TLS settings of the broker refused: " + std::string(mosquitto_strerror(rc)));
        }
    }
}

// Ends a thread that finish has neither joined nor detached. With last_payload_ empty and the
// deadline already reached, serve_connection returns at its next pass and run leaves its loop
// without a farewell message.
broker::~broker() {
    if (thread_.joinable()) {
        {
            // The lock must be gone before the join, since the thread needs the mutex to see
            // finishing_ and to set done_.
            const std::lock_guard lock(mutex_);
            finishing_ = true;
            last_payload_.clear();
            deadline_ = std::chrono::steady_clock::now();
        }
        wake();
        thread_.join();
    }
    mosquitto_destroy(mosq_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

// To be called once: assigning to a std::thread that is still joinable terminates the program.
// States, subscriptions and events marked keep may be handed over earlier and wait for the
// connection.
void broker::start() {
    thread_ = std::thread([this] { run(); });
}

std::string broker::where() const { return "broker " + settings_.host + ":" + std::to_string(settings_.port); }

// Ends the thread's poll at once instead of after up to 500 ms. The result of write is ignored
// because a full pipe already holds bytes that wake the reader.
void broker::wake() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_pipe_[1], &byte, 1);
}

// Replaces the list given before. on_connect raises the same flag, so the latest list is also sent
// after each reconnect.
void broker::set_subscriptions(std::vector<std::string> topics) {
    {
        const std::lock_guard lock(mutex_);
        subscriptions_ = std::move(topics);
        resubscribe_ = true;
    }
    wake();
}

// Each call takes a new order number, which moves the topic behind those given earlier: after A, B
// and A again, A has order 3 and B has 2, so B goes out first and A once, with its second payload.
void broker::publish_state(const std::string &topic, std::string payload, int qos, bool retain) {
    {
        const std::lock_guard lock(mutex_);
        state_entry &entry = states_[topic];
        entry.payload = std::move(payload);
        entry.qos = qos;
        entry.retain = retain;
        entry.pending = true;
        entry.order = ++next_order_;
    }
    wake();
}

void broker::publish_event(const std::string &topic, std::string payload, int qos, bool keep,
                           std::string correlation_data) {
    {
        const std::lock_guard lock(mutex_);
        if (!connected_ && !keep) return;
        // The bound holds while connected too, should the thread fall behind: with 10000 waiting,
        // the oldest is removed and the count stays at 10000.
        if (events_.size() >= EVENTS_KEPT_MAX) events_.pop_front();
        events_.push_back({topic, std::move(payload), qos, keep, std::move(correlation_data)});
    }
    wake();
}

// Hands the farewell payload and the deadline to the thread, then waits for done_. Before start,
// or after an earlier finish, no thread is joinable and the call returns at once.
void broker::finish(const std::string &payload, std::chrono::steady_clock::time_point deadline) {
    if (!thread_.joinable()) return;
    std::unique_lock lock(mutex_);
    finishing_ = true;
    last_payload_ = payload;
    deadline_ = deadline;
    lock.unlock();
    wake();
    // The thread may already have set done_ by now. No signal is lost, because the wait tests
    // done_ under the lock before it sleeps.
    lock.lock();
    // A thread held in a connect that does not come back in time is left
    // to the process's end.
    if (finished_cv_.wait_until(lock, deadline + std::chrono::milliseconds(200), [this] { return done_; })) {
        lock.unlock();
        thread_.join();
    } else {
        thread_.detach();
    }
}

// The connected message passes through here as well, which is what lets the same failure be told
// again after a working spell. Only the thread calls this, so last_problem_ needs no lock.
void broker::report(const std::string &problem) {
    if (problem == last_problem_) return;
    last_problem_ = problem;
    say(problem);
}

// Waits in slices of at most 500 ms with the mutex released, so that other threads can hand over
// messages meanwhile. Their wake ends a slice but not the whole wait; the loop works out what is
// left and polls again.
void broker::back_off() {
    std::unique_lock lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(delay_s_);
    while (!finishing_ && std::chrono::steady_clock::now() < until) {
        lock.unlock();
        pollfd wait{wake_pipe_[0], POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        ::poll(&wait, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, POLL_MAX_MS)));
        char buffer[64];
        // A byte left in the pipe would make each later poll return at once, and the loop would
        // spin until the delay is over.
        while (::read(wake_pipe_[0], buffer, sizeof buffer) > 0) {
        }
        lock.lock();
    }
    delay_s_ = std::min(delay_s_ * 2, DELAY_MAX_S);
}

// Returning true means that the connect was started, not that the broker accepted it: the answer
// is read in serve_connection, where on_connect sets connected_ or refused_.
bool broker::connect_once() {
    tls_error_.clear();
    refused_ = false;
    // Keeps problem_of from explaining this failure with an errno left by an earlier call.
    errno = 0;
    const int rc = mosquitto_connect_bind_v5(mosq_, settings_.host.c_str(), settings_.port, settings_.keepalive_s,
                                             nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) return true;
    report(where() + ": cannot connect: " + problem_of(rc) + "; trying again, from 1 s to 30 s apart");
    return false;
}

// For MOSQ_ERR_ERRNO the reason lies in errno, so this has to be called before another system call
// overwrites it.
std::string broker::problem_of(int rc) const {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    if (rc == MOSQ_ERR_TLS) {
        return "TLS handshake failed" + (tls_error_.empty() ? std::string() : ": " + tls_error_) +
               " (check tls.ca, tls.cert and tls.key)";
    }
    if (rc == MOSQ_ERR_EAI) return "the host name " + settings_.host + " does not resolve";
    return mosquitto_strerror(rc);
}

// The loop ends once finishing_ is set and there is no connection or no last payload to deliver;
// serve_connection empties last_payload_ when the broker has acknowledged it.
void broker::run() {
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (finishing_ && (!connected_ || last_payload_.empty())) break;
        }
        if (!socket_up_) {
            if (!connect_once()) {
                back_off();
                continue;
            }
            socket_up_ = true;
        }
        serve_connection();
    }
    // After a DISCONNECT the broker discards the will, so "offline" does not replace the last
    // payload on the same topic.
    if (socket_up_) mosquitto_disconnect(mosq_);
    socket_up_ = false;
    connected_ = false;
    // done_ changes under the mutex; otherwise finish could test it, miss the notification and
    // sleep until its time limit.
    const std::lock_guard lock(mutex_);
    done_ = true;
    finished_cv_.notify_all();
}

// Serves one connection until it is lost or the gateway finishes.
void broker::serve_connection() {
    // Once this is true the loop only waits for the acknowledgement, polling every 20 ms.
    bool finished_sent = false;
    for (;;) {
        bool finishing = false;
        std::chrono::steady_clock::time_point deadline;
        {
            // Copied so that the rest of the pass runs unlocked: on_connect takes the same mutex
            // from inside the library calls below and would deadlock.
            const std::lock_guard lock(mutex_);
            finishing = finishing_;
            deadline = deadline_;
        }
        if (finishing) {
            if (!connected_ || std::chrono::steady_clock::now() >= deadline) return;
            if (!finished_sent) {
                // What was handed over before finish goes first, so that the last payload is the
                // final word on its topic.
                publish_pending();
                std::string payload;
                {
                    const std::lock_guard lock(mutex_);
                    payload = last_payload_;
                }
                last_acked_ = false;
                // QoS 1 makes on_publish wait for the broker's acknowledgement; last_mid_ receives
                // the id it compares.
                publish_now(will_topic_, payload, 1, true, {}, &last_mid_);
                finished_sent = true;
            } else if (last_acked_ && !mosquitto_want_write(mosq_)) {
                const std::lock_guard lock(mutex_);
                last_payload_.clear();
                return;
            }
        } else if (connected_) {
            publish_pending();
        }
        // mosquitto_socket gives -1 once the library has closed the connection. poll skips such an
        // entry, and the test after the loop calls finds the loss.
        pollfd fds[2] = {{mosquitto_socket(mosq_), POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        // A socket is writable nearly all the time, so asking for POLLOUT with nothing to send
        // would make poll return at once, over and over.
        if (mosquitto_want_write(mosq_)) fds[0].events |= POLLOUT;
        const int ready = ::poll(fds, 2, finished_sent ? 20 : POLL_MAX_MS);
        if (ready < 0 && errno != EINTR) return;
        if ((fds[1].revents & POLLIN) != 0) {
            // Emptied before the next publish_pending: a message whose byte is swallowed here is
            // already queued, and one that comes later writes a new byte.
            char buffer[64];
            while (::read(wake_pipe_[0], buffer, sizeof buffer) > 0) {
            }
        }
        int rc = MOSQ_ERR_SUCCESS;
        // Errors and hang-ups go to the read too, since it returns the reason and runs
        // on_disconnect.
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) rc = mosquitto_loop_read(mosq_, 1);
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 1);
        // Needed even when poll timed out, because this call sends the keepalive pings.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
        if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) {
            const bool was_connected = connected_.exchange(false) || std::exchange(dropped_, false);
            socket_up_ = false;
            if (was_connected) {
                const std::string why = rc == MOSQ_ERR_CONN_LOST ? std::string("the broker closed it") : problem_of(rc);
                report(where() + ": connection lost (" + why +
                       "); polling goes on, connecting again from 1 s to 30 s apart");
            } else if (!refused_) {
                // The TLS handshake and the broker's answer to the connect
                // come after the connect call; a refusal said why already.
                report(where() + ": cannot connect: " + problem_of(rc) + "; trying again, from 1 s to 30 s apart");
            }
            // A loss after a working connection waits 1 s first.
            if (was_connected) delay_s_ = DELAY_FIRST_S;
            bool finishing_now = false;
            {
                const std::lock_guard lock(mutex_);
                finishing_now = finishing_;
            }
            // When finishing there is nothing to wait for: run sees that the connection is gone
            // and ends.
            if (!finishing_now) back_off();
            return;
        }
    }
}

// Collects the work under the lock and calls the library after releasing it, so that callers on
// other threads do not wait for the network. Subscriptions go first, then states, then events.
void broker::publish_pending() {
    std::vector<std::string> subscriptions;
    bool resubscribe = false;
    std::vector<std::pair<std::string, state_entry>> states;
    std::deque<event_entry> events;
    {
        const std::lock_guard lock(mutex_);
        if (resubscribe_) {
            subscriptions = subscriptions_;
            resubscribe = true;
            resubscribe_ = false;
        }
        for (auto &[topic, entry] : states_) {
            if (!entry.pending) continue;
            states.emplace_back(topic, entry);
            // Cleared when the state is taken, not when the broker acknowledges it; on_connect
            // marks it again after a reconnect.
            entry.pending = false;
        }
        events.swap(events_);
    }
    // The map yields states by topic name; sorting brings back the order in which they were given.
    std::sort(states.begin(), states.end(),
              [](const auto &a, const auto &b) { return a.second.order < b.second.order; });
    if (resubscribe) {
        for (const std::string &topic : subscriptions)
            mosquitto_subscribe_v5(mosq_, nullptr, topic.c_str(), 1, 0, nullptr);
    }
    for (const auto &[topic, entry] : states) publish_now(topic, entry.payload, entry.qos, entry.retain, {}, nullptr);
    for (const event_entry &e : events) publish_now(e.topic, e.payload, e.qos, false, e.correlation_data, nullptr);
}

// Returns true when the library has accepted the message, which does not yet mean that the broker
// has it. The property list remains the caller's, so it is freed here whatever the result.
bool broker::publish_now(const std::string &topic, const std::string &payload, int qos, bool retain,
                         const std::string &correlation_data, int *mid) {
    mosquitto_property *props = nullptr;
    if (!correlation_data.empty() && protocol_ == 5) {
        // MQTT gives the length 16 bits. 70000 bytes are cut to 65535, whereas a bare cast would
        // have made the length 4464.
        mosquitto_property_add_binary(
            &props, MQTT_PROP_CORRELATION_DATA, correlation_data.data(),
            static_cast<std::uint16_t>(std::min<std::size_t>(correlation_data.size(), 65535)));
    }
    const int rc = mosquitto_publish_v5(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                        qos, retain, props);
    mosquitto_property_free_all(&props);
    if (rc == MOSQ_ERR_SUCCESS) ++published_;
    return rc == MOSQ_ERR_SUCCESS;
}

// Runs inside the library's read when the broker's answer to the connect arrives; any rc but 0 is
// a refusal.
void broker::on_connect(mosquitto *, void *self_, int rc, int, const mosquitto_property *) {
    auto *self = static_cast<broker *>(self_);
    if (rc != 0) {
        // The second code is the MQTT 3.1.1 form, as sent by a broker that does not know version 5
        // and its reason codes.
        if (self->protocol_ == 5 &&
            (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == CONNACK_REFUSED_PROTOCOL_VERSION)) {
            // A broker of MQTT 3.1.1 only: the next connection speaks that.
            self->protocol_ = 3;
            // Counts from the next connect on. protocol_ does not go back to 5, so later
            // reconnects begin with 3.1.1.
            mosquitto_int_option(self->mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
            self->report(self->where() + ": the broker does not speak MQTT 5; using 3.1.1");
            self->delay_s_ = DELAY_FIRST_S;
            return;
        }
        self->refused_ = true;
        self->report(self->where() + ": connection refused: " +
                     (self->protocol_ == 5 ? std::string(mosquitto_reason_string(rc))
                                           : std::string(mosquitto_connack_string(rc))) +
                     "; trying again, from 1 s to 30 s apart");
        return;
    }
    self->connected_ = true;
    ++self->connects_;
    self->delay_s_ = DELAY_FIRST_S;
    self->report(self->where() + ": connected (MQTT " + (self->protocol_ == 5 ? "5" : "3.1.1") + ")");
    {
        // Subscriptions and every state again, the newest answers too: a
        // broker that restarted without persistence has lost the retained
        // ones, and a reader may have missed the rest.
        const std::lock_guard lock(self->mutex_);
        self->resubscribe_ = true;
        for (auto &[topic, entry] : self->states_) entry.pending = true;
    }
    // Called after the mutex is released, as the handler may call set_subscriptions or
    // publish_state, which lock it. What it hands over goes out with the next publish_pending.
    if (self->on_connect_) self->on_connect_();
}

// Sets dropped_ only if the broker had accepted the connection, so a refused connect is not told
// as a loss.
void broker::on_disconnect(mosquitto *, void *self_, int, const mosquitto_property *) {
    auto *self = static_cast<broker *>(self_);
    if (self->connected_.exchange(false)) self->dropped_ = true;
}

// Copies topic, payload and properties, because the library's data is valid only during the
// callback.
void broker::on_message(mosquitto *, void *self_, const mosquitto_message *message, const mosquitto_property *props) {
    auto *self = static_cast<broker *>(self_);
    incoming_message in;
    in.topic = message->topic;
    in.retained = message->retain;
    // An empty message may come with a null payload, which must not reach assign.
    if (message->payloadlen > 0)
        in.payload.assign(static_cast<const char *>(message->payload), static_cast<std::size_t>(message->payloadlen));
    char *response_topic = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response_topic, false) != nullptr &&
        response_topic != nullptr) {
        in.response_topic = response_topic;
    }
    // The library allocates the string for the caller to free; without the property the pointer is
    // still null, and free does nothing.
    std::free(response_topic);
    void *correlation = nullptr;
    std::uint16_t length = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false) != nullptr &&
        correlation != nullptr) {
        in.correlation_data.assign(static_cast<const char *>(correlation), length);
    }
    std::free(correlation);
    // Runs on the broker's thread: while the handler works, neither keepalive pings nor messages
    // go out.
    if (self->on_message_) self->on_message_(std::move(in));
}

// Ids of other messages are ignored. last_mid_ starts at -1, which matches none, since MQTT ids
// run from 1 to 65535.
void broker::on_publish(mosquitto *, void *self_, int mid, int, const mosquitto_property *) {
    auto *self = static_cast<broker *>(self_);
    if (mid == self->last_mid_) self->last_acked_ = true;
}

// connect_once clears tls_error_, so the line kept here belongs to the current attempt; a later
// line replaces an earlier one.
void broker::on_log(mosquitto *, void *self_, int level, const char *text) {
    // The library's own words for a TLS failure are the clearest there are.
    if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr) {
        auto *self = static_cast<broker *>(self_);
        const std::string line = text;
        if (line.find("OpenSSL") != std::string::npos || line.find("TLS") != std::string::npos ||
            line.find("SSL") != std::string::npos) {
            self->tls_error_ = line;
        }
    }
}

}  // namespace klov::gateway
