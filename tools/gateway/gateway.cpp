/*
 * Runs the gateway: it owns the topic store, one driver and worker per configured line, the MQTT
 * link and, when configured, a Sparkplug edge node. Write requests come in through onSet, which
 * parses the payload, checks the line, gate and value, and then either queues a write on the
 * line's worker or answers with a refusal. The constructor works out the sorted list of owned
 * retained topics. start publishes that list as the manifest, after clearStale has used the
 * previous run's retained manifest to remove topics that are no longer configured. statusMutex_
 * guards the status fields, which are reached from the link's callbacks.
 */
#include "gateway.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unistd.h>

#include "sparkplug/edge_node.h" // Sparkplug B hook
#include "text_time.h"

namespace draxo::serve {

namespace {

// A payload's text without the blanks and line ends around it.
std::string trim(std::string_view s) {
    // host::trim returns a view of the input, which is copied here into an owned string.
    return std::string(host::trim(s, " \t\r\n"));
}

// How long the last messages may take to reach the broker at a stop.
constexpr std::chrono::milliseconds kStopGrace{3000};

} // namespace

SetPayload parseSetPayload(std::string_view payload) {
    SetPayload p;
    // The size is checked before trimming, so surrounding blanks count toward the limit.
    if (payload.size() > kMaxSetPayload) {
        // A value and an id fit in far less; the answer echoes the id, and
        // a line's queue should hold no megabytes.
        p.error = "request of " + std::to_string(payload.size()) + " bytes; at most " +
                  std::to_string(kMaxSetPayload) + " are taken";
        return p;
    }
    std::string t = trim(payload);
    if (t.empty()) {
        p.error = "empty request: send a value, e.g. 150 or 01:30:00, or {\"value\": 150}";
        return p;
    }
    // Any payload that does not start with '{' is taken as bare text, for example "  150 " becomes
    // "150". Only the later value check judges it.
    if (t.front() != '{') {
        p.text = t;
        return p;
    }
    // The parser reports events in order. The stack holds one key set per open object, so nested
    // objects keep their own keys. Only the first repeated key is recorded, and the callback
    // always returns true, so nothing is dropped.
    std::vector<std::set<std::string>> keys;
    std::string twice;
    const nlohmann::json::parser_callback_t noDuplicates =
        [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            using E = nlohmann::json::parse_event_t;
            if (event == E::object_start) {
                keys.emplace_back();
            } else if (event == E::object_end && !keys.empty()) {
                keys.pop_back();
            } else if (event == E::key && !keys.empty() && parsed.is_string() &&
                       !keys.back().insert(parsed.get<std::string>()).second && twice.empty()) {
                twice = parsed.get<std::string>();
            }
            return true;
        };
    // With exceptions off, malformed JSON gives a discarded value instead of throwing.
    nlohmann::json j = nlohmann::json::parse(t, noDuplicates, false);
    if (j.is_discarded() || !j.is_object()) {
        p.error = "not a JSON object: send {\"value\": 150, \"id\": \"...\"} or a bare value";
        return p;
    }
    // A repeat in a nested object is refused too, for example {"value": 1, "id": {"a": 1, "a":
    // 2}}. The key is cut to 32 characters in the message.
    if (!twice.empty()) {
        p.error = "the JSON request names \"" + twice.substr(0, 32) + "\" twice";
        return p;
    }
    // The id is taken whatever its JSON type, before any later error, so a refusal can still echo
    // it.
    if (j.contains("id")) {
        p.id = j["id"];
    }
    if (j.contains("seconds")) {
        if (j.contains("value")) {
            p.error = "give \"value\" or \"seconds\", not both";
            return p;
        }
        const auto& v = j["seconds"];
        // Whole seconds below 100 hours: what hh:mm:ss can hold.
        if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > 359999) {
            p.error = "\"seconds\" must be a whole number 0..359999";
            return p;
        }
        const long long n = v.get<long long>();
        char buf[64];
        // For example, 5400 gives "01:30:00" (5400/3600=1, 5400/60%60=30, 5400%60=0), and 359999
        // gives "99:59:59".
        std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", n / 3600, n / 60 % 60, n % 60);
        p.text = buf;
        p.seconds = true;
        return p;
    }
    if (!j.contains("value")) {
        p.error = "the JSON request has no \"value\"";
        return p;
    }
    const auto& v = j["value"];
    // A string is trimmed, so "  " ends as empty and is refused below. A number is re-serialised,
    // so 150 gives "150" and 1.5 gives "1.5".
    if (v.is_string()) {
        p.text = trim(v.get<std::string>());
    } else if (v.is_number()) {
        p.text = v.dump();
    } else {
        p.error = "\"value\" must be a number or a text such as \"01:30:00\"";
        return p;
    }
    if (p.text.empty()) {
        p.error = "\"value\" is empty";
    }
    return p;
}

