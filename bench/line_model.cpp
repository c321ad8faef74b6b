#include "line_model.h"

#include <algorithm>

namespace bench {

double wireMs(const Exchange& x, const Line& line) {
    return (x.request + x.reply + x.closing) * line.charMs() + line.controllerMs;
}

double pausedMs(const Exchange& x, const Line& line, double pauseMs) {
    // The wire, and whatever of each pause outlasts what the wire carries
    // meanwhile: the request pause the request, the answer and the reply;
    // the closing pause the closing characters.
    const double answered = (x.request + x.reply) * line.charMs() + line.controllerMs;
    double shows = std::max(0.0, pauseMs - answered);
    if (x.closing > 0) {
        shows += std::max(0.0, pauseMs - x.closing * line.charMs());
    }
    return wireMs(x, line) + shows;
}

} // namespace bench
