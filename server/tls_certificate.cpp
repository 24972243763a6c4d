// Certificates with GnuTLS's X.509 calls. A made certificate is written to
// temporary names and renamed, so that a start cut short leaves either both
// files or none.
#include "tls_certificate.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvand::serve {

namespace {

// The bytes are taken as they are, with no check that they are PEM; an empty file gives an empty
// string and true.
bool ReadFile(const std::string &path, std::string &out, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// Writes `data` to `path` with `mode`, through a temporary name.
bool WriteFile(const std::string &path, const std::string &data, mode_t mode, std::string &error) {
    // The temporary name sits beside the target, so the rename stays within one file system and
    // replaces an old file in one step.
    const std::string temporary = path + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        error = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    // write may take only part of the data: if 60 of 100 bytes go out, the next round starts at
    // byte 60 with 40 left. An interrupted call adds nothing and is tried again.
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0 && errno != EINTR) {
            error = "cannot write " + temporary + ": " + std::strerror(errno);
            close(fd);
            unlink(temporary.c_str());
            return false;
        }
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    // The mode given to open is cut by the umask and ignored for a leftover temporary file, so it
    // is set again before the file gets its final name.
    fchmod(fd, mode);
    // close comes before rename because it can still report a failed write; the old file then
    // stays in place.
    if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// GnuTLS reports errors as negative codes. Calls chained with && stop at the first failure, so
// `error` keeps that one's message.
bool Ok(int rc, const char *what, std::string &error) {
    if (rc < 0) {
        error = std::string("cannot make the certificate (") + what + "): " + gnutls_strerror(rc);
        return false;
    }
    return true;
}

// Copies by the datum's size, so the result outlives the GnuTLS buffer that Make frees.
std::string Pem(const gnutls_datum_t &d) {
    return std::string(reinterpret_cast<const char *>(d.data), d.size);
}

// Builds key and certificate in memory only; `out` is changed only when every step succeeded. With
// no names, the common name falls back to a fixed one and no alternative names are added.
bool Make(const std::vector<std::string> &names, Certificate &out, std::string &error) {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    // Captures by reference, so it sees the handles as they are when called; one still null was
    // never created and is skipped.
    const auto done = [&] {
        if (crt != nullptr) {
            gnutls_x509_crt_deinit(crt);
        }
        if (key != nullptr) {
            gnutls_x509_privkey_deinit(key);
        }
    };
    const std::string common = names.empty() ? "orvand-serve" : names.front();
    unsigned char serial[16];
    bool ok = Ok(gnutls_x509_privkey_init(&key), "key", error) &&
              Ok(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                              GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
                 "key", error) &&
              Ok(gnutls_x509_crt_init(&crt), "certificate", error) &&
              Ok(gnutls_x509_crt_set_version(crt, 3), "version", error) &&
              Ok(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "serial", error);
    // DER integers are signed, so a set top bit would read as negative: 0xF3 becomes 0x73.
    serial[0] &= 0x7F; // a positive number
    const time_t now = std::time(nullptr);
    ok = ok && Ok(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial", error) &&
         Ok(gnutls_x509_crt_set_activation_time(crt, now - 60), "time", error) &&
         Ok(gnutls_x509_crt_set_expiration_time(crt, now + time_t{10} * 365 * 24 * 3600), "time", error) &&
         Ok(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, common.data(),
                                          static_cast<unsigned>(common.size())),
            "name", error) &&
         Ok(gnutls_x509_crt_set_key(crt, key), "key", error) &&
         Ok(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "constraints", error) &&
         Ok(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage", error) &&
         Ok(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose", error);
    for (const std::string &n : names) {
        // GNUTLS_FSAN_APPEND keeps the names added in earlier rounds.
        ok = ok &&
             Ok(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, n.data(),
                                                     static_cast<unsigned>(n.size()), GNUTLS_FSAN_APPEND),
                "names", error);
    }
    // The certificate is its own issuer here. Signing comes after every field is set, since the
    // signature covers them all.
    ok = ok && Ok(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "signature", error);
    // Zeroed so that the frees below get null when an export did not run.
    gnutls_datum_t certPem{}, keyPem{};
    ok = ok && Ok(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &certPem), "export", error) &&
         Ok(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &keyPem), "export", error);
    if (ok) {
        out.certPem = Pem(certPem);
        out.keyPem = Pem(keyPem);
    }
    gnutls_free(certPem.data);
    gnutls_free(keyPem.data);
    done();
    return ok;
}

} // namespace

// The certificate is read first, so `out.certPem` may already be filled when reading the key
// fails.
bool ReadCertificate(const std::string &certPath, const std::string &keyPath, Certificate &out,
                     std::string &error) {
    return ReadFile(certPath, out.certPem, error) && ReadFile(keyPath, out.keyPem, error);
}

bool KeptCertificate(const std::string &dir, const std::vector<std::string> &names, Certificate &out,
                     bool &made, std::string &error) {
    made = false;
    const std::string certPath = dir + "/cert.pem", keyPath = dir + "/key.pem";
    // Existing files are used whatever `names` holds, so changed names take effect only once a
    // file is removed. If just one file exists, both are made anew and the survivor is replaced,
    // which keeps key and certificate a matching pair.
    if (access(certPath.c_str(), F_OK) == 0 && access(keyPath.c_str(), F_OK) == 0) {
        return ReadCertificate(certPath, keyPath, out, error);
    }
    // Creates only the last directory of the path; its parent must exist. A directory already
    // there keeps its mode.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make " + dir + ": " + std::strerror(errno);
        return false;
    }
    if (!Make(names, out, error)) {
        return false;
    }
    // The key first: a certificate is never left without its key.
    if (!WriteFile(keyPath, out.keyPem, 0600, error) || !WriteFile(certPath, out.certPem, 0644, error)) {
        return false;
    }
    // Set only after both files have their final names, so it stays false on every failure.
    made = true;
    return true;
}

} // namespace orvand::serve
