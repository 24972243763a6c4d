/*
 * Gives the image writer a path to fill: a temporary file beside the destination, or the
 * destination itself for a device, a FIFO or standard output. Open chooses between the two, then
 * Commit renames the finished file or Abandon deletes it. The flag open_ marks an attempt that is
 * still pending, so the destructor does nothing after a Commit.
 */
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
    // An object used again for the next frame first drops a temporary file that was not committed.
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
            // The pattern below is built from the resolved path, so the temporary file lands
            // beside the real file, not beside the link.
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
        error = "cannot create a file in " + dir + ": " + std::strerror(errno);
        return false;
    }
    // mkstemp makes the file private; give it the target's permissions, or
    // those of a new file under the user's umask.
    mode_t mode = 0;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives
        // 0666 & ~022 = 0644.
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
    // Cleared before the rename: if that fails, the temporary file is removed right here and
    // nothing is left for the destructor.
    open_ = false;
    if (inPlace_) {
        return true;
    }
    if (std::rename(writePath_.c_str(), target_.c_str()) != 0) {
        error = "cannot rename " + writePath_ + " to " + target_ + ": " + std::strerror(errno);
        std::remove(writePath_.c_str());
        return false;
    }
    return true;
}

void SafeOutput::Abandon() {
    if (open_ && !inPlace_) {
        std::remove(writePath_.c_str());
    }
    open_ = false;
}

} // namespace orvand::cli
