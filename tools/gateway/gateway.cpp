#include "gateway.h"

#include <algorithm>

namespace draxo::serve {

namespace {

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) {
        return {};
    }
    auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// How long the last messages may take to reach the broker at a stop.
constexpr std::chrono::milliseconds kStopGrace{3000};

} // namespace

SetPayload parseSetPayload(std::string_view payload) {
    SetPayload p;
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
    if (t.front() != '{') {
        p.text = t;
        return p;
    }
    nlohmann::json j = nlohmann::json::parse(t, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        p.error = "not a JSON object: send {\"value\": 150, \"id\": \"...\"} or a bare value";
        return p;
    }
    if (j.contains("id")) {
        p.id = j["id"];
    }
    if (!j.contains("value")) {
        p.error = "the JSON request has no \"value\"";
        return p;
    }
    const auto& v = j["value"];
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
      check_(std::move(check)), log_(std::move(log)) {}

Gateway::~Gateway() {
    stop();
}

bool Gateway::start(std::string& why) {
    std::vector<std::string> filters;
    for (const auto& line : config_.lines) {
        filters.push_back(topics_.setFilter(line.name));
    }
    mqtt_ = std::make_unique<MqttLink>(
        config_.broker, topics_.gateway(config_.broker.clientId), filters, store_,
        [this](SetRequest r) { onSet(std::move(r)); }, log_);
    makeLines();
    // Lines first: their first values wait in the store for the broker.
    for (auto& w : workers_) {
        threads_.emplace_back([&worker = *w] { worker.run(); });
    }
    if (!mqtt_->start(why)) {
        stop();
        return false;
    }
    return true;
}

void Gateway::makeLines() {
    for (const auto& line : config_.lines) {
        drivers_.push_back(makeDriver_(line));
        workers_.push_back(std::make_unique<LineWorker>(line, topics_, config_.statusIntervalS,
                                                        *drivers_.back(), store_, clock_, log_));
    }
}

void Gateway::stop() {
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
}

void Gateway::refuse(const SetRequest& r, std::string_view line, std::string_view gate,
                     const nlohmann::json& id, bool timeValued, const std::string& text,
                     const std::string& cause) {
    store_.answer(
        {topics_.result(line, gate),
         resultPayload("refused", text, std::nullopt, timeValued, cause, clock_.wall(), id), false,
         r.correlation, r.hasCorrelation},
        r.responseTopic);
}

void Gateway::onSet(SetRequest r) {
    // PREFIX/LINE/GATE/set: the subscriptions let nothing else through.
    std::string_view rest(r.topic);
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
    if (w == workers_.end()) {
        return;
    }
    const LineConfig& line = (*w)->config();
    SetPayload p = parseSetPayload(r.payload);
    const std::string requested =
        p.error.empty() ? p.text : trim(std::string_view(r.payload).substr(0, 64));
    auto g = std::find_if(line.gates.begin(), line.gates.end(),
                          [&](const GateConfig& x) { return x.name == gateName; });
    if (g == line.gates.end()) {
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
    CheckedValue v = check_(*g, p.text);
    if (!v.value) {
        refuse(r, lineName, gateName, p.id, g->timeValued, requested, v.refusal);
        return;
    }
    WriteRequest q;
    q.gate = static_cast<std::size_t>(g - line.gates.begin());
    q.requested = p.text;
    q.value = *v.value;
    q.id = p.id;
    q.correlation = r.correlation;
    q.hasCorrelation = r.hasCorrelation;
    q.responseTopic = r.responseTopic;
    (*w)->queueWrite(std::move(q));
}

} // namespace draxo::serve
