// The SANE API contract of both builds of the backend, through the C test
// front end: device list, option 0 and every descriptor, refused values,
// parameters before and after sane_start, whole frames equal to what
// orvand-scan writes for the same settings, cancel, reopen and film frames.
#include "frontend.h"
#include "pictures.h"

#include "e2e/e2e_support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvand::sanetest {
namespace {

// Runs one set of SANE contract tests against each build in kBuilds, by calling the backend
// through the function table f_, which is loaded and initialised before each test and shut down
// after it. A test opens a simulated device, sets options by name and reads whole frames with
// ScanFrame, which turns the raw bytes into a Picture. Pictures are then compared with the output
// of orvand-scan, a direct driver scan or an earlier frame. A second device cannot be opened while
// one is open, so a handle is closed before the next one is opened. The last test stands apart: it
// loads the stand-alone library itself to check md5_buffer.
struct Build {
    const char *label;
    const char *path;
    const char *prefix; // "" for the plain names
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Build. Without it a failing test would show its parameter as raw bytes.
void PrintTo(const Build &b, std::ostream *os) {
    *os << b.label;
}

// The prefix does two jobs: FrontendLoad receives it with the library's path, and Name() reads it
// to decide how device names are written. The label also becomes the end of each test's name, so
// labels must be unique and made of letters, digits and underscores.
const Build kBuilds[] = {
    {"standalone", ORVAND_SANE_STANDALONE, ""},
    {"backend", ORVAND_SANE_BACKEND, "orvand"},
};

// Converts to thousandths of an inch, rounded to the nearest: 20 mm is 787.40 and gives 787, 2 mm
// is 78.74 and gives 79. The input must not be negative, because the result is unsigned.
uint32_t MmToMils(double mm) {
    return static_cast<uint32_t>(std::lround(mm * 1000.0 / 25.4));
}

// A scan area in millimetres, as the front end gives it.
struct Area {
    // Width and height are sizes, as orvand-scan takes them, while SANE's br-x and br-y are the
    // position of the far corner. SetArea does the conversion.
    double left, top, width, height;
};

class SaneContract : public ::testing::TestWithParam<Build> {
  protected:
    void SetUp() override {
        // Only the simulated scanners (listed when asked): no probing of the machine's SCSI devices.
        static const std::string dir = [] {
            const std::string d = e2e::TempDir();
            std::ofstream(d + "/orvand.conf") << "simulators on\nprobe off\n";
            return d;
        }();
        setenv("SANE_CONFIG_DIR", dir.c_str(), 1);
        char error[512];
        ASSERT_EQ(FrontendLoad(&f_, GetParam().path, GetParam().prefix, error, sizeof error), 0) << error;
        SANE_Int version = 0;
        ASSERT_EQ(f_.init(&version, nullptr), SANE_STATUS_GOOD);
        EXPECT_EQ(SANE_VERSION_MAJOR(version), 1);
    }
    void TearDown() override {
        if (f_.library) {
            f_.exit();
            FrontendUnload(&f_);
        }
    }

    // The device's name as this build lists it: SANE's loader adds "orvand:"
    // to the prefixed build's names, the stand-alone build carries it itself.
    std::string Name(const std::string &device) const {
        // "sim:film" stays as it is for the build with a prefix and becomes "orvand:sim:film" for
        // the one whose prefix is empty.
        return GetParam().prefix[0] ? device : "orvand:" + device;
    }

    // GoogleTest's ASSERT macros work only in functions returning void, so a failed open is
    // recorded here without stopping the test. The handle starts as null, and callers assert that
    // it is not null before they use it.
    SANE_Handle Open(const std::string &device) {
        SANE_Handle h = nullptr;
        EXPECT_EQ(f_.open(Name(device).c_str(), &h), SANE_STATUS_GOOD) << device;
        return h;
    }

    // The far corner is the near corner plus the size: {10, 20, 50, 30} sets br-x to 60 and br-y
    // to 50. A width of 0 puts both corners at the same x, which the options accept and only the
    // start refuses. The info word is not asked for, so rounding of a corner is not reported here.
    void SetArea(SANE_Handle h, const Area &a) {
        EXPECT_EQ(FrontendSetWord(&f_, h, "tl-x", SANE_FIX(a.left), nullptr), SANE_STATUS_GOOD);
        EXPECT_EQ(FrontendSetWord(&f_, h, "tl-y", SANE_FIX(a.top), nullptr), SANE_STATUS_GOOD);
        EXPECT_EQ(FrontendSetWord(&f_, h, "br-x", SANE_FIX(a.left + a.width), nullptr), SANE_STATUS_GOOD);
        EXPECT_EQ(FrontendSetWord(&f_, h, "br-y", SANE_FIX(a.top + a.height), nullptr), SANE_STATUS_GOOD);
    }

    // Starts and reads one frame; the parameters after the start in `after`.
    Picture ScanFrame(SANE_Handle h, SANE_Parameters *after = nullptr, SANE_Int chunk = 1000) {
        // The parameters are read after the start because only then do they describe the frame
        // really coming, not the estimate made from the options. The frame is read to its end but
        // the handle is not cancelled; callers do that, or start again to get the next film frame.
        EXPECT_EQ(f_.start(h), SANE_STATUS_GOOD);
        SANE_Parameters p{};
        EXPECT_EQ(f_.get_parameters(h, &p), SANE_STATUS_GOOD);
        unsigned char *data = nullptr;
        size_t size = 0;
        // End of file is the one good ending of a frame, so a cancel or a device error fails here.
        // The chunk size need not be a multiple of the line length, so reads may end in the middle
        // of a line.
        EXPECT_EQ(FrontendReadFrame(&f_, h, chunk, &data, &size), SANE_STATUS_EOF);
        // The buffer belongs to this method and is released with free, so its bytes are copied
        // first. An empty frame gives an empty vector.
        std::vector<uint8_t> bytes(data, data + size);
        std::free(data);
        // Ties the announced geometry to what was delivered: a frame that ends short or runs over
        // the announced lines fails here, before its content is compared.
        EXPECT_EQ(size, static_cast<size_t>(p.bytes_per_line) * static_cast<size_t>(p.lines));
        if (after) {
            *after = p;
        }
        return FromSane(p, bytes);
    }

