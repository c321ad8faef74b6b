#include "wire.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace rexsim {

double HalfDuplexWire::send(double now) {
    freeAt_ = std::max(now, freeAt_) + charMs_;
    return freeAt_;
}

double HalfDuplexWire::send(double due, std::size_t n) {
    const double start = std::max(due, freeAt_);
    freeAt_ = start + charMs_ * static_cast<double>(n);
    return start;
}

Transmitter::Writer Transmitter::fdWriter(int fd) {
    return [fd](const char* data, std::size_t n) -> long { return ::write(fd, data, n); };
}

void Transmitter::queue(double dueMs, std::string bytes, std::function<void()> onStart) {
    waiting_.push_back(Item{dueMs, seq_++, std::move(bytes), std::move(onStart)});
}

void Transmitter::startDue(double nowMs) {
    std::sort(waiting_.begin(), waiting_.end(), [](const Item& a, const Item& b) {
        return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    auto end = waiting_.begin();
    for (; end != waiting_.end() && end->due <= nowMs; ++end) {
        end->start = wire_.send(end->due, end->bytes.size());
        onWire_.push_back(std::move(*end));
    }
    waiting_.erase(waiting_.begin(), end);
}

double Transmitter::hostChar(double nowMs) {
    startDue(nowMs);
    lastArrival_ = wire_.send(nowMs);
    return lastArrival_;
}

void Transmitter::dropDue(double nowMs) {
    // Nobody has taken a byte for a long while: what is due is dropped
    // instead of piling up behind a reader that is not there.
    stalled_ += onWire_.size();
    onWire_.clear();
    auto kept = std::remove_if(waiting_.begin(), waiting_.end(),
                               [nowMs](const Item& i) { return i.due <= nowMs; });
    stalled_ += static_cast<std::uint64_t>(waiting_.end() - kept);
    waiting_.erase(kept, waiting_.end());
    blockedSince_ = -1;
}

double Transmitter::pump(double nowMs, bool& blocked) {
    blocked = false;
    startDue(nowMs);
    const double charMs = wire_.charMs();
    double retryAt = -1;
    while (!onWire_.empty()) {
        Item& it = onWire_.front();
        std::size_t end = it.pos;
        while (end < it.bytes.size() && it.arrival(end, charMs) <= nowMs) {
            ++end;
        }
        if (end == it.pos) {
            break; // its next character is still on its way
        }
        if (it.pos == 0 && it.onStart) {
            it.onStart();
            it.onStart = nullptr;
        }
        long w = write_(it.bytes.data() + it.pos, end - it.pos);
        if (w > 0) {
            it.pos += static_cast<std::size_t>(w);
            bytesOut_ += static_cast<std::uint64_t>(w);
            blockedSince_ = -1;
            if (it.pos == it.bytes.size()) {
                onWire_.pop_front();
            }
            continue;
        }
        if (w < 0 && errno == EINTR) {
            continue;
        }
        // EAGAIN (nobody reads the line) or an error: retry a while.
        if (blockedSince_ < 0) {
            blockedSince_ = nowMs;
        } else if (nowMs - blockedSince_ > kStallMs) {
            dropDue(nowMs);
            break;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            blocked = true;
        } else {
            retryAt = nowMs + 10; // an error: polling for output would spin
        }
        break;
    }
    double next = retryAt;
    auto sooner = [&next](double t) { next = next < 0 ? t : std::min(next, t); };
    // While blocked, writability (not a time) says when to go on.
    if (!onWire_.empty() && retryAt < 0 && !blocked) {
        sooner(onWire_.front().arrival(onWire_.front().pos, charMs));
    }
    // A waiting reply starts when it is due and the line is free, and there
    // is nothing to write before its first character has arrived: that is
    // the time to wake, not its start. Whatever reaches the line before it
    // (a character from the host) wakes the loop anyway, and the reply still
    // starts at its due time then.
    for (const Item& it : waiting_) {
        sooner(std::max(it.due, wire_.freeAt()) + charMs);
    }
    return next;
}

} // namespace rexsim