Gateway::Gateway(const Config& config, DriverFactory drivers, ValueCheck check, Log log)
    : config_(config), topics_{config.prefix}, makeDriver_(std::move(drivers)),
      check_(std::move(check)), log_(std::move(log)) {
    for (const auto& line : config_.lines) {
        subscriptions_.push_back(topics_.setFilter(line.name));
    }
    const std::string self = topics_.gateway(config_.broker.clientId);
    startedAt_ = isoUtc(clock_.wall());
    // The buffer is zeroed and only size-1 bytes are offered, so the name stays terminated even
    // when it is cut. With the pid and start time, it tells runs and processes apart.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    instance_ = std::string(host) + ":" + std::to_string(::getpid()) + ":" + startedAt_;
    statusTopic_ = self + "/status";
    manifestTopic_ = self + "/manifest";
    discovery_ = discoveryMessages(config_, topics_);
    // owned_ lists the status, line status, station status, gate and discovery topics, but not the
    // manifest topic itself. It is sorted so that clearStale can search it with binary_search.
    owned_.push_back(statusTopic_);
    for (const auto& line : config_.lines) {
        owned_.push_back(topics_.lineStatus(line.name));
        for (unsigned st : line.stations) {
            owned_.push_back(topics_.stationStatus(line.name, st));
        }
        for (const auto& g : line.gates) {
            owned_.push_back(topics_.gate(line.name, g.name));
        }
    }
    for (const auto& d : discovery_) {
        owned_.push_back(d.topic);
    }
    std::sort(owned_.begin(), owned_.end());
}

void Gateway::clearStale(const std::string& manifest) {
    // A manifest is written by this gateway alone (the broker's ACL sees
    // to that), but whatever it says, nothing outside the gateway's own
    // topics is cleared, nor the topics where requests come in.
    nlohmann::json j = nlohmann::json::parse(manifest, nullptr, false);
    if (!j.is_object() || !j.contains("topics") || !j["topics"].is_array()) {
        return;
    }
    const std::string mine = config_.prefix + "/";
    const std::string discovery = config_.homeAssistant.prefix + "/";
    const std::string self = topics_.gateway(config_.broker.clientId);
    std::size_t cleared = 0;
    for (const auto& t : j["topics"]) {
        // At most 100000 topics are cleared per manifest; later entries are skipped.
        if (!t.is_string() || cleared >= 100000) {
            continue;
        }
        const std::string topic = t.get<std::string>();
        // rfind(x, 0) == 0 is a prefix test.
        const bool ours = topic.rfind(mine, 0) == 0 || topic.rfind(discovery, 0) == 0;
        // Skipped: wildcard entries, the gateway's base topic, the manifest, topics still owned,
        // and any topic a request subscription matches.
        if (!ours || topic.find_first_of("+#") != std::string::npos || topic == self ||
            topic == manifestTopic_ || std::binary_search(owned_.begin(), owned_.end(), topic) ||
            std::any_of(subscriptions_.begin(), subscriptions_.end(),
                        [&](const std::string& f) { return topicMatches(f, topic); })) {
            continue;
        }
        store_.clearRetained(topic);
        ++cleared;
        if (log_) {
            log_("cleared the retained " + topic + ": no longer in the configuration");
        }
    }
}