    // Value-initialised, so the library pointer TearDown tests starts out as null.
    Frontend f_{};
};

// --- Devices and descriptors -------------------------------------------------

TEST_P(SaneContract, ListsEverySimulatedModelWithVendorModelAndType) {
    const SANE_Device **list = nullptr;
    ASSERT_EQ(f_.get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
    std::set<std::string> names;
    // The list ends with a null pointer, not a count. The names are copied into the set, so the
    // later look-ups do not depend on the backend's array.
    for (const SANE_Device **d = list; *d; ++d) {
        names.insert((*d)->name);
        EXPECT_STREQ((*d)->vendor, "Orvand");
        EXPECT_NE(std::strlen((*d)->model), 0u);
        const std::string type = (*d)->type;
        EXPECT_TRUE(type == "flatbed scanner" || type == "film scanner") << type;
        if (std::string((*d)->name) == Name("sim:film")) {
            EXPECT_EQ(type, "film scanner");
        }
    }
    // These devices are the least the list must hold; further entries do not fail the test.
    for (const char *device :
         {"sim", "sim:tagged300", "sim:mirrored10", "sim:film", "sim:lineart", "sim:grey8"}) {
        EXPECT_EQ(names.count(Name(device)), 1u) << device;
    }
}

// Accepts a lower-case letter followed by lower-case letters, digits and hyphens: "tl-x" passes,
// "Tl-x" and "tl_x" do not. An empty name fails at its first character, the terminating zero. The
// casts are needed because the character functions are undefined for negative char values.
bool ValidName(const char *name) {
    if (!name || !std::islower(static_cast<unsigned char>(name[0]))) {
        return false;
    }
    for (const char *c = name; *c; ++c) {
        if (!std::islower(static_cast<unsigned char>(*c)) && !std::isdigit(static_cast<unsigned char>(*c)) &&
            *c != '-') {
            return false;
        }
    }
    return true;
}

// Covers numeric and truth values; string lists are checked by the caller. In a range the steps
// count from the minimum, not from zero: with minimum 10 and step 4, 18 is allowed and 16 is not.
// A step of 0 allows every value between the limits. Without a constraint only truth values are
// limited, to 0 and 1.
bool WordMeetsConstraint(const SANE_Option_Descriptor &d, SANE_Word v) {
    switch (d.constraint_type) {
    case SANE_CONSTRAINT_RANGE:
        return v >= d.constraint.range->min && v <= d.constraint.range->max &&
               (d.constraint.range->quant == 0 ||
                (v - d.constraint.range->min) % d.constraint.range->quant == 0);
    case SANE_CONSTRAINT_WORD_LIST:
        // Element 0 of a SANE word list is the number of values, so the values are at 1 to that
        // number. In {2, 8, 16} the 2 is a length and does not count as an allowed value.
        for (SANE_Word i = 1; i <= d.constraint.word_list[0]; ++i) {
            if (d.constraint.word_list[i] == v) {
                return true;
            }
        }
        return false;
    default:
        return d.type != SANE_TYPE_BOOL || v == SANE_FALSE || v == SANE_TRUE;
    }
}

TEST_P(SaneContract, OptionZeroAndEveryDescriptorAreWellFormed) {
    for (const char *device : {"sim", "sim:film", "sim:grey8", "sim:lineart"}) {
        SCOPED_TRACE(device);
        SANE_Handle h = Open(device);
        ASSERT_NE(h, nullptr);
        const SANE_Option_Descriptor *zero = f_.get_option_descriptor(h, 0);
        ASSERT_NE(zero, nullptr);
        EXPECT_STREQ(zero->name, "");
        EXPECT_EQ(zero->type, SANE_TYPE_INT);
        EXPECT_EQ(zero->size, static_cast<SANE_Int>(sizeof(SANE_Word)));
        EXPECT_EQ(zero->cap, SANE_CAP_SOFT_DETECT);
        SANE_Word count = 0;
        ASSERT_EQ(f_.control_option(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr), SANE_STATUS_GOOD);
        // Counting from 1 until NULL agrees with option 0.
        EXPECT_NE(f_.get_option_descriptor(h, count - 1), nullptr);
        // The count includes option 0 itself, so the valid indices are 0 to count - 1. Front ends
        // that loop until they get null depend on this, and -1 must be refused too rather than
        // read before the first descriptor.
        EXPECT_EQ(f_.get_option_descriptor(h, count), nullptr);
        EXPECT_EQ(f_.get_option_descriptor(h, -1), nullptr);
        SANE_Word zeroValue = 5;
        // Option 0 is declared with the detect capability alone, so writing it must fail.
        EXPECT_EQ(f_.control_option(h, 0, SANE_ACTION_SET_VALUE, &zeroValue, nullptr), SANE_STATUS_INVAL);

        std::set<std::string> names;
        for (SANE_Int i = 1; i < count; ++i) {
            const SANE_Option_Descriptor *d = f_.get_option_descriptor(h, i);
            ASSERT_NE(d, nullptr);
            SCOPED_TRACE(d->title);
            EXPECT_EQ(f_.get_option_descriptor(h, i), d) << "descriptors stay at their address";
            ASSERT_NE(d->title, nullptr);
            ASSERT_NE(d->desc, nullptr);
            // A group is only a heading: it has no value, and its name, size and capabilities are
            // left unchecked. The title and description are checked before this point because
            // groups need them too.
            if (d->type == SANE_TYPE_GROUP) {
                EXPECT_EQ(d->constraint_type, SANE_CONSTRAINT_NONE);
                continue;
            }
            EXPECT_TRUE(ValidName(d->name)) << d->name;
            // The set's insert reports false for a name already present. Options are found by name
            // throughout these tests, so two with the same name would make the second unreachable.
            EXPECT_TRUE(names.insert(d->name).second) << "duplicate " << d->name;
            // An option that software can set must also be readable by software, and cannot at the
            // same time be one that is set only on the device.
            if (d->cap & SANE_CAP_SOFT_SELECT) {
                EXPECT_TRUE(d->cap & SANE_CAP_SOFT_DETECT);
                EXPECT_FALSE(d->cap & SANE_CAP_HARD_SELECT);
            }
            switch (d->type) {
            case SANE_TYPE_BOOL:
                EXPECT_EQ(d->size, static_cast<SANE_Int>(sizeof(SANE_Word)));
                break;
            case SANE_TYPE_INT:
            case SANE_TYPE_FIXED:
                EXPECT_GT(d->size, 0);
                EXPECT_EQ(d->size % static_cast<SANE_Int>(sizeof(SANE_Word)), 0);
                break;
            case SANE_TYPE_STRING:
                EXPECT_EQ(d->constraint_type, SANE_CONSTRAINT_STRING_LIST);
                break;
            default:
                ADD_FAILURE() << "unexpected type " << d->type;
            }
            if (d->constraint_type == SANE_CONSTRAINT_RANGE) {
                EXPECT_LE(d->constraint.range->min, d->constraint.range->max);
            } else if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST) {
                EXPECT_GT(d->constraint.word_list[0], 0);
            } else if (d->constraint_type == SANE_CONSTRAINT_STRING_LIST) {
                ASSERT_NE(d->constraint.string_list[0], nullptr);
                for (const SANE_String_Const *s = d->constraint.string_list; *s; ++s) {
                    // The size of a string option counts the terminating zero, hence the strict
                    // comparison: "Halftone" has 8 characters and needs a size of at least 9.
                    EXPECT_LT(static_cast<SANE_Int>(std::strlen(*s)), d->size);
                }
            }
            if (!SANE_OPTION_IS_ACTIVE(d->cap)) {
                continue;
            }
            // The value of every active option meets its own constraint.
            std::vector<SANE_Word> value(static_cast<size_t>(d->size) / sizeof(SANE_Word) + 1);
            // The buffer is one word longer than the division gives, which covers string sizes
            // that are not a multiple of the word size: 10 bytes divide to 2 words, and the third
            // makes room for 12 bytes. It is filled with zeros before the call.
            ASSERT_EQ(f_.control_option(h, i, SANE_ACTION_GET_VALUE, value.data(), nullptr),
                      SANE_STATUS_GOOD);
            if (d->type == SANE_TYPE_STRING) {
                const char *text = reinterpret_cast<const char *>(value.data());
                bool listed = false;
                for (const SANE_String_Const *s = d->constraint.string_list; *s; ++s) {
                    listed = listed || std::strcmp(*s, text) == 0;
                }
                EXPECT_TRUE(listed) << text;
            } else {
                // An option can hold an array, such as a gamma table of 256 words, so each element
                // is held against the constraint.
                for (size_t k = 0; k < static_cast<size_t>(d->size) / sizeof(SANE_Word); ++k) {
                    EXPECT_TRUE(WordMeetsConstraint(*d, value[k]))
                        << d->name << "[" << k << "] = " << value[k];
                }
            }
        }
        // The well-known options with their types and units.
        const struct {
            const char *name;
            SANE_Value_Type type;
            SANE_Unit unit;
        } kKnown[] = {
            {"mode", SANE_TYPE_STRING, SANE_UNIT_NONE},   {"depth", SANE_TYPE_INT, SANE_UNIT_BIT},
            {"resolution", SANE_TYPE_INT, SANE_UNIT_DPI}, {"source", SANE_TYPE_STRING, SANE_UNIT_NONE},
            {"preview", SANE_TYPE_BOOL, SANE_UNIT_NONE},  {"tl-x", SANE_TYPE_FIXED, SANE_UNIT_MM},
            {"tl-y", SANE_TYPE_FIXED, SANE_UNIT_MM},      {"br-x", SANE_TYPE_FIXED, SANE_UNIT_MM},
            {"br-y", SANE_TYPE_FIXED, SANE_UNIT_MM}};
        for (const auto &k : kKnown) {
            // Index 0 is the option count and never a named option, so a successful search must
            // give more than 0.
            const SANE_Int i = FrontendFindOption(&f_, h, k.name);
            ASSERT_GT(i, 0) << k.name;
            EXPECT_EQ(f_.get_option_descriptor(h, i)->type, k.type) << k.name;
            EXPECT_EQ(f_.get_option_descriptor(h, i)->unit, k.unit) << k.name;
        }
        // Without this the next device of the loop would be refused as busy.
        f_.close(h);
    }
}

TEST_P(SaneContract, SourcesAndModesAreThoseTheDeviceOffers) {
    const struct {
        const char *device;
        std::vector<std::string> sources, modes;
    } kCases[] = {
        {"sim", {"Flatbed"}, {"Color", "Gray", "Lineart", "Halftone"}},
        {"sim:film", {"Film"}, {"Color", "Gray", "Lineart", "Halftone"}},
        {"sim:grey8", {"Flatbed"}, {"Gray", "Lineart", "Halftone"}},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.device);
        SANE_Handle h = Open(c.device);
        ASSERT_NE(h, nullptr);
        for (const auto &[option, expected] : {std::pair{"source", c.sources}, std::pair{"mode", c.modes}}) {
            const SANE_Option_Descriptor *d = f_.get_option_descriptor(h, FrontendFindOption(&f_, h, option));
            std::vector<std::string> listed;
            for (const SANE_String_Const *s = d->constraint.string_list; *s; ++s) {
                listed.push_back(*s);
            }
            // The vectors are compared whole, so the order of the entries matters as well as their
            // presence. A front end shows them in this order.
            EXPECT_EQ(listed, expected) << option;
        }
        f_.close(h);
    }
}

// --- Setting options -----------------------------------------------------------

// The resolution is offered as the range the driver scans, in steps of 1,
// and every value of it scans at exactly that many pixels per inch: the
// lowest (a preview's), the common ones and the highest, on the flatbed and
// the film unit. Both front ends start at 300 dpi.
TEST_P(SaneContract, EveryOfferedResolutionScansExactly) {
    const struct {
        const char *device;
        SANE_Range range;
        std::vector<SANE_Word> scanned;
        double height; // mm of the one-inch-wide area
    } kCases[] = {
        {"sim", {10, 1200, 1}, {10, 11, 75, 100, 150, 200}, 25.4},
        {"sim:film", {24, 4800, 1}, {24}, 12.7},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.device);
        SANE_Handle h = Open(c.device);
        ASSERT_NE(h, nullptr);
        const SANE_Option_Descriptor *d =
            f_.get_option_descriptor(h, FrontendFindOption(&f_, h, "resolution"));
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->constraint_type, SANE_CONSTRAINT_RANGE);
        EXPECT_EQ(d->constraint.range->min, c.range.min);
        EXPECT_EQ(d->constraint.range->max, c.range.max);
        EXPECT_EQ(d->constraint.range->quant, c.range.quant);
        SANE_Word now = 0;
        ASSERT_EQ(FrontendGetWord(&f_, h, "resolution", &now), SANE_STATUS_GOOD);
        EXPECT_EQ(now, 300);
        ASSERT_EQ(FrontendSetString(&f_, h, "mode", "Gray", nullptr), SANE_STATUS_GOOD);
        SetArea(h, Area{0, 0, 25.4, c.height});
        for (SANE_Word dpi : c.scanned) {
            SCOPED_TRACE(dpi);
            SANE_Int info = -1;
            ASSERT_EQ(FrontendSetWord(&f_, h, "resolution", dpi, &info), SANE_STATUS_GOOD);
            EXPECT_EQ(info & SANE_INFO_INEXACT, 0) << "taken as asked";
            SANE_Parameters p{};
            const Picture picture = ScanFrame(h, &p);
            EXPECT_EQ(p.pixels_per_line, dpi);
            EXPECT_EQ(p.lines, static_cast<SANE_Int>(std::lround(dpi * c.height / 25.4)));
            f_.cancel(h);
        }
        f_.close(h);
    }
}

