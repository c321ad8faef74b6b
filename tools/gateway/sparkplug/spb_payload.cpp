/*
 * Fills Sparkplug B protobuf metrics and property sets for the gateway's gates, and turns a
 * command metric's value back into the text a write is checked against. The set* helpers fix a
 * metric's datatype together with its value field. gateMetric builds on them and on the
 * addProperty overloads for both birth and data messages, converting hhmmss times to Int32
 * seconds. commandValue goes the other way: it uses secondsText for time gates and numberText for
 * other numbers, and it reports a refusal instead of text when the value cannot be written.
 */
#include "spb_payload.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "payload.h"

namespace draxo::serve::spb {

void setInt32(Metric& m, std::int32_t v) {
    m.set_datatype(kInt32);
    m.set_int_value(static_cast<std::uint32_t>(v)); // two's complement
}

// The signed value's bit pattern goes into the unsigned 64-bit field; commandValue reads it back
// as signed for any datatype but kUInt64.
void setInt64(Metric& m, std::int64_t v) {
    m.set_datatype(kInt64);
    m.set_long_value(static_cast<std::uint64_t>(v));
}

void setFloat(Metric& m, float v) {
    m.set_datatype(kFloat);
    m.set_float_value(v);
}

void setDouble(Metric& m, double v) {
    m.set_datatype(kDouble);
    m.set_double_value(v);
}

void setBoolean(Metric& m, bool v) {
    m.set_datatype(kBoolean);
    m.set_boolean_value(v);
}

void setString(Metric& m, std::string_view v) {
    m.set_datatype(kString);
    m.set_string_value(std::string(v));
}

// The datatype stays set beside is_null, so a host still learns the type of the missing value.
void setNull(Metric& m, std::uint32_t datatype) {
    m.set_datatype(datatype);
    m.set_is_null(true);
}

// Keys and values are parallel lists, and each overload adds exactly one of each, so a key's index
// is also its value's index.
void addProperty(PropertySet& p, std::string_view key, std::int32_t v) {
    p.add_keys(std::string(key));
    auto* pv = p.add_values();
    pv->set_type(kInt32);
    pv->set_int_value(static_cast<std::uint32_t>(v));
}

void addProperty(PropertySet& p, std::string_view key, std::string_view v) {
    p.add_keys(std::string(key));
    auto* pv = p.add_values();
    pv->set_type(kString);
    pv->set_string_value(std::string(v));
}

void addProperty(PropertySet& p, std::string_view key, bool v) {
    p.add_keys(std::string(key));
    auto* pv = p.add_values();
    pv->set_type(kBoolean);
    pv->set_boolean_value(v);
}

// The value is rounded first, so 13044.6 becomes 13045, which splits into 1 h, 30 min and 45 s:
// 3600 + 1800 + 45 = 3645. The sign is handled apart from the digits, so -13045 gives -3645.
std::int32_t hhmmssToSeconds(float hhmmss) {
    const long n = std::lround(hhmmss);
    const long sign = n < 0 ? -1 : 1;
    const long a = std::labs(n);
    return static_cast<std::int32_t>(sign * (a / 10000 * 3600 + a / 100 % 100 * 60 + a % 100));
}

// 5400 gives "01:30:00". Hours are not capped, so 360000 gives "100:00:00", well within the
// buffer.
std::optional<std::string> secondsText(std::int64_t seconds) {
    if (seconds < 0) {
        return std::nullopt;
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return std::string(buf);
}

void gateMetric(Metric& m, const GateConfig& g, std::uint64_t alias, std::optional<float> value,
                std::string_view cause, std::uint64_t timestampMs, bool birth) {
    if (birth) {
        m.set_name(g.name);
    }
    m.set_alias(alias);
    m.set_timestamp(timestampMs);
    // The datatype that a null still carries: Int32 for time gates, Float otherwise.
    const std::uint32_t type = g.timeValued ? kInt32 : kFloat;
    PropertySet props;
    if (value && std::isfinite(*value)) {
        if (g.timeValued) {
            setInt32(m, hhmmssToSeconds(*value));
            addProperty(props, "Text", valueText(*value, true));
        } else {
            setFloat(m, *value);
        }
        // In data messages a good value carries no Quality, so a plain Float metric ends up with
        // no properties at all.
        if (birth) {
            addProperty(props, "Quality", kQualityGood);
        }
    } else {
        setNull(m, type);
        addProperty(props, "Quality", kQualityBad);
        addProperty(props, "Cause", cause.empty() ? std::string_view("no value") : cause);
    }
    if (birth) {
        addProperty(props, "Writable", g.writable);
    }
    // An empty property set is left unset rather than sent empty.
    if (props.keys_size() > 0) {
        *m.mutable_properties() = std::move(props);
    }
}

namespace {

std::string numberText(double v) {
    // 400 characters hold the fixed form of any finite double, whose largest values have 309
    // digits before the point. Without a precision, to_chars gives the shortest text that reads
    // back to the same value.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

} // namespace

CommandValue commandValue(const Metric& m, const GateConfig& g) {
    CommandValue c;
    if (m.is_null()) {
        c.refusal = "a null value cannot be written";
        return c;
    }
    // Integers are signed as the metric's datatype says; without one,
    // as Int32 / Int64.
    const std::uint32_t type = m.has_datatype() ? m.datatype() : 0;
    std::optional<double> number;
    std::optional<std::int64_t> whole;
    switch (m.value_case()) {
    case Metric::kIntValue:
        // Datatype codes 5 through 8, the last being kUInt64, take the 32 bits as unsigned. Any
        // other code, or none, reads them as a signed Int32, so 0xFFFFFFFF becomes -1.
        whole = type >= 5 && type <= 8
                    ? static_cast<std::int64_t>(m.int_value())
                    : static_cast<std::int64_t>(static_cast<std::int32_t>(m.int_value()));
        break;
    case Metric::kLongValue:
        // For kUInt64, a value above INT64_MAX is clamped to INT64_MAX; any other datatype
        // reinterprets the bits as signed.
        whole = type == kUInt64 ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                      m.long_value(), static_cast<std::uint64_t>(INT64_MAX)))
                                : static_cast<std::int64_t>(m.long_value());
        break;
    case Metric::kFloatValue:
        if (!g.timeValued && std::isfinite(m.float_value())) {
            // The float's own shortest text: 0.1f is "0.1", not 0.100000001.
            char buf[64];
            auto r =
                std::to_chars(buf, buf + sizeof buf, m.float_value(), std::chars_format::fixed);
            c.text.assign(buf, r.ptr);
            return c;
        }
        // A float reaches this line for a time gate, or when it is not finite; in the second case
        // the finite check below refuses it.
        number = m.float_value();
        break;
    case Metric::kDoubleValue:
        number = m.double_value();
        break;
    case Metric::kStringValue:
        c.text = m.string_value();
        // Only the length is checked here; the text goes on to the write's own checks.
        if (c.text.empty() || c.text.size() > 64) {
            c.refusal = "a text value must hold 1 to 64 characters";
        }
        return c;
    default:
        c.refusal =
            "the value must be a number" + std::string(g.timeValued ? " of seconds (Int32)" : "");
        return c;
    }
    // Example: a Double 90.0 on a time gate is whole, passes the range check and becomes
    // "00:01:30", while 90.5 is refused as not whole.
    if (g.timeValued) {
        if (!whole) {
            if (!std::isfinite(*number) || *number != std::floor(*number)) {
                c.refusal = "a time is a whole number of seconds (Int32)";
                return c;
            }
            // Beyond any time a controller holds, and beyond what a whole
            // number here can carry.
            if (std::fabs(*number) > 1e12) {
                c.refusal = "a time of " + numberText(*number) + " s is out of range";
                return c;
            }
            whole = static_cast<std::int64_t>(*number);
        }
        auto t = secondsText(*whole);
        if (!t) {
            c.refusal = "a time cannot be negative: " + std::to_string(*whole) + " s";
            return c;
        }
        c.text = *t;
        return c;
    }
    if (whole) {
        c.text = std::to_string(*whole);
        return c;
    }
    if (!std::isfinite(*number)) {
        c.refusal = "the value is not a finite number";
        return c;
    }
    c.text = numberText(*number);
    return c;
}

// The protobuf wire form of the payload, used as the body of an MQTT message.
std::string serialize(const Payload& p) {
    std::string out;
    p.SerializeToString(&out);
    return out;
}

} // namespace draxo::serve::spb
