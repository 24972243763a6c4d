#include "orvand_scan/safe_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace orvand::cli {
namespace {

std::string DirectoryOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // A slash at position 0 is itself the directory: "/a" gives "/", while "out/a.pnm" gives
    // "out".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Overwrites the file `to` with the bytes of `from`: the same file, its
// owner, mode and links as they were.
bool CopyInto(const std::string &from, const std::string &to, std::string &error) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = in < 0 ? -1 : open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool ok = in >= 0 && out >= 0;
    std::vector<char> buffer(1 << 16);
    while (ok) {
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
    }
    if (!ok) {
        error = std::strerror(errno);
    }
    if (out >= 0 && close(out) != 0 && ok) {
        error = std::strerror(errno);
        ok = false;
    }
    if (in >= 0) {
        close(in);
    }
    return ok;
}

} // namespace

bool IsStreamOutput(const std::string &path) {
    if (path == "-") {
        return true;
    }
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

SafeOutput::~SafeOutput() {
    Abandon();
}

bool SafeOutput::Open(const std::string &target, std::string &error) {
    Abandon();
    target_ = target;
    struct stat st {};
    const bool exists = target != "-" && stat(target.c_str(), &st) == 0;
    if (target == "-" || (exists && !S_ISREG(st.st_mode))) {
        if (exists && S_ISDIR(st.st_mode)) {
            error = "cannot write " + target + ": it is a directory";
            return false;
        }
        inPlace_ = true;
        writePath_ = target;
        open_ = true;
        return true;
    }
    // A symbolic link stays: the file it names is replaced.
    struct stat link {};
    if (exists && lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (char *real = realpath(target.c_str(), nullptr)) {
            target_ = real;
            std::free(real);
        }
    }
    // A hidden name beside the target: the rename stays within one file system.
    const std::string dir = DirectoryOf(target_);
    std::string pattern = dir + "/." + BaseName(target_) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        error = "cannot write " + target + ": cannot create a file in " + dir + ": " + std::strerror(errno);
        return false;
    }
    existed_ = exists;
    if (exists) {
        struct stat now {};
        if (stat(target_.c_str(), &now) == 0) {
            st = now;
        }
        links_ = st.st_nlink;
        owner_ = st.st_uid;
        group_ = st.st_gid;
        mode_ = st.st_mode & 07777;
    }
    // mkstemp makes the file private; give it the target's permissions, or
    // those of a new file under the user's umask.
    mode_t mode = 0;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd, mode);
    close(fd);
    writePath_ = name.data();
    inPlace_ = false;
    open_ = true;
    return true;
}

bool SafeOutput::Commit(std::string &error) {
    if (!open_) {
        return true;
    }
    open_ = false;
    if (inPlace_) {
        return true;
    }
    // The new file takes the old one's owner and group where this process may
    // give them; otherwise, and for a file with other names, the old file is
    // rewritten in place.
    bool replace = true;
    if (existed_) {
        replace = links_ <= 1 && chown(writePath_.c_str(), owner_, group_) == 0 &&
                  chmod(writePath_.c_str(), mode_) == 0;
    }
    if (replace) {
        if (std::rename(writePath_.c_str(), target_.c_str()) != 0) {
            error = std::strerror(errno);
            std::remove(writePath_.c_str());
            return false;
        }
        return true;
    }
    const bool copied = CopyInto(writePath_, target_, error);
    std::remove(writePath_.c_str());
    return copied;
}

void SafeOutput::Abandon() {
    if (open_ && !inPlace_) {
        std::remove(writePath_.c_str());
    }
    open_ = false;
}

} // namespace orvand::cli
