// Seed maker: runs the host session of a file of host choices against a
// simulated scanner model and writes two seeds from it: one for the host-block
// fuzzer (model, seed, choices) and one for the device-answer fuzzer whose
// standing pages are the pages that model answered.
//
//   fuzz_seed_recorder <model 1..6> <choices file> <device seed> <host-block seed>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "host_session.h"
#include "orvand/pathmux32.h"

namespace {

// Runs one host session and keeps the first usable copy of each device page it sees, then writes
// those pages out as seed bytes. Each driver command passes through __wrap_ExecuteCommand, which
// forwards it and hands matching answers to Keep; gPages is the only link between that hook and
// main. The pages must be read after RunHostSession returns. A page that never arrived stays zero
// but is still written at full width, so the fields after it do not move.
struct Pages {
    std::uint8_t inquiry[37]{};
    std::uint8_t deviceInfo[48]{};
    std::uint8_t modePage[12]{};
    std::uint8_t geometry[26]{};
    std::uint8_t calibrationGeometry[16]{};
    std::uint8_t sense[14]{};
    bool haveInquiry = false, haveInfo = false, haveMode = false, haveGeometry = false,
         haveCalibration = false;
};
Pages gPages;

// The first long enough answer wins. A shorter one leaves `have` false, so a later full answer can
// still fill the page; a longer one is cut to `size`. The caller must rule out a null `in`.
void Keep(bool &have, std::uint8_t *page, std::size_t size, const DataBuffer *in) {
    if (!have && in->length >= size) {
        std::memcpy(page, in->data, size);
        have = true;
    }
}

} // namespace

// The driver's calls to the transport come here first (linked with
// --wrap=ExecuteCommand) and go on to the real transport.
extern "C" uint32_t __real_ExecuteCommand(const CommandHeader *, const DataBuffer *, const DataBuffer *);
extern "C" uint32_t __wrap_ExecuteCommand(const CommandHeader *header, const DataBuffer *in,
                                          const DataBuffer *out) {
    // The real call comes first, because the answer is in the buffer only once it returns.
    const uint32_t status = __real_ExecuteCommand(header, in, out);
    // The length check also protects the reads of cdb[0] and cdb[2] below.
    if ((status & 0xFFFFu) != 0 || in == nullptr || in->length == 0 || header->cdbLength < 6) {
        return status;
    }
    const std::uint8_t op = header->cdb[0];
    const std::uint8_t type = header->cdb[2];
    Pages &p = gPages;
    if (op == 0x12) {
        Keep(p.haveInquiry, p.inquiry, sizeof p.inquiry, in);
    } else if (op == 0x28 && type == 0x82) {
        Keep(p.haveInfo, p.deviceInfo, sizeof p.deviceInfo, in);
    } else if (op == 0x28 && type == 0x81 && in->length == sizeof p.modePage) {
        Keep(p.haveMode, p.modePage, sizeof p.modePage, in);
    } else if (op == 0x28 && type == 0x80 && in->length == sizeof p.calibrationGeometry) {
        // This exact 16-byte case must come before the general 0x80 branch: there Keep would drop
        // it as shorter than the 26-byte geometry page.
        Keep(p.haveCalibration, p.calibrationGeometry, sizeof p.calibrationGeometry, in);
    } else if (op == 0x28 && type == 0x80) {
        Keep(p.haveGeometry, p.geometry, sizeof p.geometry, in);
    }
    return status;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <model> <choices> <device seed> <host-block seed>\n", argv[0]);
        return 2;
    }
    const int model = std::atoi(argv[1]);
    std::ifstream choicesFile(argv[2], std::ios::binary);
    std::vector<std::uint8_t> choices((std::istreambuf_iterator<char>(choicesFile)), {});
    if (choices.size() % 2 != 0) {
        choices.push_back(0);
    }
    // The limit of 510 bytes is 255 pairs, the most the single count byte of the device seed can
    // hold. Padding has already happened, so 509 bytes pass as 510 and 511 are refused as 512.
    if (model < 1 || model >= PATHMUX_PROFILE_COUNT || choices.size() > 510 ||
        PathmuxSelectSimulator(model, 0) != 0) {
        std::fprintf(stderr, "bad model or choices\n");
        return 2;
    }
    orvand_fuzz::ResetDriver();
    orvand_fuzz::ByteSource host(choices.data(), choices.size());
    orvand_fuzz::SessionLimits limits;
    orvand_fuzz::RunHostSession(host, limits);
    PathmuxClose();

    const Pages &p = gPages;
    std::ofstream device(argv[3], std::ios::binary);
    device.write(reinterpret_cast<const char *>(p.inquiry), sizeof p.inquiry);
    device.write(reinterpret_cast<const char *>(p.deviceInfo), sizeof p.deviceInfo);
    device.write(reinterpret_cast<const char *>(p.modePage), sizeof p.modePage);
    device.write(reinterpret_cast<const char *>(p.geometry), sizeof p.geometry);
    device.write(reinterpret_cast<const char *>(p.calibrationGeometry), sizeof p.calibrationGeometry);
    device.write(reinterpret_cast<const char *>(p.sense), sizeof p.sense);
    // The count is in pairs of bytes: 7 bytes of choices were padded to 8 and give 4 here.
    device.put(static_cast<char>(choices.size() / 2));
    device.write(reinterpret_cast<const char *>(choices.data()),
                 static_cast<std::streamsize>(choices.size()));

    std::ofstream blocks(argv[4], std::ios::binary);
    // The model is stored from zero, so model 1 becomes 0; the four zero bytes agree with the seed
    // 0 given to PathmuxSelectSimulator.
    const char head[5] = {static_cast<char>(model - 1), 0, 0, 0, 0};
    blocks.write(head, sizeof head);
    blocks.write(reinterpret_cast<const char *>(choices.data()),
                 static_cast<std::streamsize>(choices.size()));
    // A page not named in this line went into the device seed as zeros.
    std::printf("pages:%s%s%s%s%s\n", p.haveInquiry ? " inquiry" : "", p.haveInfo ? " info" : "",
                p.haveMode ? " mode" : "", p.haveGeometry ? " geometry" : "",
                p.haveCalibration ? " calibration-geometry" : "");
    return 0;
}