void Gateway::onOwnStatus(const std::string& payload) {
    nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
    if (!j.is_object() || !j.contains("instance") || !j["instance"].is_string() ||
        !j.contains("ts") || !j["ts"].is_string()) {
        return;
    }
    const std::string other = j["instance"].get<std::string>();
    // A status of an earlier run of this gateway is older than this run.
    if (other == instance_ || j["ts"].get<std::string>() < startedAt_) {
        return;
    }
    {
        std::lock_guard lock(statusMutex_);
        // Checking and setting under the lock means each other instance is reported only once.
        if (other == otherInstance_) {
            return;
        }
        otherInstance_ = other;
    }
    // The other instance text is cut to 128 characters.
    const std::string why = "another client connected with client id " + config_.broker.clientId +
                            " (" + other.substr(0, 128) +
                            ") and took the session over; two gateways must not share a client_id";
    if (log_) {
        log_("broker: " + why);
    }
    publishGatewayStatus({"session taken over", why});
}

void Gateway::publishGatewayStatus(const MqttLink::State& s) {
    nlohmann::ordered_json j;
    {
        std::lock_guard lock(statusMutex_);
        const std::string now = isoUtc(clock_.wall());
        // lastTrouble_ is replaced only by states other than connected or connecting, so later
        // statuses keep showing the last trouble.
        if (s.state != "connected" && s.state != "connecting") {
            lastTrouble_ = {{"state", s.state}, {"reason", s.reason}, {"at", now}};
        }
        j["ts"] = now;
        j["client_id"] = config_.broker.clientId;
        j["instance"] = instance_;
        j["broker"] = s.state;
        // An empty reason is written as JSON null.
        j["reason"] = s.reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.reason);
        j["last_trouble"] = lastTrouble_;
        nlohmann::json lines = nlohmann::json::array();
        for (const auto& l : config_.lines) {
            lines.push_back(l.name);
        }
        j["lines"] = lines;
    }
    // The JSON is built under the lock but stored outside it, and onState_ is told afterwards.
    store_.set(statusTopic_, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (onState_) {
        onState_(s);
    }
}

std::string Gateway::responseTopicRefusal(const std::string& topic) const {
    if (topic == manifestTopic_ || topic == statusTopic_) {
        return "it is one of the gateway's own topics";
    }
    for (const auto& f : subscriptions_) {
        if (topicMatches(f, topic)) {
            return "it is one of the gateway's own request topics (" + f + ")";
        }
    }
    // Another gateway's write request, whatever its prefix.
    if (topic == "set" || (topic.size() > 4 && topic.compare(topic.size() - 4, 4, "/set") == 0)) {
        return "it is a /set topic";
    }
    // This last check applies the configured filter only to topics that passed the fixed refusals
    // above.
    if (!topicMatches(config_.broker.responseTopicFilter, topic)) {
        return "it is outside response_topic_filter " + config_.broker.responseTopicFilter;
    }
    return {};
}

Gateway::~Gateway() {
    // Calling stop here joins any line threads still running.
    stop();
}