TEST_P(SaneContract, BadValuesAreRefusedAndChangeNothing) {
    SANE_Handle h = Open("sim");
    ASSERT_NE(h, nullptr);
    // A number the option does not offer is taken as the nearest one it does:
    // clamped to a range, rounded to the nearest listed or stepped value,
    // written back and reported inexact. A value that is not one of the
    // option's kind (a truth value other than 0 or 1) is refused.
    const SANE_Int inexact = SANE_INFO_INEXACT, params = SANE_INFO_RELOAD_PARAMS;
    const SANE_Int options = SANE_INFO_RELOAD_OPTIONS;
    const struct {
        const char *option;
        SANE_Word value;
        SANE_Status status;
        SANE_Word used; // the value taken (refused: none)
        SANE_Int info;
    } kWords[] = {{"resolution", 101, SANE_STATUS_GOOD, 101, params},
                  {"resolution", 0, SANE_STATUS_GOOD, 10, inexact | params},
                  {"resolution", 1201, SANE_STATUS_GOOD, 1200, inexact | params},
                  {"tl-x", SANE_FIX(-1), SANE_STATUS_GOOD, 0, inexact},
                  {"br-x", SANE_FIX(216.5), SANE_STATUS_GOOD, SANE_FIX(215.9), inexact},
                  {"br-y", SANE_FIX(400), SANE_STATUS_GOOD, SANE_FIX(297.18), inexact},
                  {"brightness", 128, SANE_STATUS_GOOD, 127, inexact},
                  {"contrast", -128, SANE_STATUS_GOOD, -127, inexact},
                  {"preview", 2, SANE_STATUS_INVAL, 0, 0},
                  {"depth", 12, SANE_STATUS_GOOD, 16, inexact | params | options},
                  {"gamma", SANE_FIX(0.05), SANE_STATUS_GOOD, SANE_FIX(0.1), inexact},
                  {"shadow", 256, SANE_STATUS_GOOD, 255, inexact},
                  {"custom-gamma", -1, SANE_STATUS_INVAL, 0, 0}};
    for (const auto &c : kWords) {
        SCOPED_TRACE(c.option);
        SANE_Word before = 0, written = c.value, after = 0;
        ASSERT_EQ(FrontendGetWord(&f_, h, c.option, &before), SANE_STATUS_GOOD);
        SANE_Int info = -1;
        EXPECT_EQ(f_.control_option(h, FrontendFindOption(&f_, h, c.option), SANE_ACTION_SET_VALUE, &written,
                                    &info),
                  c.status);
        ASSERT_EQ(FrontendGetWord(&f_, h, c.option, &after), SANE_STATUS_GOOD);
        if (c.status != SANE_STATUS_GOOD) {
            EXPECT_EQ(after, before);
            continue;
        }
        EXPECT_EQ(after, c.used);
        EXPECT_EQ(written, c.used); // written back
        EXPECT_EQ(info, c.info);
    }
    for (const char *mode : {"Sepia", "color", ""}) {
        EXPECT_EQ(FrontendSetString(&f_, h, "mode", mode, nullptr), SANE_STATUS_INVAL) << mode;
    }
    EXPECT_EQ(FrontendSetString(&f_, h, "source", "Film", nullptr), SANE_STATUS_INVAL);
    char mode[32] = {};
    ASSERT_EQ(f_.control_option(h, FrontendFindOption(&f_, h, "mode"), SANE_ACTION_GET_VALUE, mode, nullptr),
              SANE_STATUS_GOOD);
    EXPECT_STREQ(mode, "Color");
    // Inactive options, groups, automatic values and unknown indices.
    EXPECT_EQ(FrontendSetString(&f_, h, "halftone-pattern", "4x4a", nullptr), SANE_STATUS_INVAL);
    SANE_Word any = 0;
    EXPECT_EQ(f_.control_option(h, 1, SANE_ACTION_GET_VALUE, &any, nullptr), SANE_STATUS_INVAL);
    EXPECT_EQ(f_.control_option(h, FrontendFindOption(&f_, h, "resolution"), SANE_ACTION_SET_AUTO, nullptr,
                                nullptr),
              SANE_STATUS_INVAL);
    EXPECT_EQ(f_.control_option(h, 9999, SANE_ACTION_GET_VALUE, &any, nullptr), SANE_STATUS_INVAL);
    f_.close(h);
}

