// orvand-scan's command line through its option parser: the input is split
// at NUL bytes into the arguments after the program name (at most 32, each its
// own heap copy). One parser serves every input (building CLI11's sixty-odd
// options would cost more than a parse); each parse starts from default
// options, as ParseOptions does. Whatever the tool would print (help, usage
// errors) goes to a sink, so that no run writes megabytes. The frame list and
// triple parsers also get the input's first argument on their own.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "orvand_scan/options.h"

namespace {

class NullBuffer : public std::streambuf {
  protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

constexpr std::size_t kMaxArguments = 32;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static NullBuffer sink;
    static std::streambuf *const quiet = [] {
        std::cout.rdbuf(&sink);
        std::cerr.rdbuf(&sink);
        return &sink;
    }();
    (void)quiet;

    std::vector<std::string> words;
    const char *text = reinterpret_cast<const char *>(data);
    for (std::size_t at = 0; at <= size && words.size() < kMaxArguments;) {
        const void *nul = std::memchr(text + at, 0, size - at);
        const std::size_t end =
            nul != nullptr ? static_cast<std::size_t>(static_cast<const char *>(nul) - text) : size;
        words.emplace_back(text + at, end - at);
        at = end + 1;
    }

    std::vector<std::unique_ptr<char[]>> held;
    std::vector<char *> argv;
    const auto add = [&](const std::string &w) {
        held.push_back(std::make_unique<char[]>(w.size() + 1));
        std::memcpy(held.back().get(), w.c_str(), w.size() + 1);
        argv.push_back(held.back().get());
    };
    add("orvand-scan");
    for (const std::string &w : words) {
        add(w);
    }
    argv.push_back(nullptr);

    // The first two inputs parse with a parser of their own, built and torn
    // down (libFuzzer's opening run of an empty input counts no coverage; the
    // next one counts the building and tearing down); every later input uses
    // the kept parser.
    static unsigned calls = 0;
    static std::unique_ptr<orvand::cli::OptionParser> parser;
    const int argc = static_cast<int>(argv.size() - 1);
    orvand::cli::Options options;
    int exitCode = -1;
    bool parsed = false;
    if (++calls <= 2) {
        parsed = orvand::cli::ParseOptions(argc, argv.data(), options, exitCode);
    } else {
        if (!parser) {
            parser = std::make_unique<orvand::cli::OptionParser>();
        }
        parsed = parser->Parse(argc, argv.data(), options, exitCode);
    }
    if (!parsed) {
        if (exitCode < 0) {
            __builtin_trap(); // refused without an exit code
        }
    }

    std::vector<std::int32_t> frames;
    if (orvand::cli::ParseFrameList(words.front(), frames)) {
        if (frames.empty() || frames.size() > 256) {
            __builtin_trap();
        }
        for (std::int32_t f : frames) {
            if (f < 1 || f > 256) {
                __builtin_trap(); // frames are numbered from 1 as the film counts them
            }
        }
    }
    orvand::cli::Triple triple{};
    orvand::cli::ParseTriple(words.front(), triple);
    return 0;
}
