// One output file: its writer (encoding on its own thread) and the safe file
// under it. Until Finish the target is untouched; destroyed unfinished, the
// temporary file goes.
#pragma once

#include "orvand_scan/safe_output.h"
#include "writers/image_writer.h"

#include <memory>
#include <string>

namespace orvand::cli {

struct OutputFile {
    SafeOutput file;
    std::unique_ptr<writers::ImageWriter> writer;

    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile() { Abandon(); }

    bool Open(writers::FileFormat format, const std::string &target, const writers::EncoderSettings &encoder,
              std::string &error) {
        if (!file.Open(target, error)) {
            return false;
        }
        writer = writers::OpenImageWriter(format, file.WritePath(), encoder, error);
        if (writer) {
            writer = writers::MakeQueuedWriter(std::move(writer));
        }
        if (!writer) {
            error = UsersName(error);
            file.Abandon();
            return false;
        }
        return true;
    }
    // A writer's message with the user's file in place of the temporary one.
    std::string UsersName(std::string text) const {
        const std::string &temporary = file.WritePath();
        if (!temporary.empty() && temporary != file.Target()) {
            for (size_t at = text.find(temporary); at != std::string::npos;
                 at = text.find(temporary, at + file.Target().size())) {
                text.replace(at, temporary.size(), file.Target());
            }
        }
        return text;
    }
    // Closes the writer and gives the file the target's name.
    bool Finish(std::string &error) {
        if (!writer) {
            return true;
        }
        if (!writer->Close()) {
            error = UsersName(writer->Error());
            Abandon();
            return false;
        }
        writer.reset();
        return file.Commit(error);
    }
    void Abandon() {
        writer.reset();
        file.Abandon();
    }
    const std::string &Name() const { return file.Target(); }
};

} // namespace orvand::cli
