// The TLS files of the broker connection, read as the connection will read
// them, so that a file that is no certificate or a key of another
// certificate is found by --check and not at the first connect.
#pragma once

#include <string>
#include <vector>

#include "config.h"

namespace draxo::serve {

struct TlsProblem {
    std::string key; // "ca_file", "cert_file" or "key_file"
    std::string message;
};

// The files must be readable already; what is wrong with their content.
std::vector<TlsProblem> checkTlsFiles(const TlsConfig& tls);

} // namespace draxo::serve