// A gamma table's entries outside 0..255 are clamped one by one, written back
// and reported inexact; entries within are kept as given.
TEST_P(SaneContract, GammaTableEntriesOutsideTheRangeAreClamped) {
    SANE_Handle h = Open("sim");
    ASSERT_NE(h, nullptr);
    // The mode and the switch come first because the gray table is active only in gray mode with
    // custom gamma on; setting an inactive option is refused.
    ASSERT_EQ(FrontendSetString(&f_, h, "mode", "Gray", nullptr), SANE_STATUS_GOOD);
    ASSERT_EQ(FrontendSetWord(&f_, h, "custom-gamma", SANE_TRUE, nullptr), SANE_STATUS_GOOD);
    const SANE_Int option = FrontendFindOption(&f_, h, "gamma-vector");
    std::vector<SANE_Word> table(256), expected(256), back(256);
    for (size_t i = 0; i < table.size(); ++i) {
        // A falling ramp makes each entry different, so a shifted or reordered table is noticed.
        // Entry 7 would be 248; it is replaced with -1 and must come back as 0, while its
        // neighbours 249 and 247 stay as given.
        table[i] = expected[i] = static_cast<SANE_Word>(255 - i);
    }
    table[0] = 256;
    expected[0] = 255;
    table[7] = -1;
    expected[7] = 0;
    SANE_Int info = -1;
    ASSERT_EQ(f_.control_option(h, option, SANE_ACTION_SET_VALUE, table.data(), &info), SANE_STATUS_GOOD);
    EXPECT_EQ(info, SANE_INFO_INEXACT);
    // The array passed in is compared here, to see that the clamped values were written into the
    // caller's own memory. Reading the option afterwards shows that the backend also stored them.
    EXPECT_EQ(table, expected);
    ASSERT_EQ(f_.control_option(h, option, SANE_ACTION_GET_VALUE, back.data(), nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(back, expected);
    // A table within the range is taken as it is.
    ASSERT_EQ(f_.control_option(h, option, SANE_ACTION_SET_VALUE, expected.data(), &info), SANE_STATUS_GOOD);
    // The previous call left the inexact flag in info, so 0 here shows that it was written again.
    EXPECT_EQ(info, 0);
    f_.close(h);
}

TEST_P(SaneContract, ChangesThatAffectOtherOptionsAskForAReload) {
    SANE_Handle h = Open("sim");
    ASSERT_NE(h, nullptr);
    auto active = [&](const char *name) {
        return SANE_OPTION_IS_ACTIVE(f_.get_option_descriptor(h, FrontendFindOption(&f_, h, name))->cap);
    };
    SANE_Int info = 0;
    ASSERT_EQ(FrontendSetString(&f_, h, "mode", "Lineart", &info), SANE_STATUS_GOOD);
    EXPECT_EQ(info, SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS);
    EXPECT_FALSE(active("depth"));
    EXPECT_FALSE(active("halftone-pattern"));
    EXPECT_FALSE(active("gamma"));
    EXPECT_TRUE(active("threshold"));
    ASSERT_EQ(FrontendSetString(&f_, h, "mode", "Halftone", &info), SANE_STATUS_GOOD);
    EXPECT_TRUE(active("halftone-pattern"));
    EXPECT_FALSE(active("threshold"));
    EXPECT_EQ(FrontendSetString(&f_, h, "halftone-pattern", "4x4a", &info), SANE_STATUS_GOOD);
    ASSERT_EQ(FrontendSetString(&f_, h, "mode", "Color", &info), SANE_STATUS_GOOD);
    EXPECT_TRUE(active("depth"));
    EXPECT_FALSE(active("threshold"));
    SANE_Word depth = 0;
    ASSERT_EQ(FrontendGetWord(&f_, h, "depth", &depth), SANE_STATUS_GOOD);
    EXPECT_EQ(depth, 8);
    // Custom gamma tables: the colour ones in colour, the gray one in gray.
    ASSERT_EQ(FrontendSetWord(&f_, h, "custom-gamma", SANE_TRUE, &info), SANE_STATUS_GOOD);
    EXPECT_TRUE(info & SANE_INFO_RELOAD_OPTIONS);
    EXPECT_TRUE(active("gamma-vector-r"));
    EXPECT_FALSE(active("gamma-vector"));
    EXPECT_FALSE(active("gamma"));
    ASSERT_EQ(FrontendSetWord(&f_, h, "depth", 16, &info), SANE_STATUS_GOOD);
    EXPECT_FALSE(active("custom-gamma"));
    EXPECT_FALSE(active("gamma-vector-r"));
    // A geometry change changes the parameters only.
    ASSERT_EQ(FrontendSetWord(&f_, h, "resolution", 150, &info), SANE_STATUS_GOOD);
    EXPECT_EQ(info, SANE_INFO_RELOAD_PARAMS);
    ASSERT_EQ(FrontendSetWord(&f_, h, "br-x", SANE_FIX(50), &info), SANE_STATUS_GOOD);
    EXPECT_EQ(info, SANE_INFO_RELOAD_PARAMS);
    // Preview changes no other option.
    ASSERT_EQ(FrontendSetWord(&f_, h, "preview", SANE_TRUE, &info), SANE_STATUS_GOOD);
    EXPECT_EQ(info, 0);
    f_.close(h);
}

// --- Scanning -----------------------------------------------------------------

struct ScanCase {
    // Each row describes one scan twice: as SANE options and, in cli, as the extra arguments that
    // make orvand-scan do the same. A setting added to words or pattern needs its counterpart in
    // cli, or the two pictures will differ. Mode, depth, resolution and area are passed to both
    // sides by the test itself.
    const char *device;
    const char *mode;
    // A depth of 1 marks the bi-level modes: the option is then not set, but the frame is still
    // expected to report 1 bit.
    SANE_Word depth;
    SANE_Word resolution;
    Area area;
    // Line art the scanner binarises itself: its line width and count are
    // known only once the scan has started (the estimate is the area's).
    bool scannerBinarises = false;
    std::vector<std::pair<const char *, SANE_Word>> words = {}; // further options
    const char *pattern = nullptr;                              // halftone-pattern
    bool invertedTable = false;                                 // custom gamma tables that invert every level
    std::vector<std::string> cli = {};                          // orvand-scan's options for the same
};

const ScanCase kScanCases[] = {
    {"sim", "Color", 8, 150, {10, 20, 50, 30}},
    {"sim", "Gray", 8, 150, {10, 20, 50, 30}},
    {"sim", "Color", 16, 96, {0, 0, 40, 25}},
    {"sim", "Gray", 16, 150, {5, 5, 30, 20}},
    {"sim", "Lineart", 1, 150, {10, 20, 50, 30}},
    {"sim", "Halftone", 1, 150, {10, 20, 50, 31}},
    {"sim:tagged300", "Color", 8, 150, {20, 30, 40, 20}},
    {"sim:mirrored10", "Gray", 16, 200, {50, 10, 50, 20}},
    {"sim:lineart", "Lineart", 1, 300, {10, 10, 40, 20}, true},
    // Line art the scanner makes, where its own counts are a pixel and a line
    // short of the driver's rounding: the whole platen at 75 dpi (637 x 877,
    // not 638 x 878), across the middle at 150 dpi (590 pixels, not 591).
    {"sim:lineart", "Lineart", 1, 75, {0, 0, 215.9, 297.18}, true},
    {"sim:mirroredlineart", "Lineart", 1, 75, {0, 0, 215.9, 297.18}, true},
    {"sim:lineart", "Lineart", 1, 150, {20, 30, 100, 50}, true},
    {"sim:mirroredlineart", "Lineart", 1, 150, {20, 30, 100, 50}, true},
    {"sim:lineart", "Halftone", 1, 75, {0, 0, 215.9, 297.18}, true},
    {"sim:grey8", "Gray", 8, 75, {0, 0, 100, 60}},
    {"sim",
     "Gray",
     8,
     150,
     {10, 20, 50, 30},
     false,
     {{"brightness", 20}, {"contrast", 10}, {"gamma", SANE_FIX(2.5)}},
     nullptr,
     false,
     {"--brightness", "20", "--contrast", "10", "--gamma", "2.5"}},
    {"sim",
     "Color",
     8,
     150,
     {10, 20, 50, 30},
     false,
     {{"shadow", 10}, {"highlight", 240}},
     nullptr,
     false,
     {"--shadow", "10", "--highlight", "240"}},
    {"sim",
     "Color",
     16,
     96,
     {0, 0, 40, 25},
     false,
     {{"gamma", SANE_FIX(1.5)}},
     nullptr,
     false,
     {"--gamma", "1.5"}},
    {"sim", "Halftone", 1, 150, {10, 20, 50, 31}, false, {}, "4x4a", false, {"--halftone-pattern", "7"}},
    {"sim:lineart",
     "Lineart",
     1,
     300,
     {10, 10, 40, 20},
     true,
     {{"threshold", 97}},
     nullptr,
     false,
     {"--threshold", "97"}},
    {"sim:tagged300",
     "Lineart",
     1,
     150,
     {20, 30, 40, 20},
     false,
     {{"threshold", 180}},
     nullptr,
     false,
     {"--threshold", "180"}},
    {"sim", "Gray", 8, 150, {10, 20, 50, 30}, false, {}, nullptr, true, {}},
};

TEST_P(SaneContract, FramesEqualOrvandScanWithExactParameters) {
    ASSERT_TRUE(e2e::CliAvailable());
    for (const ScanCase &c : kScanCases) {
        SCOPED_TRACE(std::string(c.device) + " " + c.mode + " " + std::to_string(c.depth));
        SANE_Handle h = Open(c.device);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(FrontendSetString(&f_, h, "mode", c.mode, nullptr), SANE_STATUS_GOOD);
        if (c.depth != 1) {
            ASSERT_EQ(FrontendSetWord(&f_, h, "depth", c.depth, nullptr), SANE_STATUS_GOOD);
        }
        ASSERT_EQ(FrontendSetWord(&f_, h, "resolution", c.resolution, nullptr), SANE_STATUS_GOOD);
        SetArea(h, c.area);
        for (const auto &[option, value] : c.words) {
            ASSERT_EQ(FrontendSetWord(&f_, h, option, value, nullptr), SANE_STATUS_GOOD) << option;
        }
        if (c.pattern) {
            ASSERT_EQ(FrontendSetString(&f_, h, "halftone-pattern", c.pattern, nullptr), SANE_STATUS_GOOD);
        }
        const std::string dir = e2e::TempDir(), out = dir + "/cli.pnm", table = dir + "/table";
        std::vector<std::string> cli = c.cli;
        if (c.invertedTable) {
            std::vector<SANE_Word> inverted(256);
            std::ofstream file(table);
            for (int i = 0; i < 256; ++i) {
                inverted[static_cast<size_t>(i)] = 255 - i;
                file << 255 - i << "\n";
            }
            ASSERT_EQ(FrontendSetWord(&f_, h, "custom-gamma", SANE_TRUE, nullptr), SANE_STATUS_GOOD);
            ASSERT_EQ(f_.control_option(h, FrontendFindOption(&f_, h, "gamma-vector"), SANE_ACTION_SET_VALUE,
                                        inverted.data(), nullptr),
                      SANE_STATUS_GOOD);
            cli.insert(cli.end(), {"--gamma", table});
        }
        SANE_Parameters before{}, after{};
        ASSERT_EQ(f_.get_parameters(h, &before), SANE_STATUS_GOOD);
        const Picture sane = ScanFrame(h, &after, 999);
        f_.cancel(h);
        f_.close(h);
        EXPECT_EQ(before.format, after.format);
        EXPECT_EQ(before.last_frame, SANE_TRUE);
        EXPECT_EQ(after.last_frame, SANE_TRUE);
        if (c.scannerBinarises) {
            // The scanner's own counts on the 600 dpi line-art unit: its window
            // pixels, truncated, scaled down truncating (the driver rounds).
            auto own = [&](double mm) {
                return static_cast<SANE_Int>(MmToMils(mm) * 600u / 1000u * c.resolution / 600u);
            };
            EXPECT_EQ(after.pixels_per_line, own(c.area.width));
            EXPECT_EQ(after.lines, own(c.area.height));
            EXPECT_EQ(after.bytes_per_line, (after.pixels_per_line + 7) / 8);
        }
        // The size announced before the start is the one delivered, also for
        // line art the scanner makes (its own counts).
        EXPECT_EQ(before.pixels_per_line, after.pixels_per_line);
        EXPECT_EQ(before.lines, after.lines);
        EXPECT_EQ(before.bytes_per_line, after.bytes_per_line);
        EXPECT_EQ(before.depth, after.depth);
        EXPECT_EQ(after.depth, c.depth);
        EXPECT_EQ(after.format, std::string(c.mode) == "Color" ? SANE_FRAME_RGB : SANE_FRAME_GRAY);

        auto mm = [](double v) { return std::to_string(v); };
        cli.insert(cli.end(), {"-d", c.device, "--mode", c.mode, "--depth", std::to_string(c.depth),
                               "--resolution", std::to_string(c.resolution), "-l", mm(c.area.left), "-t",
                               mm(c.area.top), "-x", mm(c.area.width), "-y", mm(c.area.height), "-o", out});
        std::string err;
        ASSERT_EQ(e2e::RunCli(cli, nullptr, &err), 0) << err;
        Picture written;
        std::string error;
        ASSERT_TRUE(ReadPicture(out, written, error)) << error;
        EXPECT_TRUE(sane == written) << Difference(sane, written);
        std::remove(out.c_str());
        std::remove(table.c_str());
        rmdir(dir.c_str());
    }
}

// threshold: an INT of 0..255 in steps of 1, 128 by default, active in
// Lineart only (refused while inactive); a value beyond the range is clamped
// and said inexact. A Lineart scan at a threshold is the Gray scan of the same
// area with the levels below it black, on the unit that binarises itself and
// on one where the driver does (each scan from a freshly opened device, so
// the simulated sensor draws the same noise); at 128 it is the scan of before.
TEST_P(SaneContract, TheThresholdCutsTheGrayScan) {
    SANE_Handle h = Open("sim:lineart");
    ASSERT_NE(h, nullptr);
    const SANE_Int option = FrontendFindOption(&f_, h, "threshold");
    ASSERT_GT(option, 0);
    const SANE_Option_Descriptor *d = f_.get_option_descriptor(h, option);
    EXPECT_EQ(d->type, SANE_TYPE_INT);
    EXPECT_EQ(d->unit, SANE_UNIT_NONE);
    ASSERT_EQ(d->constraint_type, SANE_CONSTRAINT_RANGE);
    EXPECT_EQ(d->constraint.range->min, 0);
    EXPECT_EQ(d->constraint.range->max, 255);
    EXPECT_EQ(d->constraint.range->quant, 1);
    EXPECT_FALSE(SANE_OPTION_IS_ACTIVE(d->cap));
    SANE_Word value = 0;
    ASSERT_EQ(FrontendGetWord(&f_, h, "threshold", &value), SANE_STATUS_GOOD);
    EXPECT_EQ(value, 128);
    EXPECT_EQ(FrontendSetWord(&f_, h, "threshold", 90, nullptr), SANE_STATUS_INVAL);
    ASSERT_EQ(FrontendSetString(&f_, h, "mode", "Lineart", nullptr), SANE_STATUS_GOOD);
    const struct {
        SANE_Word asked, used;
        SANE_Int info;
    } kValues[] = {{300, 255, SANE_INFO_INEXACT}, {-4, 0, SANE_INFO_INEXACT}, {97, 97, 0}};
    for (const auto &c : kValues) {
        SANE_Int info = -1;
        ASSERT_EQ(FrontendSetWord(&f_, h, "threshold", c.asked, &info), SANE_STATUS_GOOD);
        EXPECT_EQ(info, c.info) << c.asked;
        ASSERT_EQ(FrontendGetWord(&f_, h, "threshold", &value), SANE_STATUS_GOOD);
        EXPECT_EQ(value, c.used);
    }
    f_.close(h);

    const Area area{10, 10, 40.64, 20}; // whole bytes of pixels at 300 and 150 dpi
    const struct {
        const char *device;
        SANE_Word resolution;
    } kUnits[] = {{"sim:lineart", 300}, {"sim:tagged300", 150}};
    for (const auto &u : kUnits) {
        SCOPED_TRACE(u.device);
        auto scan = [&](const char *mode, std::optional<SANE_Word> threshold) {
            SANE_Handle s = Open(u.device);
            EXPECT_NE(s, nullptr);
            EXPECT_EQ(FrontendSetString(&f_, s, "mode", mode, nullptr), SANE_STATUS_GOOD);
            EXPECT_EQ(FrontendSetWord(&f_, s, "resolution", u.resolution, nullptr), SANE_STATUS_GOOD);
            SetArea(s, area);
            if (threshold) {
                EXPECT_EQ(FrontendSetWord(&f_, s, "threshold", *threshold, nullptr), SANE_STATUS_GOOD);
            }
            Picture p = ScanFrame(s);
            f_.cancel(s);
            f_.close(s);
            return p;
        };
        const Picture gray = scan("Gray", std::nullopt);
        ASSERT_EQ(gray.bits, 8u);
        const Picture plain = scan("Lineart", std::nullopt);
        EXPECT_TRUE(scan("Lineart", 128) == plain);
        // Thresholds at levels the gray scan holds, and one above each.
        std::vector<uint16_t> present(gray.samples);
        std::sort(present.begin(), present.end());
        present.erase(std::unique(present.begin(), present.end()), present.end());
        ASSERT_GE(present.size(), 3u);
        for (SANE_Word t : {SANE_Word{128}, SANE_Word{present[present.size() / 2]},
                            SANE_Word{present[present.size() / 2] + 1}, SANE_Word{present[1]}}) {
            SCOPED_TRACE(t);
            const Picture got = t == 128 ? plain : scan("Lineart", t);
            Picture want = gray;
            want.bits = 1;
            for (uint16_t &v : want.samples) {
                v = v < t ? 1 : 0;
            }
            EXPECT_TRUE(got == want) << Difference(got, want);
        }
    }
}

// Two scans of the same area in one session differ only by the simulated
// sensor's noise (each scan draws new noise): same size, every sample within
// a few levels and the same on average.
void ExpectSameScene(const Picture &a, const Picture &b) {
    // The sizes are asserted before the loop indexes both pictures with one counter. A failed
    // assertion leaves only this function; the calling test goes on.
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    ASSERT_EQ(a.channels, b.channels);
    ASSERT_EQ(a.samples.size(), b.samples.size());
    int worst = 0;
    double total = 0;
    for (size_t i = 0; i < a.samples.size(); ++i) {
        const int d = std::abs(static_cast<int>(a.samples[i]) - static_cast<int>(b.samples[i]));
        worst = std::max(worst, d);
        total += d;
    }
    // Two limits work together: one sample 9 levels off fails even if the rest match, and a small
    // shift of the whole picture fails by its average. Pictures without samples fail as well,
    // because 0 divided by 0 is not below 1.5.
    EXPECT_LE(worst, 8);
    EXPECT_LT(total / static_cast<double>(a.samples.size()), 1.5);
}

TEST_P(SaneContract, CancelInsideAFrameEndsItAndTheNextScanIsWhole) {
    SANE_Handle h = Open("sim");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(FrontendSetWord(&f_, h, "resolution", 150, nullptr), SANE_STATUS_GOOD);
    SetArea(h, {0, 0, 80, 60});
    const Picture whole = ScanFrame(h);
    f_.cancel(h);

    // Cancelled between two reads, as from a signal handler.
    ASSERT_EQ(f_.start(h), SANE_STATUS_GOOD);
    // One read of 4096 bytes leaves the scan well inside its frame: 80 by 60 mm in colour at 150
    // dpi is about 500,000 bytes. A cancel after the end of a frame would take another path, as
    // ServiceCancel ends a scan only while a frame is being read.
    std::vector<SANE_Byte> chunk(4096);
    SANE_Int length = 0;
    ASSERT_EQ(f_.read(h, chunk.data(), static_cast<SANE_Int>(chunk.size()), &length), SANE_STATUS_GOOD);
    f_.cancel(h);
    // The -1 shows whether the length is written at all. ReadScan returns without touching it once
    // the scan is cancelled, so the 0 has to come from its caller.
    length = -1;
    EXPECT_EQ(f_.read(h, chunk.data(), static_cast<SANE_Int>(chunk.size()), &length), SANE_STATUS_CANCELLED);
    EXPECT_EQ(length, 0);
    // StartScan clears the cancelled mark, so the next start works without reopening the device.
    // This is a later scan on the same handle, so only the scene is compared, not the exact
    // samples.
    ExpectSameScene(ScanFrame(h), whole);
    f_.cancel(h);

    // Cancelled from another thread while this one scans.
    ASSERT_EQ(f_.start(h), SANE_STATUS_GOOD);
    ASSERT_EQ(f_.read(h, chunk.data(), static_cast<SANE_Int>(chunk.size()), &length), SANE_STATUS_GOOD);
    // Joining at once makes the order certain: the cancel has returned before the next read
    // starts, so that read must report it.
    std::thread([&] { f_.cancel(h); }).join();
    EXPECT_EQ(f_.read(h, chunk.data(), static_cast<SANE_Int>(chunk.size()), &length), SANE_STATUS_CANCELLED);
    ExpectSameScene(ScanFrame(h), whole);
    f_.cancel(h);
    f_.close(h);
}

// An option set inside a frame is refused as busy and changes nothing: the
// frame goes on whole as it began. Once the frame has ended the option is
// taken again.
TEST_P(SaneContract, AnOptionSetInsideAFrameIsBusyAndChangesNothing) {
    SANE_Handle h = Open("sim");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(FrontendSetWord(&f_, h, "resolution", 150, nullptr), SANE_STATUS_GOOD);
    SetArea(h, {0, 0, 80, 60});
    const Picture whole = ScanFrame(h);
    f_.cancel(h);

    ASSERT_EQ(f_.start(h), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    ASSERT_EQ(f_.get_parameters(h, &p), SANE_STATUS_GOOD);
    std::vector<SANE_Byte> chunk(4096);
    SANE_Int length = 0;
    ASSERT_EQ(f_.read(h, chunk.data(), static_cast<SANE_Int>(chunk.size()), &length), SANE_STATUS_GOOD);
    std::vector<uint8_t> bytes(chunk.begin(), chunk.begin() + length);
    SANE_Int info = -1;
    EXPECT_EQ(FrontendSetWord(&f_, h, "resolution", 300, &info), SANE_STATUS_DEVICE_BUSY);
    EXPECT_EQ(FrontendSetWord(&f_, h, "br-x", SANE_FIX(40), nullptr), SANE_STATUS_DEVICE_BUSY);
    EXPECT_EQ(FrontendSetString(&f_, h, "mode", "Gray", nullptr), SANE_STATUS_DEVICE_BUSY);
    SANE_Word resolution = 0;
    EXPECT_EQ(FrontendGetWord(&f_, h, "resolution", &resolution), SANE_STATUS_GOOD);
    EXPECT_EQ(resolution, 150);
    SANE_Parameters during{};
    ASSERT_EQ(f_.get_parameters(h, &during), SANE_STATUS_GOOD);
    EXPECT_EQ(during.pixels_per_line, p.pixels_per_line);
    EXPECT_EQ(during.lines, p.lines);
    unsigned char *rest = nullptr;
    size_t size = 0;
    EXPECT_EQ(FrontendReadFrame(&f_, h, 4096, &rest, &size), SANE_STATUS_EOF);
    bytes.insert(bytes.end(), rest, rest + size);
    std::free(rest);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(p.bytes_per_line) * static_cast<size_t>(p.lines));
    ExpectSameScene(FromSane(p, bytes), whole);
    EXPECT_EQ(FrontendSetWord(&f_, h, "resolution", 300, nullptr), SANE_STATUS_GOOD) << "after the frame";
    f_.close(h);
}

TEST_P(SaneContract, ReopenAfterCloseAndOneDeviceAtATime) {
    SANE_Handle h = Open("sim");
    ASSERT_NE(h, nullptr);
    SANE_Handle second = nullptr;
    // The refusal holds even for a different simulated device, not just for the one already open.
    EXPECT_EQ(f_.open(Name("sim:grey8").c_str(), &second), SANE_STATUS_DEVICE_BUSY);
    ASSERT_EQ(FrontendSetWord(&f_, h, "resolution", 150, nullptr), SANE_STATUS_GOOD);
    SetArea(h, {0, 0, 60, 40});
    const Picture first = ScanFrame(h);
    f_.cancel(h);
    // Closed in the middle of a frame.
    ASSERT_EQ(f_.start(h), SANE_STATUS_GOOD);
    // No cancel comes first: closing must end the running scan by itself, or the open that follows
    // would fail.
    f_.close(h);

    h = Open("sim");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(FrontendSetWord(&f_, h, "resolution", 150, nullptr), SANE_STATUS_GOOD);
    SetArea(h, {0, 0, 60, 40});
    // The pictures are equal to the last sample because a reopened device starts its noise from
    // the beginning. The options are set again above, as the new handle does not keep those of the
    // old one.
    EXPECT_TRUE(ScanFrame(h) == first);
    f_.cancel(h);
    f_.close(h);

    // These names go in as written, without Name(), and must be refused by both builds.
    for (const char *bad : {"sim:nonsense", "sim:film:99999", "elsewhere"}) {
        SANE_Handle none = nullptr;
        EXPECT_EQ(f_.open(bad, &none), SANE_STATUS_INVAL) << bad;
    }
    // The empty name opens the first device.
    ASSERT_EQ(f_.open("", &h), SANE_STATUS_GOOD);
    f_.close(h);
}

TEST_P(SaneContract, IoModeAndSelectFdAnswerAsTheStandardAllows) {
    SANE_Handle h = Open("sim");
    ASSERT_NE(h, nullptr);
    SANE_Int fd = -1;
    // Outside a scan both calls are invalid. Once it has started, blocking mode is accepted
    // because it is the mode in use, while non-blocking mode and a descriptor to wait on are
    // reported as unsupported.
    EXPECT_EQ(f_.set_io_mode(h, SANE_FALSE), SANE_STATUS_INVAL);
    EXPECT_EQ(f_.get_select_fd(h, &fd), SANE_STATUS_INVAL);
    ASSERT_EQ(FrontendSetWord(&f_, h, "resolution", 150, nullptr), SANE_STATUS_GOOD);
    SetArea(h, {0, 0, 20, 20});
    ASSERT_EQ(f_.start(h), SANE_STATUS_GOOD);
    EXPECT_EQ(f_.set_io_mode(h, SANE_FALSE), SANE_STATUS_GOOD);
    EXPECT_EQ(f_.set_io_mode(h, SANE_TRUE), SANE_STATUS_UNSUPPORTED);
    EXPECT_EQ(f_.get_select_fd(h, &fd), SANE_STATUS_UNSUPPORTED);
    f_.cancel(h);
    f_.close(h);
    // The status codes follow one another without gaps, so the loop covers each of them, including
    // those these tests never provoke.
    for (int s = SANE_STATUS_GOOD; s <= SANE_STATUS_ACCESS_DENIED; ++s) {
        const char *text = f_.strstatus(static_cast<SANE_Status>(s));
        ASSERT_NE(text, nullptr);
        EXPECT_NE(text[std::strlen(text) - 1], '.');
    }
}

// --- Film ---------------------------------------------------------------------

TEST_P(SaneContract, FilmFramesComeInTurnUntilTheListEnds) {
    const Area area{2, 1, 20, 12};
    const SANE_Word resolution = 96;
    e2e::ScanRequest request;
    request.profile = PATHMUX_PROFILE_FILM;
    request.source = 0x20;
    request.resolution = resolution;
    // The driver request takes its area in thousandths of an inch, so the 20 by 12 mm area becomes
    // 787 by 472. The SANE side gets the same area in millimetres and must arrive at the same
    // pixels.
    request.left = static_cast<uint16_t>(MmToMils(area.left));
    request.top = static_cast<uint16_t>(MmToMils(area.top));
    request.width = static_cast<uint16_t>(MmToMils(area.width));
    request.height = static_cast<uint16_t>(MmToMils(area.height));
    // Frames 2, 3 and 4 as marked on the film are the scanner's 1, 2 and 3.
    const e2e::ScanResult reference = e2e::Scan(request, {1, 2, 3});
    ASSERT_EQ(reference.startResult, 1u);
    ASSERT_EQ(reference.frames.size(), 3u);

    SANE_Handle h = Open("sim:film");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(FrontendSetWord(&f_, h, "resolution", resolution, nullptr), SANE_STATUS_GOOD);
    SetArea(h, area);
    ASSERT_EQ(FrontendSetWord(&f_, h, "frame", 2, nullptr), SANE_STATUS_GOOD);
    ASSERT_EQ(FrontendSetWord(&f_, h, "last-frame", 4, nullptr), SANE_STATUS_GOOD);
    // No cancel is sent between the frames, so each start picks up the parked session. At the end
    // of a frame ReadScan sets the next one to the current plus 1, so it goes from 2 to 3, 4 and
    // 5; as 5 is beyond the last frame, the start after the loop finds no documents.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("frame " + std::to_string(2 + i));
        SANE_Parameters p{};
        const Picture frame = ScanFrame(h, &p);
        const e2e::Image &r = reference.frames[static_cast<size_t>(i)];
        // The driver's image is described in SANE's terms so that both sides pass through the same
        // conversion to a Picture. The device's default mode gives 8-bit colour, hence the fixed
        // format and depth.
        SANE_Parameters rp{SANE_FRAME_RGB,
                           SANE_TRUE,
                           static_cast<SANE_Int>(r.lineBytes),
                           static_cast<SANE_Int>(r.width),
                           static_cast<SANE_Int>(r.lines),
                           8};
        EXPECT_TRUE(frame == FromSane(rp, r.data)) << Difference(frame, FromSane(rp, r.data));
    }
    EXPECT_EQ(f_.start(h), SANE_STATUS_NO_DOCS);
    f_.cancel(h);

    // A front end that cancels after every frame gets the frames in turn too.
    const Picture second = [&] {
        // Entry 1 of the reference is the frame marked 3 on the film, the one that has to follow
        // frame 2.
        SANE_Parameters rp{SANE_FRAME_RGB,
                           SANE_TRUE,
                           static_cast<SANE_Int>(reference.frames[1].lineBytes),
                           static_cast<SANE_Int>(reference.frames[1].width),
                           static_cast<SANE_Int>(reference.frames[1].lines),
                           8};
        return FromSane(rp, reference.frames[1].data);
    }();
    f_.close(h);
    h = Open("sim:film"); // a fresh simulator, as the reference had
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(FrontendSetWord(&f_, h, "resolution", resolution, nullptr), SANE_STATUS_GOOD);
    SetArea(h, area);
    ASSERT_EQ(FrontendSetWord(&f_, h, "frame", 2, nullptr), SANE_STATUS_GOOD);
    ASSERT_EQ(FrontendSetWord(&f_, h, "last-frame", 4, nullptr), SANE_STATUS_GOOD);
    ScanFrame(h);
    // The frame has been read to its end, so this cancel finds no frame in progress: ServiceCancel
    // just clears the request and the position in the batch is kept. Treating it as a cancel
    // inside a frame would deliver frame 2 again.
    f_.cancel(h);
    const Picture afterCancel = ScanFrame(h);
    EXPECT_TRUE(afterCancel == second) << Difference(afterCancel, second);
    f_.cancel(h);

    // A frame the film does not have ends the batch at once.
    ASSERT_EQ(FrontendSetWord(&f_, h, "frame", 30, nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(f_.start(h), SANE_STATUS_NO_DOCS);
    f_.close(h);
}

// --- Film batches, empty areas, early ends ------------------------------------

// The mean absolute difference of two pictures of one size (frames of a film
// differ by far more than the noise of two scans of one frame).
double MeanDifference(const Picture &a, const Picture &b) {
    // Both size checks stay non-fatal because the function returns a value. The loop therefore
    // stops at the shorter picture, and the divisor is at least 1, so two empty pictures give 0.
    EXPECT_EQ(a.samples.size(), b.samples.size());
    double total = 0;
    for (size_t i = 0; i < std::min(a.samples.size(), b.samples.size()); ++i) {
        total += std::abs(static_cast<int>(a.samples[i]) - static_cast<int>(b.samples[i]));
    }
    return total / static_cast<double>(std::max<size_t>(1, a.samples.size()));
}

// Frames 1 to 4 of the film, scanned as one batch, for telling frames apart.
class SaneFilmBatch : public SaneContract {
  protected:
    // Reads the whole batch, with a cancel after each frame as many front ends send it, and leaves
    // the options at frames 1 to 4 for the test that follows.
    std::vector<Picture> FilmFrames(SANE_Handle h) {
        EXPECT_EQ(FrontendSetWord(&f_, h, "resolution", 96, nullptr), SANE_STATUS_GOOD);
        EXPECT_EQ(FrontendSetWord(&f_, h, "frame", 1, nullptr), SANE_STATUS_GOOD);
        EXPECT_EQ(FrontendSetWord(&f_, h, "last-frame", 4, nullptr), SANE_STATUS_GOOD);
        std::vector<Picture> frames;
        for (int i = 0; i < 4; ++i) {
            frames.push_back(ScanFrame(h));
            f_.cancel(h);
        }
        // This start is also needed for what comes after: it puts the position, by then at 5, back
        // to the first frame. Without it the caller's next scan would get no documents instead of
        // frame 1.
        EXPECT_EQ(f_.start(h), SANE_STATUS_NO_DOCS);
        f_.cancel(h);
        return frames;
    }
};

// Which of the reference frames a picture shows (numbered from 1).
int FrameShown(const Picture &p, const std::vector<Picture> &frames) {
    // Takes the reference with the smallest mean difference, which tolerates the noise between two
    // scans of one frame. It always names some frame, even for a picture unlike all of them, so it
    // can tell frames apart but not judge quality. The list must not be empty.
    int best = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
        // The comparison is strict, so on a tie the earlier frame wins.
        if (MeanDifference(p, frames[i]) < MeanDifference(p, frames[static_cast<size_t>(best)])) {
            best = static_cast<int>(i);
        }
    }
    return best + 1;
}

TEST_P(SaneFilmBatch, ABatchWhoseLastFrameIsLoweredGoesOnAtTheNextFrame) {
    SANE_Handle h = Open("sim:film");
    ASSERT_NE(h, nullptr);
    const std::vector<Picture> frames = FilmFrames(h);
    for (int i = 0; i < 4; ++i) {
        // Checks the references themselves. Each differs from itself by 0, so a wrong number here
        // means that an earlier frame is identical: if frames 2 and 3 were the same, frame 3 would
        // be reported as 2. The rest of the test would then prove nothing.
        ASSERT_EQ(FrameShown(frames[static_cast<size_t>(i)], frames), i + 1);
    }
    // Frames 1 and 2 of a 1-4 batch, then the last frame becomes 3.
    EXPECT_EQ(FrameShown(ScanFrame(h), frames), 1);
    f_.cancel(h);
    EXPECT_EQ(FrameShown(ScanFrame(h), frames), 2);
    f_.cancel(h);
    // The batch stands at frame 3 when the limit changes. If the options count as changed,
    // StartScan gives up the parked session and begins a new one; AbortScan leaves the position
    // alone, so the new list runs from 3 to 3. After that frame the position is 4, past the new
    // limit, and the batch is over.
    ASSERT_EQ(FrontendSetWord(&f_, h, "last-frame", 3, nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(FrameShown(ScanFrame(h), frames), 3);
    f_.cancel(h);
    EXPECT_EQ(f_.start(h), SANE_STATUS_NO_DOCS);
    f_.close(h);
}

// An option changed between two frames of a batch holds for the next frame:
// the batch goes on at the next frame, scanned with the new values.
TEST_P(SaneFilmBatch, AnOptionChangedBetweenFramesHoldsForTheNextFrame) {
    SANE_Handle h = Open("sim:film");
    ASSERT_NE(h, nullptr);
    // The frames at the resolution the batch changes to, for telling them apart.
    ASSERT_EQ(FrontendSetWord(&f_, h, "resolution", 150, nullptr), SANE_STATUS_GOOD);
    ASSERT_EQ(FrontendSetWord(&f_, h, "frame", 1, nullptr), SANE_STATUS_GOOD);
    ASSERT_EQ(FrontendSetWord(&f_, h, "last-frame", 4, nullptr), SANE_STATUS_GOOD);
    std::vector<Picture> frames;
    SANE_Parameters at150{};
    for (int i = 0; i < 4; ++i) {
        frames.push_back(ScanFrame(h, &at150));
        f_.cancel(h);
    }
    EXPECT_EQ(f_.start(h), SANE_STATUS_NO_DOCS);
    f_.cancel(h);

    ASSERT_EQ(FrontendSetWord(&f_, h, "resolution", 96, nullptr), SANE_STATUS_GOOD);
    SANE_Parameters at96{};
    ScanFrame(h, &at96);
    f_.cancel(h);
    ASSERT_LT(at96.pixels_per_line, at150.pixels_per_line);
    ASSERT_EQ(FrontendSetWord(&f_, h, "resolution", 150, nullptr), SANE_STATUS_GOOD);
    SANE_Parameters next{};
    const Picture second = ScanFrame(h, &next);
    EXPECT_EQ(next.pixels_per_line, at150.pixels_per_line);
    EXPECT_EQ(next.lines, at150.lines);
    if (next.pixels_per_line == at150.pixels_per_line && next.lines == at150.lines) {
        EXPECT_EQ(FrameShown(second, frames), 2);
    }
    f_.cancel(h);
    EXPECT_EQ(FrameShown(ScanFrame(h), frames), 3);
    f_.close(h);
}

TEST_P(SaneFilmBatch, CancelDuringTheSecondFrameStartsTheNextBatchAtTheFirst) {
    SANE_Handle h = Open("sim:film");
    ASSERT_NE(h, nullptr);
    const std::vector<Picture> frames = FilmFrames(h);
    EXPECT_EQ(FrameShown(ScanFrame(h), frames), 1);
    f_.cancel(h);
    ASSERT_EQ(f_.start(h), SANE_STATUS_GOOD);
    // A small buffer keeps the read inside frame 2. The cancel then meets a frame in progress,
    // which puts the position back to the value of the frame option, 1, unlike the cancel between
    // frames above.
    std::vector<SANE_Byte> chunk(256);
    SANE_Int length = 0;
    ASSERT_EQ(f_.read(h, chunk.data(), static_cast<SANE_Int>(chunk.size()), &length), SANE_STATUS_GOOD);
    f_.cancel(h);
    EXPECT_EQ(f_.read(h, chunk.data(), static_cast<SANE_Int>(chunk.size()), &length), SANE_STATUS_CANCELLED);
    EXPECT_EQ(FrameShown(ScanFrame(h), frames), 1);
    f_.cancel(h);
    f_.close(h);
}

// An edge set onto or past the opposite one is refused when it is set, and
// the area stays as it was; an area too small for a pixel at the resolution
// is refused by sane_start before any command reaches the scanner.
TEST_P(SaneContract, AnEmptyAreaIsRefusedBeforeAnyCommandReachesTheScanner) {
    SANE_Handle h = Open("sim");
    ASSERT_NE(h, nullptr);
    SetArea(h, Area{10, 10, 30, 30});
    const struct {
        const char *option;
        double mm;
    } kCollapsing[] = {{"br-x", 10}, {"br-x", 5}, {"tl-x", 40}, {"tl-x", 41}, {"br-y", 10}, {"tl-y", 40}};
    for (const auto &c : kCollapsing) {
        SCOPED_TRACE(std::string(c.option) + " " + std::to_string(c.mm));
        SANE_Word before = 0, after = 0;
        ASSERT_EQ(FrontendGetWord(&f_, h, c.option, &before), SANE_STATUS_GOOD);
        EXPECT_EQ(FrontendSetWord(&f_, h, c.option, SANE_FIX(c.mm), nullptr), SANE_STATUS_INVAL);
        ASSERT_EQ(FrontendGetWord(&f_, h, c.option, &after), SANE_STATUS_GOOD);
        EXPECT_EQ(after, before);
    }
    for (SANE_Word resolution : {600, 1200}) {
        for (const Area &area : {Area{10, 10, 0.01, 30}, Area{10, 10, 30, 0.01}}) {
            SCOPED_TRACE(resolution);
            ASSERT_EQ(FrontendSetWord(&f_, h, "resolution", resolution, nullptr), SANE_STATUS_GOOD);
            SetArea(h, area);
            PathmuxSimStatus before{}, after{};
            ASSERT_EQ(PathmuxSimGetStatus(&before), 0);
            EXPECT_EQ(f_.start(h), SANE_STATUS_INVAL);
            ASSERT_EQ(PathmuxSimGetStatus(&after), 0);
            EXPECT_EQ(after.commands, before.commands);
        }
    }
    f_.close(h);
}

// A frame the scanner ends early: sane_read hands out the lines that came,
// byte for byte those of the same frame scanned whole, and then answers
// SANE_STATUS_IO_ERROR; no white line stands in for the missing ones.
TEST_P(SaneContract, AFrameTheScannerEndsEarlyIsAnErrorAfterItsLines) {
    auto scan = [&](bool fault, SANE_Parameters &p, std::vector<uint8_t> &bytes) {
        SANE_Handle h = Open("sim:grey8"); // opened afresh: the same noise each time
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(FrontendSetWord(&f_, h, "resolution", 150, nullptr), SANE_STATUS_GOOD);
        SetArea(h, {50, 100, 25.4, 25.4}); // a dark part of the page
        if (fault) {
            PathmuxFault f{};
            f.kind = PATHMUX_FAULT_END_OF_DATA;
            f.opcode = 0x28;
            f.dataType = 0x83;
            f.lines = 30;
            EXPECT_GE(PathmuxSimAddFault(&f), 0);
        }
        EXPECT_EQ(f_.start(h), SANE_STATUS_GOOD);
        EXPECT_EQ(f_.get_parameters(h, &p), SANE_STATUS_GOOD);
        unsigned char *data = nullptr;
        size_t size = 0;
        const SANE_Status status = FrontendReadFrame(&f_, h, 1000, &data, &size);
        bytes.assign(data, data + size);
        std::free(data);
        PathmuxSimClearFaults();
        f_.close(h);
        return status;
    };
    SANE_Parameters whole{}, cut{};
    std::vector<uint8_t> wholeBytes, cutBytes;
    ASSERT_EQ(scan(false, whole, wholeBytes), SANE_STATUS_EOF);
    ASSERT_EQ(whole.lines, 150);
    EXPECT_EQ(scan(true, cut, cutBytes), SANE_STATUS_IO_ERROR);
    EXPECT_EQ(cut.lines, 150) << "announced before the scanner ended the frame";
    const size_t lineBytes = static_cast<size_t>(cut.bytes_per_line);
    ASSERT_EQ(cutBytes.size(), 30 * lineBytes) << "exactly the lines the scanner sent";
    EXPECT_TRUE(std::equal(cutBytes.begin(), cutBytes.end(), wholeBytes.begin()));
}

// A film batch whose first frame the scanner ends after 20 lines: the frame's
// reads hand out those lines and then SANE_STATUS_IO_ERROR; the batch ends
// there (frames 2 and 3 are not made of the lines of no scan), and the next
// sane_start begins the batch again at its first frame, scanned whole.
TEST_P(SaneFilmBatch, AFrameTheScannerEndsEarlyEndsTheBatchWithAnError) {
    SANE_Handle h = Open("sim:film");
    ASSERT_NE(h, nullptr);
    const std::vector<Picture> frames = FilmFrames(h);
    ASSERT_EQ(FrontendSetWord(&f_, h, "last-frame", 3, nullptr), SANE_STATUS_GOOD);
    PathmuxFault f{};
    f.kind = PATHMUX_FAULT_END_OF_DATA;
    f.opcode = 0x28;
    f.dataType = 0x83;
    f.lines = 20;
    f.count = 1;
    ASSERT_GE(PathmuxSimAddFault(&f), 0);
    ASSERT_EQ(f_.start(h), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    ASSERT_EQ(f_.get_parameters(h, &p), SANE_STATUS_GOOD);
    unsigned char *data = nullptr;
    size_t size = 0;
    EXPECT_EQ(FrontendReadFrame(&f_, h, 1000, &data, &size), SANE_STATUS_IO_ERROR);
    std::free(data);
    EXPECT_EQ(size, static_cast<size_t>(20 * p.bytes_per_line)) << "the lines the scanner sent, no more";
    f_.cancel(h);
    PathmuxSimClearFaults();
    // The batch begins again at frame 1.
    EXPECT_EQ(FrameShown(ScanFrame(h), frames), 1);
    f_.cancel(h);
    EXPECT_EQ(FrameShown(ScanFrame(h), frames), 2);
    f_.close(h);
}

// A count of sampled lines set on the film unit, which multi-samples, does
// not follow the process to a unit that does not: the grey unit opened next
// scans exactly what it scans before the film unit was ever opened.
TEST_P(SaneContract, ASecondDeviceDoesNotInheritTheFirstsSampleCount) {
    auto grey = [&]() {
        SANE_Handle h = Open("sim:grey8");
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(FrontendSetWord(&f_, h, "resolution", 75, nullptr), SANE_STATUS_GOOD);
        SetArea(h, {20, 20, 30, 20});
        const Picture picture = ScanFrame(h);
        f_.close(h);
        return picture;
    };
    const Picture before = grey();
    SANE_Handle film = Open("sim:film");
    ASSERT_NE(film, nullptr);
    ASSERT_EQ(FrontendSetWord(&f_, film, "multi-sample", 4, nullptr), SANE_STATUS_GOOD);
    ASSERT_EQ(FrontendSetWord(&f_, film, "resolution", 96, nullptr), SANE_STATUS_GOOD);
    ScanFrame(film);
    f_.cancel(film);
    f_.close(film);
    const Picture after = grey();
    EXPECT_TRUE(after == before) << "the grey unit's scan after the film unit's differs";
}

INSTANTIATE_TEST_SUITE_P(Builds, SaneContract, ::testing::ValuesIn(kBuilds),
                         [](const ::testing::TestParamInfo<Build> &p) { return p.param.label; });
// A derived fixture needs its own instantiation, or its tests would not run. Only tests declared
// for SaneFilmBatch belong to it; those of SaneContract are not repeated.
INSTANTIATE_TEST_SUITE_P(Builds, SaneFilmBatch, ::testing::ValuesIn(kBuilds),
                         [](const ::testing::TestParamInfo<Build> &p) { return p.param.label; });

} // namespace
} // namespace orvand::sanetest

namespace orvand::sanetest {
namespace {

// md5_buffer of the stand-alone library (Debian's scanimage imports it): the
// digests of RFC 1321's test suite, and lengths around the 56- and 64-byte
// block boundaries.
TEST(SaneStandalone, Md5BufferGivesRfc1321Digests) {
    // The library is opened directly, not through the fixture, since this function is expected of
    // the stand-alone build alone. RTLD_NOW makes an unresolved symbol fail at this line, and
    // RTLD_LOCAL keeps the library's names out of other look-ups.
    void *library = dlopen(ORVAND_SANE_STANDALONE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    void *symbol = dlsym(library, "md5_buffer");
    ASSERT_NE(symbol, nullptr);
    void *(*md5)(const char *, size_t, void *) = nullptr;
    // Copying the bytes avoids a direct cast from an object pointer to a function pointer, which
    // standard C++ does not guarantee.
    std::memcpy(&md5, &symbol, sizeof symbol);
    // MD5 appends one marker byte and an 8-byte length. 55 bytes fill exactly one 64-byte block
    // with them, 56 bytes need a second block, and 64 bytes fill a block before any padding
    // starts.
    const std::string a55(55, 'a'), a56(56, 'a'), a64(64, 'a');
    const struct {
        std::string text;
        const char *digest;
    } kCases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {a55, "ef1772b6dff9a122358552954ad0df65"},
        {a56, "3b0c8ac703f828b04c6c197006d17218"},
        {a64, "014842d480b571495a4a0363793f7367"},
    };
    for (const auto &c : kCases) {
        unsigned char digest[16] = {};
        // The function must return the very buffer it was given, besides filling it.
        EXPECT_EQ(md5(c.text.data(), c.text.size(), digest), digest);
        char hex[33] = {};
        for (int i = 0; i < 16; ++i) {
            // Each byte takes two digits and a terminating zero, which the next byte overwrites.
            // The last one writes positions 30 to 32, the end of the 33-character buffer.
            std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        }
        EXPECT_STREQ(hex, c.digest) << c.text.size() << " bytes";
    }
    dlclose(library);
}

} // namespace
} // namespace orvand::sanetest
