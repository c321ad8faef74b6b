/*
 * Reads the configured CA, certificate and key files with OpenSSL's PEM readers, and reports each
 * file whose content is unusable under its configuration key. The unique_ptr aliases free every
 * BIO, certificate and key on every path. The error queue is cleared after each read, so failed
 * parses leave nothing behind for later OpenSSL calls.
 */
#include "tls_check.h"

#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace draxo::serve {

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// A key with a passphrase would make the library ask for it on a terminal
// the service does not have: refused, not asked.
int noPassphrase(char*, int, int, void*) {
    return 0;
}

// Reads PEM certificates until the first one that fails. A file that cannot be opened gives a null
// BIO and so an empty list.
std::vector<Cert> certificates(const std::string& file) {
    std::vector<Cert> out;
    Bio bio(BIO_new_file(file.c_str(), "r"));
    while (bio) {
        Cert c(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
        if (!c) {
            break;
        }
        out.push_back(std::move(c));
    }
    ERR_clear_error(); // the end of the file reads as an error
    return out;
}

Key privateKey(const std::string& file) {
    Bio bio(BIO_new_file(file.c_str(), "r"));
    Key k(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
    ERR_clear_error();
    return k;
}

} // namespace

std::vector<TlsProblem> checkTlsFiles(const TlsConfig& tls) {
    std::vector<TlsProblem> out;
    if (!tls.caFile.empty() && certificates(tls.caFile).empty()) {
        out.push_back({"ca_file", tls.caFile + " holds no PEM certificate"});
    }
    // Only the first certificate in cert_file is matched against the key.
    Cert cert;
    if (!tls.certFile.empty()) {
        auto certs = certificates(tls.certFile);
        if (certs.empty()) {
            out.push_back({"cert_file", tls.certFile + " holds no PEM certificate"});
        } else {
            cert = std::move(certs.front());
        }
    }
    if (!tls.keyFile.empty()) {
        Key key = privateKey(tls.keyFile);
        if (!key) {
            out.push_back(
                {"key_file", tls.keyFile + " holds no PEM private key without a passphrase"});
        } else if (cert && X509_check_private_key(cert.get(), key.get()) != 1) {
            ERR_clear_error();
            out.push_back({"key_file",
                           tls.keyFile + " is not the key of the certificate in " + tls.certFile});
        }
    }
    return out;
}

} // namespace draxo::serve
