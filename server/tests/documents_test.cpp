// The eSCL documents: pixel sizes, ScanSettings read and checked against the
// offer, ScannerCapabilities and ScannerStatus as written.
#include "escl_documents.h"
#include "fake_source.h"
#include "mdns.h"

#include <gtest/gtest.h>

namespace orvand::serve {
namespace {

// The expected values amount to (units * resolution + 150) / 300 in whole numbers. 2550 at 75 is
// 637.5 and gives 638; 1 at 150 is exactly one half and gives 1, while 1 at 149 falls just short
// and gives 0. The last row multiplies to 1,000,000,000,000, which needs more than 32 bits on the
// way, though the result 3333333333 still fits a uint32_t.
TEST(PixelSize, RoundsUnitsTimesResolutionOver300HalfUp) {
    struct Case {
        uint32_t units, resolution, pixels;
    } const cases[] = {
        {2550, 300, 2550},
        {2550, 75, 638},
        {2550, 600, 5100},
        {1, 150, 1},
        {1, 149, 0},
        {5, 75, 1},
        {6, 75, 2},
        {3508, 100, 1169},
        {3509, 100, 1170},
        {0, 600, 0},
        {1000000, 1000000, 3333333333u},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(UnitsToPixels(c.units, c.resolution), c.pixels) << c.units << " at " << c.resolution;
    }
}

// Wraps the inner elements in a root that declares both namespaces, so a case writes only what it
// is about. The text goes in unescaped, which lets the cases pass broken markup, entity references
// and NUL bytes through unchanged.
std::string Settings(const std::string &inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
           "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">" +
           inner + "</scan:ScanSettings>";
}

// The numbers are taken as strings so that a case can write a value no unsigned type could hold,
// such as "-1". The order is x, y, width, height, the same as in the Region initialisers that the
// results are compared with. The units are three hundredths of an inch, so 2550 is 8.5 inches.
std::string RegionXml(const std::string &x, const std::string &y, const std::string &w,
                      const std::string &h) {
    return "<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches"
           "</pwg:ContentRegionUnits><pwg:XOffset>" +
           x + "</pwg:XOffset><pwg:YOffset>" + y + "</pwg:YOffset><pwg:Width>" + w +
           "</pwg:Width><pwg:Height>" + h + "</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>";
}

// One body and what reading it must give. The members after the verdict are compared only when the
// verdict is Ok, so refused cases leave them out.
struct SettingsCase {
    const char *name;
    std::string body;
    SettingsVerdict verdict;
    // From here on the defaults are what an empty ScanSettings must turn into, so a row that only
    // has to show an element is accepted and changes nothing can stop after its verdict.
    ColorMode mode = ColorMode::RGB24;
    uint32_t resolution = 300;
    // The whole platen of the fake source, as x, y, width and height: 2550 by 3510 units, or 8.5
    // by 11.7 inches.
    Region region{0, 0, 2550, 3510};
    // PNG is the default wherever it is offered, even though the fake source lists JPEG first.
    DocumentFormat format = DocumentFormat::Png;
};

// Malformed is for a body that cannot be read as ScanSettings or holds a value that is no usable
// number; Unsupported is for a readable request that the offer does not cover. The rows keep the
// two apart: a width of 99999999 is Malformed, while one that merely runs past the platen is
// Unsupported.
TEST(ScanSettings, ReadAndCheckedAgainstTheOffer) {
    test::FakeLog log;
    test::FakeSource source(log);
    // Regions are judged by offset plus size against 2550 by 3510. 2547 + 3 and 3507 + 3 land
    // exactly on the far corner and pass; 1 + 2550 = 2551 and 10 + 3501 = 3511 are one unit over.
    // A width of 0 means the rest of the platen, so x = 300 gives 2250, but x = 2550 leaves
    // nothing and is refused. Elements are matched by namespace and not by prefix, and white space
    // around a number is dropped, as " 600 " shows. The unclosed body is cut at 200 bytes, inside
    // the root's end tag.
    const SettingsCase cases[] = {
        {"empty settings take the defaults", Settings(""), SettingsVerdict::Ok},
        {"only a version", Settings("<pwg:Version>2.0</pwg:Version>"), SettingsVerdict::Ok},
        {"only an intent", Settings("<scan:Intent>Photo</scan:Intent>"), SettingsVerdict::Ok},
        {"a version and a preview intent",
         Settings("<pwg:Version>2.63</pwg:Version><scan:Intent>Preview</scan:Intent>"), SettingsVerdict::Ok},
        {"a full request",
         Settings(
             RegionXml("30", "60", "900", "1200") +
             "<pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>Grayscale8</scan:ColorMode>"
             "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat><scan:XResolution>150</scan:XResolution>"
             "<scan:YResolution>150</scan:YResolution>"),
         SettingsVerdict::Ok,
         ColorMode::Grayscale8,
         150,
         {30, 60, 900, 1200},
         DocumentFormat::Jpeg},
        {"the Ext format wins over the plain one",
         Settings("<pwg:DocumentFormat>application/octet-stream</pwg:DocumentFormat>"
                  "<scan:DocumentFormatExt>application/pdf</scan:DocumentFormatExt>"),
         SettingsVerdict::Ok,
         ColorMode::RGB24,
         300,
         {0, 0, 2550, 3510},
         DocumentFormat::Pdf},
        {"other prefixes, same namespaces",
         "<a:ScanSettings xmlns:a=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
         "xmlns:b=\"http://www.pwg.org/schemas/2010/12/sm\"><a:ColorMode>BlackAndWhite1</a:ColorMode>"
         "<a:XResolution> 600 </a:XResolution></a:ScanSettings>",
         SettingsVerdict::Ok, ColorMode::BlackAndWhite1, 600},
        {"a region of zero width reaches to the edge",
         Settings(RegionXml("300", "0", "0", "300")),
         SettingsVerdict::Ok,
         ColorMode::RGB24,
         300,
         {300, 0, 2250, 300}},
        {"a region exactly at the far corner",
         Settings(RegionXml("2547", "3507", "3", "3")),
         SettingsVerdict::Ok,
         ColorMode::RGB24,
         300,
         {2547, 3507, 3, 3}},
        {"the right prefix in the wrong namespace is not read",
         "<scan:ScanSettings xmlns:scan=\"urn:other\"/>", SettingsVerdict::Malformed},
        {"not XML", "ScanSettings", SettingsVerdict::Malformed},
        {"an empty body", "", SettingsVerdict::Malformed},
        {"another root", "<scan:ScanJob xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\"/>",
         SettingsVerdict::Malformed},
        {"unclosed", Settings("<scan:ColorMode>RGB24").substr(0, 200), SettingsVerdict::Malformed},
        {"a resolution that is not a number", Settings("<scan:XResolution>3OO</scan:XResolution>"),
         SettingsVerdict::Malformed},
        {"a negative offset", Settings(RegionXml("-1", "0", "30", "30")), SettingsVerdict::Malformed},
        {"a huge width", Settings(RegionXml("0", "0", "99999999", "30")), SettingsVerdict::Malformed},
        {"the feeder", Settings("<pwg:InputSource>Feeder</pwg:InputSource>"), SettingsVerdict::Unsupported},
        {"duplex", Settings("<scan:Duplex>true</scan:Duplex>"), SettingsVerdict::Unsupported},
        {"a 48-bit mode", Settings("<scan:ColorMode>RGB48</scan:ColorMode>"), SettingsVerdict::Unsupported},
        {"a resolution not offered", Settings("<scan:XResolution>250</scan:XResolution>"),
         SettingsVerdict::Unsupported},
        {"X and Y differ",
         Settings("<scan:XResolution>300</scan:XResolution><scan:YResolution>150</scan:YResolution>"),
         SettingsVerdict::Unsupported},
        {"a format not written", Settings("<scan:DocumentFormatExt>image/tiff</scan:DocumentFormatExt>"),
         SettingsVerdict::Unsupported},
        {"black and white as JPEG",
         Settings("<scan:ColorMode>BlackAndWhite1</scan:ColorMode><pwg:DocumentFormat>image/jpeg</"
                  "pwg:DocumentFormat>"),
         SettingsVerdict::Unsupported},
        {"a region wider than the platen", Settings(RegionXml("1", "0", "2550", "30")),
         SettingsVerdict::Unsupported},
        {"a region longer than the platen", Settings(RegionXml("0", "10", "30", "3501")),
         SettingsVerdict::Unsupported},
        {"a region starting beyond the platen", Settings(RegionXml("2550", "0", "0", "0")),
         SettingsVerdict::Unsupported},
        {"a region under the least width", Settings(RegionXml("0", "0", "2", "30")),
         SettingsVerdict::Unsupported},
        {"inches",
         Settings("<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>Inches</pwg:ContentRegionUnits>"
                  "</pwg:ScanRegion></pwg:ScanRegions>"),
         SettingsVerdict::Unsupported},
        {"two regions", Settings("<pwg:ScanRegions><pwg:ScanRegion/><pwg:ScanRegion/></pwg:ScanRegions>"),
         SettingsVerdict::Unsupported},
    };
    for (const SettingsCase &c : cases) {
        // A fresh job and reason for each row, so that nothing left by an earlier row can make a
        // later one pass.
        JobRequest job;
        std::string why;
        EXPECT_EQ(ParseScanSettings(c.body, source.Offer(), job, why), c.verdict) << c.name;
        // The reason is tied to the verdict both ways: a refusal must say why, and an accepted
        // request must leave the text empty.
        EXPECT_EQ(why.empty(), c.verdict == SettingsVerdict::Ok) << c.name << ": " << why;
        // Nothing is asserted about the job after a refusal, so callers have no promise here about
        // what it holds then.
        if (c.verdict == SettingsVerdict::Ok) {
            EXPECT_EQ(job.mode, c.mode) << c.name;
            EXPECT_EQ(job.resolution, c.resolution) << c.name;
            EXPECT_EQ(job.region.x, c.region.x) << c.name;
            EXPECT_EQ(job.region.y, c.region.y) << c.name;
            EXPECT_EQ(job.region.width, c.region.width) << c.name;
            EXPECT_EQ(job.region.height, c.region.height) << c.name;
            EXPECT_EQ(job.format, c.format) << c.name;
        }
    }
}

// Two levels of entities inside the body cap expand to gigabytes when an
// element's text is read with its references: no document with a DTD or an
// entity reference is read at all, and no value is longer than eSCL needs.
TEST(ScanSettings, DeclarationsEntitiesAndLongValuesAreRefused) {
    test::FakeLog log;
    test::FakeSource source(log);
    // Entity a is 1000 bytes and b refers to it 1000 times, so one &b; stands for 1,000,000 bytes
    // and the four in the ColorMode for 4,000,000, out of a body of under 5,000 bytes.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY a \"" + std::string(1000, 'a') + "\">";
    laughs += "<!ENTITY b \"";
    for (int i = 0; i < 1000; ++i) {
        laughs += "&a;";
    }
    laughs += "\">]><scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\">"
              "<scan:ColorMode>&b;&b;&b;&b;</scan:ColorMode></scan:ScanSettings>";
    // Each ASCII character is followed by a zero byte, which is UTF-16 with the low byte first. It
    // matches the FF FE mark put in front of it in the table below.
    std::string utf16;
    for (char c : Settings("")) {
        utf16.push_back(c);
        utf16.push_back('\0');
    }
    // The NUL row passes its length, 16 + 5 + 1 + 17 = 39, because a string built from the bare
    // literal would end at the NUL. The row with 300 spaces shows that the 64 byte limit counts
    // the text before it is trimmed, since RGB24 alone would be accepted. The undeclared entity
    // has no declaration to be caught by, so it fails later, as a document that does not parse. In
    // the 64 byte row, 62 letters and one two-byte character make exactly 64.
    const struct Case {
        const char *name;
        std::string body;
        SettingsVerdict verdict;
        const char *why;
    } cases[] = {
        {"two levels of entities", laughs, SettingsVerdict::Malformed,
         "a document type declaration, or a document that is not UTF-8"},
        {"an external entity",
         "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY r SYSTEM \"file:///etc/hostname\">]>" +
             Settings("<scan:ColorMode>&r;</scan:ColorMode>"),
         SettingsVerdict::Malformed, "a document type declaration, or a document that is not UTF-8"},
        {"a DOCTYPE alone", "<!DOCTYPE scan:ScanSettings>" + Settings(""), SettingsVerdict::Malformed,
         "a document type declaration, or a document that is not UTF-8"},
        {"a declaration after the root starts", Settings("<!ELEMENT x ANY>"), SettingsVerdict::Malformed,
         "a document type declaration, or a document that is not UTF-8"},
        {"an undeclared entity", Settings("<scan:ColorMode>&m;</scan:ColorMode>"), SettingsVerdict::Malformed,
         "not a ScanSettings document"},
        {"UTF-16 with its byte order mark", "\xFF\xFE" + utf16, SettingsVerdict::Malformed,
         "a document type declaration, or a document that is not UTF-8"},
        {"a NUL byte", Settings(std::string("<scan:ColorMode>RGB24\0</scan:ColorMode>", 39)),
         SettingsVerdict::Malformed, "a document type declaration, or a document that is not UTF-8"},
        {"a value of 65 bytes", Settings("<scan:ColorMode>" + std::string(65, 'R') + "</scan:ColorMode>"),
         SettingsVerdict::Malformed, "a value that is not plain text of at most 64 bytes"},
        {"a value holding an element", Settings("<scan:ColorMode>RGB<b/>24</scan:ColorMode>"),
         SettingsVerdict::Malformed, "a value that is not plain text of at most 64 bytes"},
        {"a long run of white space",
         Settings("<scan:ColorMode>" + std::string(300, ' ') + "RGB24</scan:ColorMode>"),
         SettingsVerdict::Malformed, "a value that is not plain text of at most 64 bytes"},
        {"predefined references, a comment and CDATA read as text",
         Settings("<scan:ColorMode><!-- c -->Gray&#115;cale8</scan:ColorMode>"
                  "<pwg:InputSource><![CDATA[Platen]]></pwg:InputSource>"),
         SettingsVerdict::Ok, ""},
        {"a value of 64 bytes is read and its echo kept to it",
         Settings("<scan:ColorMode>" + std::string(62, 'R') + "\xC3\xA9</scan:ColorMode>"),
         SettingsVerdict::Unsupported, ""},
    };
    for (const Case &c : cases) {
        JobRequest job;
        std::string why;
        EXPECT_EQ(ParseScanSettings(c.body, source.Offer(), job, why), c.verdict) << c.name;
        // For the accepted row this also checks that the reason stays empty. The Unsupported row
        // is left out because its reason is built from the value sent, and its empty entry in the
        // table is not compared.
        if (c.verdict != SettingsVerdict::Unsupported) {
            EXPECT_EQ(why, c.why) << c.name;
        } else {
            // The echo replaces each byte outside ASCII with a question mark. The two bytes C3 A9
            // therefore become two marks, not one, and the reason stays plain ASCII.
            EXPECT_EQ(why, "colour mode " + std::string(62, 'R') + "??") << c.name;
        }
        if (c.verdict == SettingsVerdict::Ok) {
            // The accepted row spells the mode as Gray, then &#115; for the letter s, then cale8.
            // Grayscale8 is not the default, so this proves that the pieces were joined and read
            // and not passed over.
            EXPECT_EQ(job.mode, ColorMode::Grayscale8) << c.name;
        }
    }
}

TEST(ScanSettings, ARegionOfNoPixelsIsRefused) {
    test::FakeLog log;
    test::FakeSource source(log);
    ScannerOffer offer = source.Offer();
    // The fake's least width is 3 units. Without lowering it, a width of 1 would be refused by the
    // check in units and the check in pixels would never be reached.
    offer.minWidth = 1;
    const std::string body =
        Settings(RegionXml("0", "0", "1", "30") + "<scan:XResolution>75</scan:XResolution>");
    JobRequest job;
    std::string why;
    EXPECT_EQ(ParseScanSettings(body, offer, job, why), SettingsVerdict::Unsupported);
    EXPECT_EQ(why, "a region smaller than the scanner's least");
    // 900 has to be added to the offer first, or the request would be refused for its resolution
    // instead of being judged by its region.
    offer.resolutions.push_back(900);
    const std::string fine =
        Settings(RegionXml("0", "0", "1", "30") + "<scan:XResolution>900</scan:XResolution>");
    EXPECT_EQ(ParseScanSettings(fine, offer, job, why), SettingsVerdict::Ok);
}

// The document is compared whole, so element order, indentation and the closing newline are all
// part of what is fixed here. A change to the writer has to be matched in this text.
TEST(Capabilities, TheOfferAsTheDocumentClientsRead) {
    test::FakeLog log;
    test::FakeSource source(log);
    ScannerOffer offer = source.Offer();
    offer.colorModes = {ColorMode::Grayscale8, ColorMode::RGB24};
    offer.resolutions = {150, 300};
    // A value that is not among the offered resolutions, so the expected text shows that the
    // optical maximum is taken from this member and not from the list.
    offer.opticalResolution = 200;
    // Holds the characters that XML reserves in text, to show that names are escaped on the way
    // out.
    offer.makeAndModel = "Orvand <sim> & co";
    EXPECT_EQ(CapabilitiesXml(offer, "http://127.0.0.1:8090"),
              R"(<?xml version="1.0" encoding="UTF-8"?>
<scan:ScannerCapabilities xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">
  <pwg:Version>2.63</pwg:Version>
  <pwg:MakeAndModel>Orvand &lt;sim&gt; &amp; co</pwg:MakeAndModel>
  <pwg:SerialNumber>SIM-0001</pwg:SerialNumber>
  <scan:UUID>4f7261d6-616e-4400-8000-73696d303031</scan:UUID>
  <scan:AdminURI>http://127.0.0.1:8090/</scan:AdminURI>
  <scan:IconURI>http://127.0.0.1:8090/icon.png</scan:IconURI>
  <scan:Platen>
    <scan:PlatenInputCaps>
      <scan:MinWidth>3</scan:MinWidth>
      <scan:MaxWidth>2550</scan:MaxWidth>
      <scan:MinHeight>3</scan:MinHeight>
      <scan:MaxHeight>3510</scan:MaxHeight>
      <scan:MaxScanRegions>1</scan:MaxScanRegions>
      <scan:SettingProfiles>
        <scan:SettingProfile>
          <scan:ColorModes>
            <scan:ColorMode>Grayscale8</scan:ColorMode>
            <scan:ColorMode>RGB24</scan:ColorMode>
          </scan:ColorModes>
          <scan:DocumentFormats>
            <pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>
            <pwg:DocumentFormat>image/png</pwg:DocumentFormat>
            <pwg:DocumentFormat>application/pdf</pwg:DocumentFormat>
            <scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt>
            <scan:DocumentFormatExt>image/png</scan:DocumentFormatExt>
            <scan:DocumentFormatExt>application/pdf</scan:DocumentFormatExt>
          </scan:DocumentFormats>
          <scan:SupportedResolutions>
            <scan:DiscreteResolutions>
              <scan:DiscreteResolution>
                <scan:XResolution>150</scan:XResolution>
                <scan:YResolution>150</scan:YResolution>
              </scan:DiscreteResolution>
              <scan:DiscreteResolution>
                <scan:XResolution>300</scan:XResolution>
                <scan:YResolution>300</scan:YResolution>
              </scan:DiscreteResolution>
            </scan:DiscreteResolutions>
          </scan:SupportedResolutions>
          <scan:ColorSpaces>
            <scan:ColorSpace>sRGB</scan:ColorSpace>
          </scan:ColorSpaces>
        </scan:SettingProfile>
      </scan:SettingProfiles>
      <scan:SupportedIntents>
        <scan:Intent>Document</scan:Intent>
        <scan:Intent>TextAndGraphic</scan:Intent>
        <scan:Intent>Photo</scan:Intent>
        <scan:Intent>Preview</scan:Intent>
      </scan:SupportedIntents>
      <scan:MaxOpticalXResolution>200</scan:MaxOpticalXResolution>
      <scan:MaxOpticalYResolution>200</scan:MaxOpticalYResolution>
    </scan:PlatenInputCaps>
  </scan:Platen>
</scan:ScannerCapabilities>
)");
    // Zero means the sensor's own resolution is not known. The writer then falls back on the
    // largest offered, here 300 out of 150 and 300.
    offer.opticalResolution = 0;
    EXPECT_NE(CapabilitiesXml(offer, "http://x").find("<scan:MaxOpticalXResolution>300</"), std::string::npos)
        << "the largest offered when the sensor's is unknown";
    // With nothing to fall back on, the optical elements are left out altogether instead of being
    // written as 0.
    offer.resolutions.clear();
    EXPECT_EQ(CapabilitiesXml(offer, "http://x").find("MaxOptical"), std::string::npos);
}

TEST(Status, StateAndJobs) {
    // The numbers are, in order, the age, the images completed and the images still to transfer:
    // 5, 1 and 0 come out as Age 5, ImagesCompleted 1 and ImagesToTransfer 0.
    JobInfo done{"/eSCL/ScanJobs/a", "a", 5, 1, 0, JobState::Completed};
    JobInfo running{"/eSCL/ScanJobs/b", "b", 0, 0, 1, JobState::Processing};
    // With no jobs the Jobs element is not written at all, not even as an empty one.
    EXPECT_EQ(StatusXml(ScannerState::Idle, {}), R"(<?xml version="1.0" encoding="UTF-8"?>
<scan:ScannerStatus xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">
  <pwg:Version>2.63</pwg:Version>
  <pwg:State>Idle</pwg:State>
</scan:ScannerStatus>
)");
    // Jobs are written in the order given, so the caller decides which comes first. The reason
    // element follows from the job's state: JobScanning for Processing and
    // JobCompletedSuccessfully for Completed.
    EXPECT_EQ(StatusXml(ScannerState::Processing, {running, done}), R"(<?xml version="1.0" encoding="UTF-8"?>
<scan:ScannerStatus xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">
  <pwg:Version>2.63</pwg:Version>
  <pwg:State>Processing</pwg:State>
  <scan:Jobs>
    <scan:JobInfo>
      <pwg:JobUri>/eSCL/ScanJobs/b</pwg:JobUri>
      <pwg:JobUuid>b</pwg:JobUuid>
      <scan:Age>0</scan:Age>
      <pwg:ImagesCompleted>0</pwg:ImagesCompleted>
      <pwg:ImagesToTransfer>1</pwg:ImagesToTransfer>
      <pwg:JobState>Processing</pwg:JobState>
      <pwg:JobStateReasons>
        <pwg:JobStateReason>JobScanning</pwg:JobStateReason>
      </pwg:JobStateReasons>
    </scan:JobInfo>
    <scan:JobInfo>
      <pwg:JobUri>/eSCL/ScanJobs/a</pwg:JobUri>
      <pwg:JobUuid>a</pwg:JobUuid>
      <scan:Age>5</scan:Age>
      <pwg:ImagesCompleted>1</pwg:ImagesCompleted>
      <pwg:ImagesToTransfer>0</pwg:ImagesToTransfer>
      <pwg:JobState>Completed</pwg:JobState>
      <pwg:JobStateReasons>
        <pwg:JobStateReason>JobCompletedSuccessfully</pwg:JobStateReason>
      </pwg:JobStateReasons>
    </scan:JobInfo>
  </scan:Jobs>
</scan:ScannerStatus>
)");
    EXPECT_EQ(StatusXml(ScannerState::Stopped, {}).find("<pwg:State>Stopped</pwg:State>") !=
                  std::string::npos,
              true);
}

} // namespace
} // namespace orvand::serve

