// The output file of one image, made so that a user's file is never lost: a
// regular file is written under a temporary name in the same directory and
// renamed over the target only when the image is complete, so an interrupted
// or failed scan leaves whatever was there before. A device, a FIFO or
// standard output cannot be replaced that way: it is written in place and
// never removed.
#pragma once

#include <string>

namespace orvand::cli {

class SafeOutput {
  public:
    SafeOutput() = default;
    SafeOutput(const SafeOutput &) = delete;
    SafeOutput &operator=(const SafeOutput &) = delete;
    // Abandons an uncommitted temporary file.
    ~SafeOutput();

    // Prepares writing to target ("-" is standard output). For a regular or
    // new file this creates the temporary file. False with error set when
    // nothing can be written there.
    bool Open(const std::string &target, std::string &error);

    // The name the image writer opens: the temporary file, or the target
    // itself when it is written in place.
    const std::string &WritePath() const { return writePath_; }
    const std::string &Target() const { return target_; }
    bool InPlace() const { return inPlace_; }
    bool IsOpen() const { return open_; }

    // The image is complete and its writer closed: the temporary file takes
    // the target's name. A target that existed keeps its owner, group and
    // mode; one with other hard links, or whose owner or group this process
    // cannot give the new file, is overwritten in place from the finished
    // temporary file instead, so it stays the same file. On failure `error`
    // is the system's reason (the caller names the target, never the
    // temporary file).
    bool Commit(std::string &error);

    // The image is not wanted: removes the temporary file, and only that.
    void Abandon();

  private:
    std::string target_;
    std::string writePath_;
    bool inPlace_ = false;
    bool open_ = false;
    bool existed_ = false;
    unsigned long links_ = 1;
    unsigned owner_ = 0, group_ = 0, mode_ = 0;
};

// True when path names something that is not a regular file and cannot be
// replaced by renaming (standard output, a device, a FIFO, a socket).
bool IsStreamOutput(const std::string &path);

} // namespace orvand::cli
