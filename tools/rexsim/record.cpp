/*
 * Writes trace lines to the chosen stream only when tracing is on, and appends journal records as
 * JSON lines, each starting with "t", the epoch time in seconds rounded to milliseconds.
 */
#include "record.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

namespace rexsim {

void Trace::line(const char* dir, const std::string& text) const {
    if (on_) {
        std::fprintf(out_, "%s %s %s\n", clockText(std::chrono::system_clock::now()).c_str(), dir,
                     text.c_str());
    }
}

Journal::~Journal() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

std::string Journal::open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "a");
    return file_ != nullptr ? "" : "--journal " + path + ": " + std::strerror(errno);
}

void Journal::write(const nlohmann::json& rec) {
    if (file_ == nullptr || !rec.is_object()) {
        return;
    }
    using namespace std::chrono;
    const double t = duration<double>(system_clock::now().time_since_epoch()).count();
    nlohmann::json out = {{"t", std::round(t * 1000.0) / 1000.0}};
    // The record's keys are merged after the stamp, so a record carrying its own "t" replaces it.
    out.update(rec);
    std::string s = out.dump() + "\n";
    std::fwrite(s.data(), 1, s.size(), file_);
    // Flushing after every record puts each line in the file as it is written, not only when the
    // journal closes.
    std::fflush(file_);
}

} // namespace rexsim
