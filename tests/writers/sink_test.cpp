// The writers over a byte sink give the same bytes as over a file; TIFF needs
// a sink it can seek in.
#include "e2e/e2e_support.h"
#include "writers/image_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace orvand::writers {
namespace {

// A buffer in memory, seekable or not.
class MemorySink final : public ByteSink {
  public:
    explicit MemorySink(bool seekable) : seekable_(seekable) {}
    bool Write(const void *data, size_t size) override {
        if (bytes.size() < at_ + size) {
            bytes.resize(at_ + size);
        }
        std::memcpy(bytes.data() + at_, data, size);
        at_ += size;
        return true;
    }
    bool Seekable() const override { return seekable_; }
    bool Seek(uint64_t offset) override {
        at_ = offset;
        return seekable_;
    }
    uint64_t Position() const override { return at_; }
    std::string bytes;

  private:
    bool seekable_;
    size_t at_ = 0;
};

void WritePage(ImageWriter &w, const PageFormat &page) {
    std::vector<uint8_t> line(page.lineBytes);
    ASSERT_TRUE(w.BeginPage(page)) << w.Error();
    for (uint32_t y = 0; y < page.lines; ++y) {
        for (uint32_t x = 0; x < page.lineBytes; ++x) {
            line[x] = static_cast<uint8_t>(x * 7 + y * 3);
        }
        ASSERT_TRUE(w.WriteLine(line.data())) << w.Error();
    }
    ASSERT_TRUE(w.EndPage()) << w.Error();
    ASSERT_TRUE(w.Close()) << w.Error();
}

TEST(WritersSink, EveryFormatWritesTheSameBytesAsToAFile) {
    PageFormat page;
    page.pixels = 64;
    page.lines = 40;
    page.channels = 3;
    page.bits = 8;
    page.resolution = 150;
    page.lineBytes = 64 * 3;
    const std::string dir = e2e::TempDir();
    for (FileFormat format : {FileFormat::Pnm, FileFormat::Png, FileFormat::Jpeg, FileFormat::Tiff}) {
        SCOPED_TRACE(FormatExtension(format));
        const std::string path = dir + "/page." + FormatExtension(format);
        std::string error;
        auto file = OpenImageWriter(format, path, EncoderSettings{}, error);
        ASSERT_TRUE(file) << error;
        WritePage(*file, page);
        file.reset();
        std::ifstream in(path, std::ios::binary);
        std::stringstream onDisk;
        onDisk << in.rdbuf();
        MemorySink sink(true);
        auto streamed = OpenImageWriter(format, sink, EncoderSettings{}, error);
        ASSERT_TRUE(streamed) << error;
        WritePage(*streamed, page);
        streamed.reset();
        EXPECT_EQ(sink.bytes.size(), onDisk.str().size());
        EXPECT_TRUE(sink.bytes == onDisk.str());
    }
    MemorySink stream(false);
    std::string error;
    EXPECT_EQ(OpenImageWriter(FileFormat::Tiff, stream, EncoderSettings{}, error), nullptr);
    EXPECT_EQ(error, "TIFF needs a sink it can seek in");
    EXPECT_STREQ(MediaType(FileFormat::Png), "image/png");
    EXPECT_STREQ(MediaType(FileFormat::Pdf), "application/pdf");
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
} // namespace orvand::writers
