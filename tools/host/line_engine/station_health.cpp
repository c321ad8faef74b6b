/*
 * Decides when a station is skipped and when it is retried, and grows the wait between port
 * reopens.
 */
#include "station_health.h"

#include <algorithm>

namespace draxo::host {

StationHealth::Change StationHealth::answered() {
    failures_ = 0;
    if (skipped_) {
        skipped_ = false;
        return Change::Back;
    }
    return Change::None;
}

StationHealth::Change StationHealth::unanswered(SteadyTime now) {
    ++failures_;
    if (skipped_) {
        // While skipped, each failed try moves the next one a full retry away.
        retryAt_ = now + retry_;
        return Change::None;
    }
    if (failures_ >= skipAfter_) {
        skipped_ = true;
        retryAt_ = now + retry_;
        return Change::Skipped;
    }
    return Change::None;
}

Millis Backoff::failed() {
    // With first 1000 ms and max 30000 ms: 1000, 2000, 4000, 8000, 16000, then 30000 until
    // succeeded() sets it back to zero.
    next_ = next_.count() == 0 ? first_ : std::min(next_ * 2, max_);
    return next_;
}

} // namespace draxo::host