bool Gateway::start(std::string& why) {
    mqtt_ = std::make_unique<MqttLink>(
        config_.broker, topics_.gateway(config_.broker.clientId), subscriptions_, store_,
        [this](SetRequest r) { onSet(std::move(r)); }, log_);
    mqtt_->onStateChange([this](const MqttLink::State& s) { publishGatewayStatus(s); });
    // The manifest kept on the broker is the last run's until this run's
    // goes out: it arrives first, retained, and names what to clear.
    mqtt_->watch(manifestTopic_, [this](const std::string& payload, bool retained) {
        // The last run's manifest, once: after that the broker holds this
        // run's (or, with two gateways on one client id, the other's,
        // whose topics are not this one's to clear).
        if (retained && !manifestSeen_.exchange(true)) {
            clearStale(payload);
        }
    });
    mqtt_->watch(statusTopic_, [this](const std::string& payload, bool) { onOwnStatus(payload); });
    nlohmann::json manifest = {{"topics", owned_}};
    store_.set(manifestTopic_, manifest.dump());
    for (const auto& d : discovery_) {
        store_.set(d.topic, d.payload);
    }
    // A status goes out with the link's current state before the connection starts.
    publishGatewayStatus(mqtt_->state());

    // Sparkplug B hook: the edge node hears every line.
    if (config_.sparkplug) {
        // The edge node must exist before makeLines, which attaches its observers. Its write
        // callback indexes workers_, which makeLines then fills in configuration order.
        edge_ = makeEdgeNode(
            config_, check_,
            [this](std::size_t line, WriteRequest w) { workers_[line]->queueWrite(std::move(w)); },
            log_);
    }
    makeLines();
    // Lines first: their first values wait in the store for the broker.
    for (auto& w : workers_) {
        // The thread holds a reference to the worker, which stays at a fixed address inside its
        // unique_ptr.
        threads_.emplace_back([&worker = *w] { worker.run(); });
    }
    // Sparkplug B hook: json = false leaves the JSON connection out.
    const bool json = !config_.sparkplug || config_.sparkplug->json;
    // On any failure, stop halts the workers already started and joins their threads.
    if ((json && !mqtt_->start(why)) || (edge_ && !edge_->start(why))) {
        stop();
        return false;
    }
    return true;
}

void Gateway::makeLines() {
    for (const auto& line : config_.lines) {
        // Drivers and workers are pushed in configuration order, so index i is line i here, in
        // onSet and in the edge observers.
        drivers_.push_back(makeDriver_(line));
        workers_.push_back(std::make_unique<LineWorker>(line, topics_, config_.statusIntervalS,
                                                        *drivers_.back(), store_, clock_, log_));
        if (edge_) {
            workers_.back()->setObserver(&edge_->observer(workers_.size() - 1));
        }
    }
}

void Gateway::stop() {
    // Workers stop and are joined before the link closes, so their last status can still be sent
    // within kStopGrace. threads_ is cleared, so a second stop joins nothing.
    for (auto& w : workers_) {
        w->stop();
    }
    for (auto& t : threads_) {
        if (t.joinable()) {
            t.join();
        }
    }
    threads_.clear();
    if (mqtt_) {
        mqtt_->stop(kStopGrace);
    }
    if (edge_) {
        edge_->stop(kStopGrace); // Sparkplug B hook: NDEATH
    }
}

void Gateway::refuse(const SetRequest& r, std::string_view line, std::string_view gate,
                     const nlohmann::json& id, bool timeValued, const std::string& text,
                     const std::string& cause) {
    if (log_) {
        log_(writeLogText(topics_.gate(line, gate), text, id, r.correlation, r.hasCorrelation,
                          "refused", cause));
    }
    // The answer goes to the result topic unretained (false), carries the request's correlation
    // data, and also goes to the response topic when one is left.
    store_.answer(
        {topics_.result(line, gate),
         resultPayload("refused", text, std::nullopt, timeValued, cause, clock_.wall(), id), false,
         r.correlation, r.hasCorrelation},
        r.responseTopic);
}

