// The certificate orvand-serve's HTTPS port presents: the user's files, or a
// self-signed one made at the first start and kept in the state directory
// (GnuTLS).
#pragma once

#include <string>
#include <vector>

namespace orvand::serve {

struct Certificate {
    std::string certPem, keyPem;
};

// Reads a PEM certificate and its PEM key from the files named.
bool ReadCertificate(const std::string &certPath, const std::string &keyPath, Certificate &out,
                     std::string &error);

// The certificate kept in `dir` (cert.pem, key.pem); made there first when
// absent: an ECDSA P-256 key (the key file readable by its owner only) and a
// self-signed certificate for `names` (the first is its common name), valid
// for ten years. `made` says whether it was made now.
bool KeptCertificate(const std::string &dir, const std::vector<std::string> &names, Certificate &out,
                     bool &made, std::string &error);

} // namespace orvand::serve
