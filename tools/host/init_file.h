// The stations of a line and the init file that declares them to the
// driver: station lists as users type them, and a user's init file,
// checked line by line before the driver sees it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace draxo::host {

// "1,2", "0-15", "0,3-5" with numbers 0..max: the numbers in ascending
// order, each once; nullopt when the text is no such list.
std::optional<std::vector<unsigned>> parseNumberList(std::string_view text, unsigned max);

// "1,2", "0-15", "0,3-5": the addresses in ascending order, each once.
// Throws InputError.
std::vector<unsigned> parseStationList(std::string_view text);

// "1,2,5-7" for a list of addresses (or of any numbers).
std::string stationListText(const std::vector<unsigned>& stations);

struct InitFile {
    std::string text; // what the driver is given
    std::vector<unsigned> stations;
    std::optional<unsigned> ifg; // the last IFG line's pause
};

// An init file declaring the stations, with an IFG line when ifg is given.
InitFile makeInitFile(const std::vector<unsigned>& stations, std::optional<unsigned> ifg);

// Checks a user's init file: every line must be an IFG line ("IFG = 20"),
// a station line ("1 = P200"), a comment starting with '#' or blank.
// Comments and blank lines are dropped from the text the driver gets (the
// driver itself would report them as illegal lines). Throws InputError
// listing every bad line as "NAME:LINE: problem".
InitFile checkInitFile(std::string_view content, std::string_view name);

} // namespace draxo::host
