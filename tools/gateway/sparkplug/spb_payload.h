// Sparkplug B payloads for the gateway's metrics, on the protobuf classes
// generated from sparkplug_b.proto.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "sparkplug_b.pb.h"

namespace draxo::serve::spb {

using Payload = draxo::spb::Payload;
using Metric = draxo::spb::Payload::Metric;
using PropertySet = draxo::spb::Payload::PropertySet;

// Datatype codes.
enum DataType : std::uint32_t {
    kInt32 = 3,
    kInt64 = 4,
    kUInt64 = 8,
    kFloat = 9,
    kDouble = 10,
    kBoolean = 11,
    kString = 12,
};

// Quality property values: what hosts show as good and bad.
inline constexpr std::int32_t kQualityGood = 192;
inline constexpr std::int32_t kQualityBad = 0;

inline constexpr std::string_view kNamespace = "spBv1.0";
inline constexpr std::string_view kBdSeq = "bdSeq";
inline constexpr std::string_view kRebirth = "Node Control/Rebirth";

void setInt32(Metric& m, std::int32_t v);
void setInt64(Metric& m, std::int64_t v);
void setFloat(Metric& m, float v);
void setDouble(Metric& m, double v);
void setBoolean(Metric& m, bool v);
void setString(Metric& m, std::string_view v);
void setNull(Metric& m, std::uint32_t datatype);

void addProperty(PropertySet& p, std::string_view key, std::int32_t v);
void addProperty(PropertySet& p, std::string_view key, std::string_view v);
void addProperty(PropertySet& p, std::string_view key, bool v);

// The driver holds a time as the number hhmmss; Sparkplug carries it as
// Int32 seconds.
std::int32_t hhmmssToSeconds(float hhmmss);
// Seconds as the controller's text "01:30:00"; nullopt below zero.
std::optional<std::string> secondsText(std::int64_t seconds);

// A gate's metric. With a value: Float, or Int32 seconds for a time gate
// with the controller's text as property "Text". Without: null, with
// property "Quality" bad and the cause as "Cause". `birth` adds the name,
// the good quality and whether the gate takes writes; otherwise only the
// alias identifies it.
void gateMetric(Metric& m, const GateConfig& g, std::uint64_t alias, std::optional<float> value,
                std::string_view cause, std::uint64_t timestampMs, bool birth);

// The text for the checks of a write from a command metric's value, or
// the reason it cannot be taken.
struct CommandValue {
    std::string text;
    std::string refusal;
};
CommandValue commandValue(const Metric& m, const GateConfig& g);

std::string serialize(const Payload& p);

} // namespace draxo::serve::spb