namespace orvand::serve {
namespace {

// The parser and the capabilities both go by the formats in the offer. PNG, which the other tests
// accept, must be refused and also vanish from the document once the source no longer offers it.
TEST(ScanSettings, OnlyTheFormatsOffered) {
    test::FakeLog log;
    test::FakeSource source(log);
    source.SetFormats({DocumentFormat::Jpeg});
    JobRequest job;
    std::string why;
    // Only the scan namespace is declared, which is enough because no element from the other one
    // is used.
    const std::string ns = "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\">";
    EXPECT_EQ(ParseScanSettings(ns + "</scan:ScanSettings>", source.Offer(), job, why), SettingsVerdict::Ok);
    EXPECT_EQ(job.format, DocumentFormat::Jpeg) << "without PNG the first offered is the default";
    EXPECT_EQ(ParseScanSettings(
                  ns + "<scan:DocumentFormatExt>image/png</scan:DocumentFormatExt></scan:ScanSettings>",
                  source.Offer(), job, why),
              SettingsVerdict::Unsupported);
    EXPECT_EQ(why, "document format image/png");
    const std::string caps = CapabilitiesXml(source.Offer(), "http://h");
    EXPECT_EQ(caps.find("image/png"), std::string::npos);
    EXPECT_NE(caps.find("<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt>"), std::string::npos);
}

// The records are compared as an ordered list, so their order is fixed too. The formats in pdl
// follow the offer's order, but cs does not: the offer has black and white first and the record
// still says color,binary.
TEST(Advertisement, TxtRecordsAndThePageByTheHostName) {
    test::FakeLog log;
    test::FakeSource source(log);
    ScannerOffer offer = source.Offer();
    offer.colorModes = {ColorMode::BlackAndWhite1, ColorMode::RGB24};
    offer.formats = {DocumentFormat::Png, DocumentFormat::Pdf};
    auto txt = EsclTxt(offer, "http://127.0.0.1:8090/");
    const std::vector<std::pair<std::string, std::string>> want = {
        {"txtvers", "1"},
        {"vers", "2.63"},
        {"rs", "eSCL"},
        {"ty", "Orvand simulated 600 dpi colour"},
        {"pdl", "image/png,application/pdf"},
        {"cs", "color,binary"},
        {"is", "platen"},
        {"duplex", "F"},
        {"UUID", "4f7261d6-616e-4400-8000-73696d303031"},
        {"adminurl", "http://127.0.0.1:8090/"},
        {"representation", "http://127.0.0.1:8090/icon.png"},
    };
    EXPECT_EQ(txt, want);
    // Changes the records in place. Only the scheme, host and port of the two URLs are replaced;
    // the path, such as /icon.png, is kept.
    NameTxtUrls(txt, "http", "scanner-2.local", 8091);
    auto named = want;
    // Positions 9 and 10 are adminurl and representation in the list above. A record added before
    // them would shift these indexes.
    named[9].second = "http://scanner-2.local:8091/";
    named[10].second = "http://scanner-2.local:8091/icon.png";
    EXPECT_EQ(txt, named);
    // Run on records that were already renamed, to show that a second call replaces the earlier
    // host and port instead of adding to them.
    NameTxtUrls(txt, "https", "scanner-2.local", 8443);
    named[9].second = "https://scanner-2.local:8443/";
    named[10].second = "https://scanner-2.local:8443/icon.png";
    EXPECT_EQ(txt, named);
}

// The same host, unit and port must give the same identifier, and a change in any one of them a
// different one.
TEST(Advertisement, TheUuidIsTheUnitsOnThisHostAndPort) {
    const std::string one = ServiceUuid("scanner", "sim|600 dpi colour flatbed|", 8090);
    EXPECT_EQ(one, ServiceUuid("scanner", "sim|600 dpi colour flatbed|", 8090)) << "the same on every start";
    EXPECT_EQ(one.size(), 36u);
    // Character 14 is the first of the third group, where a UUID carries its version number.
    EXPECT_EQ(one[14], '5');
    // Each entry changes exactly one argument from the first call: the port, the host, and twice
    // the unit text.
    const std::string others[] = {
        ServiceUuid("scanner", "sim|600 dpi colour flatbed|", 8091),
        ServiceUuid("scanner2", "sim|600 dpi colour flatbed|", 8090),
        ServiceUuid("scanner", "sim:film|2400 dpi colour film unit|", 8090),
        ServiceUuid("scanner", "/dev/sg2|600 dpi colour flatbed|1.02", 8090),
    };
    for (const std::string &o : others) {
        EXPECT_NE(o, one);
    }
    // Pins the exact result for one input. The checks above would still hold if the hash or the
    // way the parts are joined changed; this one would not, and such a change would give every
    // unit a new identifier.
    EXPECT_EQ(ServiceUuid("", "", 0), "9be2c619-6b51-552f-8145-4df79f588187") << "FNV-1a of \"||0\", twice";
}

// The feeder exists only while the source offers frames. That one number decides whether Feeder is
// accepted as a source, whether the Adf section is written and what the is record says. The offer
// is fetched again for each call, so a change made to the source takes effect at once.
TEST(Feeder, AFilmUnitsFramesAreAFeeder) {
    test::FakeLog log;
    test::FakeSource source(log);
    source.OfferFeeder(6);
    JobRequest job;
    std::string why;
    EXPECT_EQ(
        ParseScanSettings(Settings("<pwg:InputSource>Feeder</pwg:InputSource>"), source.Offer(), job, why),
        SettingsVerdict::Ok);
    EXPECT_EQ(job.source, InputSource::Feeder);
    EXPECT_EQ(
        ParseScanSettings(Settings("<pwg:InputSource>Platen</pwg:InputSource>"), source.Offer(), job, why),
        SettingsVerdict::Ok);
    EXPECT_EQ(job.source, InputSource::Platen);
    EXPECT_EQ(
        ParseScanSettings(Settings("<pwg:InputSource>Camera</pwg:InputSource>"), source.Offer(), job, why),
        SettingsVerdict::Unsupported);
    EXPECT_EQ(why, "input source Camera (this scanner has a platen and a feeder)");
    // Having a feeder does not bring duplex with it. The flag is written as 1 here and as true in
    // the earlier table, and both spellings count as set.
    EXPECT_EQ(
        ParseScanSettings(Settings("<pwg:InputSource>Feeder</pwg:InputSource><scan:Duplex>1</scan:Duplex>"),
                          source.Offer(), job, why),
        SettingsVerdict::Unsupported);
    const std::string caps = CapabilitiesXml(source.Offer(), "http://x");
    // The opening text includes the newline and indentation, so this also fixes the simplex caps
    // as the first thing inside Adf.
    const std::string platenOpen = "<scan:PlatenInputCaps>",
                      adfOpen = "<scan:Adf>\n    <scan:AdfSimplexInputCaps>";
    const size_t platen = caps.find(platenOpen) + platenOpen.size();
    const size_t adf = caps.find(adfOpen) + adfOpen.size();
    // An assertion that ends the test, because the position worked out above means nothing if the
    // text was not found, and the substring below would be cut from the wrong place.
    ASSERT_NE(caps.find(adfOpen), std::string::npos) << caps;
    const std::string platenCaps = caps.substr(platen, caps.find("</scan:PlatenInputCaps>") - platen);
    const std::string adfCaps = caps.substr(adf, caps.find("</scan:AdfSimplexInputCaps>") - adf);
    // Both pieces run from just after the opening tag to just before the closing one, so the
    // comparison covers every limit, mode and resolution, and the white space too.
    EXPECT_EQ(adfCaps, platenCaps) << "the feeder's caps are the platen's";
    EXPECT_NE(
        caps.find(
            "</scan:AdfSimplexInputCaps>\n    <scan:FeederCapacity>6</scan:FeederCapacity>\n  </scan:Adf>"),
        std::string::npos)
        << caps;
    // The third argument says whether there is a feeder. Its state is written straight after the
    // scanner's own, and without a feeder it must be absent, not reported as empty.
    EXPECT_NE(StatusXml(ScannerState::Idle, {}, true)
                  .find("<pwg:State>Idle</pwg:State>\n  "
                        "<scan:AdfState>ScannerAdfLoaded</scan:AdfState>\n</scan:ScannerStatus>"),
              std::string::npos);
    EXPECT_EQ(StatusXml(ScannerState::Idle, {}, false).find("AdfState"), std::string::npos);
    const auto txt = EsclTxt(source.Offer(), "http://x/");
    // Position 6 is the is record, as in the full list in the advertisement test.
    EXPECT_EQ(txt[6], (std::pair<std::string, std::string>{"is", "platen,adf"}));
    // Zero frames withdraws the feeder. The request accepted at the start of this test is now
    // refused, and the reason names a platen only.
    source.OfferFeeder(0);
    EXPECT_EQ(CapabilitiesXml(source.Offer(), "http://x").find("Adf"), std::string::npos);
    EXPECT_EQ(
        ParseScanSettings(Settings("<pwg:InputSource>Feeder</pwg:InputSource>"), source.Offer(), job, why),
        SettingsVerdict::Unsupported);
    EXPECT_EQ(why, "input source Feeder (this scanner has a platen only)");
}

} // namespace
} // namespace orvand::serve
