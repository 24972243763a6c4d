#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "base/result.h"
#include "orvand/orvand.h"

namespace orvand {
namespace {

// The same code in both stored forms; they differ only for negative codes, as -1004 is 0x0000FC14
// in one and 0xFFFFFC14 in the other.
struct EncodingCase {
    ResultCode code;
    std::uint32_t zeroExtended;
    std::uint32_t signExtended;
};

TEST(ResultEncoding, StepCodesAreZeroExtendedOwnCodesSignExtended) {
    const EncodingCase cases[] = {
        {1, 0x00000001u, 0x00000001u},    {-1004, 0x0000FC14u, 0xFFFFFC14u},
        {-1, 0x0000FFFFu, 0xFFFFFFFFu},   {-1007, 0x0000FC11u, 0xFFFFFC11u},
        {-704, 0x0000FD40u, 0xFFFFFD40u}, {-8000, 0x0000E0C0u, 0xFFFFE0C0u},
        {7, 0x00000007u, 0x00000007u},    {0x7FFF, 0x00007FFFu, 0x00007FFFu},
    };
    for (const EncodingCase &c : cases) {
        SCOPED_TRACE(c.code);
        // Blocks are filled with a pattern: only bytes 2..5 may change.
        GetImageBlock block;
        std::memset(&block, 0xA5, sizeof block);
        StoreStepResult(&block, c.code);
        // The plus sign makes a copy of the value, so the macro does not bind a reference to a
        // field that starts at offset 2.
        EXPECT_EQ(+block.result, c.zeroExtended);
        EXPECT_EQ(ResultOf(&block), c.code);
        // Written over the previous form, so the upper half has to be replaced too and not just
        // the low 16 bits.
        StoreOwnResult(&block, c.code);
        EXPECT_EQ(+block.result, c.signExtended);
        EXPECT_EQ(ResultOf(&block), c.code);
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(&block);
        EXPECT_EQ(bytes[0], 0xA5);
        EXPECT_EQ(bytes[1], 0xA5);
        for (std::size_t i = 6; i < sizeof block; ++i)
            EXPECT_EQ(bytes[i], 0xA5) << "byte " << i;
        // little-endian in the block
        std::uint8_t expected[4];
        std::memcpy(expected, &c.signExtended, 4);
        EXPECT_EQ(std::memcmp(bytes + 2, expected, 4), 0);
    }
}

// The code is -708. Copying it as a zero-extended 16-bit value would give 0x0000FD3C and lose the
// upper half.
TEST(ResultEncoding, CopyResultKeepsAllThirtyTwoBits) {
    ScanSettings from{};
    GetImageBlock to{};
    StoreOwnResult(&from, rc::TOO_MANY_WINDOWS);
    CopyResult(&to, &from);
    EXPECT_EQ(+to.result, 0xFFFFFD3Cu);
}

TEST(ResultCodes, TableHasUniqueValuesAndMessages) {
    std::set<int> values;
    std::set<std::string> names;
#define ORVAND_CHECK_ROW_(name, value, message)                                                              \
    EXPECT_TRUE(values.insert(value).second) << #name;                                                       \
    EXPECT_TRUE(names.insert(#name).second) << #name;                                                        \
    EXPECT_GT(std::strlen(message), 0u) << #name;                                                            \
    EXPECT_STREQ(OrvandResultMessage(static_cast<std::int32_t>(static_cast<std::uint16_t>(value))), message);
    ORVAND_RESULT_CODES(ORVAND_CHECK_ROW_)
#undef ORVAND_CHECK_ROW_
    // Every code the driver can produce, and no 0.
    const std::set<int> expected = {1,     -1,    -3,    -100,  -200,  -201,  -202,  -203,  -204,  -205,
                                    -206,  -208,  -302,  -305,  -308,  -312,  -501,  -600,  -601,  -602,
                                    -700,  -701,  -702,  -703,  -704,  -705,  -706,  -707,  -708,  -709,
                                    -710,  -1003, -1004, -1006, -1007, -1010, -1011, -1012, -1013, -1014,
                                    -1015, -1016, -1017, -1018, -1019, -8000};
    EXPECT_EQ(values, expected);
    EXPECT_EQ(ORVAND_RESULT_TRANSPORT_FAILURE, -1004);
    EXPECT_EQ(rc::NO_SCAN_IN_PROGRESS, -1003);
    EXPECT_STREQ(OrvandResultMessage(7), "transport status");
    EXPECT_STREQ(OrvandResultMessage(-9999), "unknown result code");
    EXPECT_STREQ(OrvandResultMessage(static_cast<std::int32_t>(0xFFFFFC14u)),
                 "the transport reported a failure");
}

} // namespace
} // namespace orvand