void Gateway::onSet(SetRequest r) {
    if (!r.responseTopic.empty()) {
        const std::string why = responseTopicRefusal(r.responseTopic);
        if (!why.empty() && log_) {
            log_("request on " + r.topic + ": response topic " + r.responseTopic +
                 " not used, the answer goes to the result topic only: " + why);
        }
        if (!why.empty()) {
            // A refused response topic is only dropped; the request itself still goes on.
            r.responseTopic.clear();
        }
    }
    // PREFIX/LINE/GATE/set: the subscriptions let nothing else through.
    std::string_view rest(r.topic);
    // For example, with prefix "plant" and topic "plant/L1/speed/set", rest becomes
    // "L1/speed/set". slash1 is 2 and slash2 is 8, giving line "L1" and gate "speed". The topic
    // "plant/L1/a/b/set" is ignored because its tail is "/b/set".
    if (rest.size() <= topics_.prefix.size() + 1 ||
        rest.substr(0, topics_.prefix.size()) != topics_.prefix ||
        rest[topics_.prefix.size()] != '/') {
        return;
    }
    rest.remove_prefix(topics_.prefix.size() + 1);
    auto slash1 = rest.find('/');
    auto slash2 = slash1 == std::string_view::npos ? slash1 : rest.find('/', slash1 + 1);
    if (slash2 == std::string_view::npos || rest.substr(slash2) != "/set") {
        return;
    }
    std::string_view lineName = rest.substr(0, slash1);
    std::string_view gateName = rest.substr(slash1 + 1, slash2 - slash1 - 1);

    auto w = std::find_if(workers_.begin(), workers_.end(),
                          [&](const auto& x) { return x->config().name == lineName; });
    // An unknown line is dropped silently, with no answer and no refusal count.
    if (w == workers_.end()) {
        return;
    }
    const LineConfig& line = (*w)->config();
    // Every way out below but the queue is a refusal of this line.
    struct CountRefusal {
        LineWorker& worker;
        bool queued = false;
        ~CountRefusal() {
            if (!queued) {
                worker.countRefused();
            }
        }
    } counted{**w};
    SetPayload p = parseSetPayload(r.payload);
    // When the payload cannot be parsed, the log and the answer show its first 64 bytes, trimmed.
    const std::string requested =
        p.error.empty() ? p.text : trim(std::string_view(r.payload).substr(0, 64));
    auto g = std::find_if(line.gates.begin(), line.gates.end(),
                          [&](const GateConfig& x) { return x.name == gateName; });
    if (g == line.gates.end()) {
        // The checks run in order: gate exists, not retained, writable, payload parsed, seconds
        // only for time gates, then the value check. An unknown gate is answered as not
        // time-valued.
        refuse(r, lineName, gateName, p.id, false, requested,
               "line " + line.name + " has no gate " + std::string(gateName));
        return;
    }
    if (r.retained) {
        // A retained request would write again at every reconnect.
        refuse(r, lineName, gateName, p.id, g->timeValued, requested,
               "a retained write request is not taken: publish /set without the retain flag");
        return;
    }
    if (!g->writable) {
        refuse(r, lineName, gateName, p.id, g->timeValued, requested,
               "the gate is not writable (writable = true in the configuration allows it)");
        return;
    }
    if (!p.error.empty()) {
        refuse(r, lineName, gateName, p.id, g->timeValued, requested, p.error);
        return;
    }
    if (p.seconds && !g->timeValued) {
        refuse(r, lineName, gateName, p.id, g->timeValued, requested,
               "\"seconds\" is for the time gates; send {\"value\": ...}");
        return;
    }
    CheckedValue v = check_(*g, p.text);
    if (!v.value) {
        refuse(r, lineName, gateName, p.id, g->timeValued, requested, v.refusal);
        return;
    }
    WriteRequest q;
    // The gate's position in the line's configuration is the index the line's driver uses.
    q.gate = static_cast<std::size_t>(g - line.gates.begin());
    q.requested = p.text;
    q.value = *v.value;
    q.id = p.id;
    q.correlation = r.correlation;
    q.hasCorrelation = r.hasCorrelation;
    q.responseTopic = r.responseTopic;
    // queued is set before queueWrite, so the guard does not count a request that the queue may
    // refuse and count itself.
    counted.queued = true; // a refusal from the queue counts itself
    (*w)->queueWrite(std::move(q));
}

} // namespace draxo::serve
