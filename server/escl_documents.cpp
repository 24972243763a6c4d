// eSCL documents with libxml2: written with its text writer (escaping and
// well-formedness are the library's), read as a tree parsed without network,
// DTD loading or entity substitution.
#include "escl_documents.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

namespace orvand::serve {

namespace {

// The protocol's words, indexed by the enums' values.
constexpr const char *kModeNames[] = {"BlackAndWhite1", "Grayscale8", "RGB24"};
constexpr const char *kFormatMimes[] = {"image/jpeg", "image/png", "application/pdf"};

// The enum value whose word is `word`, if any.
template <typename Enum, size_t N>
bool FromWord(const char *const (&words)[N], std::string_view word, Enum &out) {
    for (size_t i = 0; i < N; ++i) {
        if (word == words[i]) {
            out = static_cast<Enum>(i);
            return true;
        }
    }
    return false;
}

} // namespace

// The value is used as an index with no range check, so an enumerator added to ColorMode needs its
// word at the same position in the table. FormatMime has the same precondition.
const char *ColorModeName(ColorMode mode) {
    return kModeNames[static_cast<size_t>(mode)];
}

const char *FormatMime(DocumentFormat format) {
    return kFormatMimes[static_cast<size_t>(format)];
}

bool ColorModeFromName(std::string_view name, ColorMode &mode) {
    return FromWord(kModeNames, name, mode);
}

bool FormatFromMime(std::string_view mime, DocumentFormat &format) {
    return FromWord(kFormatMimes, mime, format);
}

// `name` and `reason` go into the status document; the rows must stay in the order of JobState.
// The returned reference is to static storage and stays valid after the call.
const JobStateText &TextOf(JobState state) {
    static constexpr JobStateText kTexts[] = {
        {"Pending", "JobQueued", "pending"},
        {"Processing", "JobScanning", "scanning"},
        {"Completed", "JobCompletedSuccessfully", "completed"},
        {"Canceled", "JobCanceledByUser", "cancelled"},
        {"Aborted", "AbortedBySystem", "failed"},
    };
    return kTexts[static_cast<size_t>(state)];
}

// Lays the 128 bits out as 8-4-4-4-12 hex digits, with the version digit and a fixed 8 replacing
// four bits of each half. High 0x1122334455667788, low 0x99AABBCCDDEEFF00 and version 5 give
// 11223344-5566-5788-89aa-bbccddeeff00. That is 36 characters and a terminator, which fits the
// 40-byte buffer.
std::string UuidText(uint64_t high, uint64_t low, unsigned version) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%x%03x-8%03x-%012llx", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>(high >> 16) & 0xFFFFu, version & 0xFu,
                  static_cast<unsigned>(high) & 0xFFFu, static_cast<unsigned>(low >> 48) & 0xFFFu,
                  static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
    return text;
}

// The result depends on the three arguments alone, so it survives a restart and changes with the
// host name, identity or port. Altering the text or the constants would give every existing
// service a new UUID.
std::string ServiceUuid(const std::string &hostName, const std::string &identity, uint16_t port) {
    // Two FNV-1a hashes of different offsets over the same text.
    const std::string text = hostName + "|" + identity + "|" + std::to_string(port);
    uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
    // Taking the bytes as unsigned keeps those above 0x7F from being sign-extended into the XOR,
    // which would make the result depend on the platform's char type. The products wrap modulo
    // 2^64, as intended for this hash.
    for (unsigned char c : text) {
        a = (a ^ c) * 0x100000001b3ull;
        b = (b ^ c) * 0x100000001b3ull + 7;
    }
    return UuidText(a, b, 5);
}

namespace {

// A document under construction: elements named "scan:X" or "pwg:X".
class Writer {
  public:
    // buffer_ is declared before writer_ and so is initialised first; the writer needs it in its
    // own initialiser. Swapping the two members would hand it an unset pointer.
    Writer() : buffer_(xmlBufferCreate()), writer_(xmlNewTextWriterMemory(buffer_, 0)) {
        xmlTextWriterSetIndent(writer_, 1);
        xmlTextWriterSetIndentString(writer_, BAD_CAST "  ");
        xmlTextWriterStartDocument(writer_, "1.0", "UTF-8", nullptr);
    }
    // The writer goes first because freeing it can still flush into the buffer. After Finish it is
    // already null and the buffer alone remains to be freed.
    ~Writer() {
        if (writer_ != nullptr) {
            xmlFreeTextWriter(writer_);
        }
        xmlBufferFree(buffer_);
    }
    // The class owns two raw libxml2 pointers; a copy would free both a second time.
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // Call this once, before any other element. The attributes must follow Open directly, while
    // the start tag can still take them, and they declare the prefixes that later names carry as
    // plain text.
    void Root(const char *name) {
        Open(name);
        xmlTextWriterWriteAttribute(writer_, BAD_CAST "xmlns:scan", BAD_CAST kScanNs);
        xmlTextWriterWriteAttribute(writer_, BAD_CAST "xmlns:pwg", BAD_CAST kPwgNs);
    }
    void Open(const char *name) { xmlTextWriterStartElement(writer_, BAD_CAST name); }
    // Ends the innermost open element, whatever its name, so calls must pair with Open in reverse
    // order. The root needs no Close, since Finish ends whatever is still open.
    void Close() { xmlTextWriterEndElement(writer_); }
    // The value is escaped by the library: "A&B" is written as "A&amp;B". Pass raw text, as text
    // escaped beforehand would be escaped twice.
    void Text(const char *name, const std::string &value) {
        xmlTextWriterWriteElement(writer_, BAD_CAST name, BAD_CAST value.c_str());
    }
    void Number(const char *name, uint32_t value) { Text(name, std::to_string(value)); }
    // Ends the document and can be called once; with writer_ null afterwards, no other method may
    // follow. The text is copied out because the buffer dies with this object.
    std::string Finish() {
        xmlTextWriterEndDocument(writer_);
        xmlFreeTextWriter(writer_); // flushes into the buffer
        writer_ = nullptr;
        return std::string(reinterpret_cast<const char *>(xmlBufferContent(buffer_)),
                           static_cast<size_t>(xmlBufferLength(buffer_)));
    }

  private:
    xmlBufferPtr buffer_;
    xmlTextWriterPtr writer_;
};

} // namespace

namespace {

// The sizes, profiles and resolutions of an input source.
void InputCaps(Writer &w, const ScannerOffer &offer) {
    // These sizes are in three-hundredths of an inch, the unit ParseScanSettings compares regions
    // in, so 2550 stands for 8.5 inches. The caller must have the caps element open, and the
    // nesting is back at that level on return.
    w.Number("scan:MinWidth", offer.minWidth);
    w.Number("scan:MaxWidth", offer.maxWidth);
    w.Number("scan:MinHeight", offer.minHeight);
    w.Number("scan:MaxHeight", offer.maxHeight);
    // ParseScanSettings refuses a request with more than one region, so the two must change
    // together.
    w.Number("scan:MaxScanRegions", 1);
    w.Open("scan:SettingProfiles");
    w.Open("scan:SettingProfile");
    w.Open("scan:ColorModes");
    for (ColorMode m : offer.colorModes) {
        w.Text("scan:ColorMode", ColorModeName(m));
    }
    w.Close();
    w.Open("scan:DocumentFormats");
    for (DocumentFormat f : offer.formats) {
        w.Text("pwg:DocumentFormat", FormatMime(f));
    }
    // The formats are listed again under the second element name because a client may ask through
    // either one. A separate loop keeps the pwg elements together ahead of the scan ones.
    for (DocumentFormat f : offer.formats) {
        w.Text("scan:DocumentFormatExt", FormatMime(f));
    }
    w.Close();
    w.Open("scan:SupportedResolutions");
    w.Open("scan:DiscreteResolutions");
    for (uint32_t r : offer.resolutions) {
        // X and Y are offered in equal pairs, which matches the parser's refusal of a request
        // where they differ.
        w.Open("scan:DiscreteResolution");
        w.Number("scan:XResolution", r);
        w.Number("scan:YResolution", r);
        w.Close();
    }
    w.Close();
    w.Close();
    w.Open("scan:ColorSpaces");
    w.Text("scan:ColorSpace", "sRGB");
    w.Close();
    w.Close(); // SettingProfile
    w.Close(); // SettingProfiles
    w.Open("scan:SupportedIntents");
    for (const char *intent : {"Document", "TextAndGraphic", "Photo", "Preview"}) {
        w.Text("scan:Intent", intent);
    }
    w.Close();
    // The sensor's resolution: those above it are the driver's scaling.
    const uint32_t optical = offer.opticalResolution != 0 ? offer.opticalResolution
                             : offer.resolutions.empty()  ? 0
                                                          : offer.resolutions.back();
    if (optical != 0) {
        w.Number("scan:MaxOpticalXResolution", optical);
        w.Number("scan:MaxOpticalYResolution", optical);
    }
}

} // namespace

// `baseUrl` must come without a trailing slash, since the paths appended here begin with one.
std::string CapabilitiesXml(const ScannerOffer &offer, const std::string &baseUrl) {
    Writer w;
    w.Root("scan:ScannerCapabilities");
    w.Text("pwg:Version", "2.63");
    w.Text("pwg:MakeAndModel", offer.makeAndModel);
    w.Text("pwg:SerialNumber", offer.serialNumber);
    w.Text("scan:UUID", offer.uuid);
    w.Text("scan:AdminURI", baseUrl + "/");
    w.Text("scan:IconURI", baseUrl + "/icon.png");
    w.Open("scan:Platen");
    w.Open("scan:PlatenInputCaps");
    InputCaps(w, offer);
    w.Close();
    w.Close();
    // A film unit's frames as the pages of a feeder, with the platen's caps.
    if (offer.feederPages != 0) {
        // The parser accepts "Feeder" on the same condition, a nonzero feederPages, so what is
        // advertised and what is accepted stay in step.
        w.Open("scan:Adf");
        w.Open("scan:AdfSimplexInputCaps");
        InputCaps(w, offer);
        w.Close();
        w.Number("scan:FeederCapacity", offer.feederPages);
        w.Close();
    }
    return w.Finish();
}

// Jobs appear in the order given, and an empty list leaves out the Jobs element altogether. A
// scanner state other than Idle or Processing is reported as Stopped.
std::string StatusXml(ScannerState state, const std::vector<JobInfo> &jobs, bool adf) {
    Writer w;
    w.Root("scan:ScannerStatus");
    w.Text("pwg:Version", "2.63");
    w.Text("pwg:State", state == ScannerState::Idle         ? "Idle"
                        : state == ScannerState::Processing ? "Processing"
                                                            : "Stopped");
    if (adf) {
        w.Text("scan:AdfState", "ScannerAdfLoaded");
    }
    if (!jobs.empty()) {
        w.Open("scan:Jobs");
        for (const JobInfo &j : jobs) {
            w.Open("scan:JobInfo");
            w.Text("pwg:JobUri", j.uri);
            w.Text("pwg:JobUuid", j.uuid);
            w.Number("scan:Age", j.ageSeconds);
            w.Number("pwg:ImagesCompleted", j.imagesCompleted);
            w.Number("pwg:ImagesToTransfer", j.imagesToTransfer);
            w.Text("pwg:JobState", TextOf(j.state).name);
            w.Open("pwg:JobStateReasons");
            // A reason set on the job itself wins; a null one falls back to the standard reason
            // for its state.
            w.Text("pwg:JobStateReason", j.reason != nullptr ? j.reason : TextOf(j.state).reason);
            w.Close();
            w.Close();
        }
        w.Close();
    }
    return w.Finish();
}

std::string ScanImageInfoXml(const JobInfo &job, uint32_t width, uint32_t height, uint32_t bytesPerLine) {
    Writer w;
    w.Root("scan:ScanImageInfo");
    w.Text("pwg:JobUri", job.uri);
    w.Text("pwg:JobUuid", job.uuid);
    w.Number("scan:ActualWidth", width);
    w.Number("scan:ActualHeight", height);
    w.Number("scan:ActualBytesPerLine", bytesPerLine);
    return w.Finish();
}

// --- ScanSettings -----------------------------------------------------------

namespace {

struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};

// Compares the namespace URI and not the prefix, so a client may bind any prefix it likes. An
// element in no namespace does not match, even with the right local name.
bool Is(const xmlNode *n, const char *ns, const char *name) {
    return n->type == XML_ELEMENT_NODE && n->ns != nullptr && n->ns->href != nullptr &&
           std::strcmp(reinterpret_cast<const char *>(n->ns->href), ns) == 0 &&
           std::strcmp(reinterpret_cast<const char *>(n->name), name) == 0;
}

// The element's own text (its text children, entities never expanded),
// without surrounding white space; "bad" when it is longer than any eSCL
// value (kMaxValue bytes) or holds anything but text.
std::string TextOf(const xmlNode *n, bool &bad) {
    std::string s;
    for (const xmlNode *c = n->children; c != nullptr; c = c->next) {
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            const char *text = c->content != nullptr ? reinterpret_cast<const char *>(c->content) : "";
            const size_t length = std::strlen(text);
            // Surrounding white space is not yet removed here, so the raw text may run to four
            // times the limit. Checking before the append bounds what is gathered; the exact limit
            // is applied after trimming.
            if (s.size() + length > 4 * kMaxValue) {
                bad = true;
                return {};
            }
            s.append(text, length);
        } else if (c->type != XML_COMMENT_NODE) {
            // Comments are passed over, so "30<!-- x -->0" reads as "300". A child element, an
            // entity reference or a processing instruction spoils the value.
            bad = true;
            return {};
        }
    }
    const auto first = s.find_first_not_of(" \t\r\n");
    // An empty or blank element yields an empty string without setting `bad`, and
    // ParseScanSettings treats an empty word as if the element were absent.
    if (first == std::string::npos) {
        return {};
    }
    s = s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
    if (s.size() > kMaxValue) {
        bad = true;
        return {};
    }
    return s;
}

// Whole numbers up to a million (no platen or resolution comes near).
bool NumberOf(const xmlNode *n, uint32_t &value) {
    bool bad = false;
    const std::string s = TextOf(n, bad);
    // Seven digits are enough for 1000000 and cannot overflow 32 bits. A value TextOf found bad
    // comes back empty, so this test catches it too and the local `bad` needs no look.
    if (s.empty() || s.size() > 7) {
        return false;
    }
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole string must be consumed: "300dpi" stops after 300 and fails, and a sign is not
    // accepted. `value` may have been written even when the result is false, as with 2000000.
    return ec == std::errc{} && end == s.data() + s.size() && value <= 1000000;
}

// The request as read, before any comparison with the offer. The have flags tell an absent element
// from one that says 0, and the two bad flags are set but not cleared while reading, so one check
// afterwards covers the whole document.
struct Read {
    std::string source, mode, format, formatExt, units;
    bool haveX = false, haveY = false, haveRegion = false, duplex = false;
    uint32_t x = 0, y = 0;
    uint32_t rx = 0, ry = 0, rw = 0, rh = 0;
    bool haveRw = false, haveRh = false;
    bool bad = false;
    bool badText = false; // a value that is not plain text of at most kMaxValue bytes
    int regions = 0;
};

std::string Value(const xmlNode *n, Read &r) {
    return TextOf(n, r.badText);
}

void Number(const xmlNode *n, uint32_t &into, Read &r) {
    if (!NumberOf(n, into)) {
        r.bad = true;
    }
}

// Unknown children are skipped and a repeated one overwrites the earlier value. Several regions
// would blend into the same fields, which is why they are counted: ParseScanSettings refuses more
// than one before it uses these numbers.
void ReadRegion(const xmlNode *region, Read &r) {
    ++r.regions;
    r.haveRegion = true;
    for (const xmlNode *n = region->children; n != nullptr; n = n->next) {
        if (Is(n, kPwgNs, "ContentRegionUnits")) {
            r.units = Value(n, r);
        } else if (Is(n, kPwgNs, "XOffset")) {
            Number(n, r.rx, r);
        } else if (Is(n, kPwgNs, "YOffset")) {
            Number(n, r.ry, r);
        } else if (Is(n, kPwgNs, "Width")) {
            Number(n, r.rw, r);
            r.haveRw = true;
        } else if (Is(n, kPwgNs, "Height")) {
            Number(n, r.rh, r);
            r.haveRh = true;
        }
    }
}

// Looks at the root's direct children, going deeper for regions alone. Unknown elements are
// ignored, so a client's extra settings cause no refusal, and the last of a repeated element
// counts.
void ReadSettings(const xmlNode *root, Read &r) {
    for (const xmlNode *n = root->children; n != nullptr; n = n->next) {
        if (Is(n, kPwgNs, "ScanRegions")) {
            for (const xmlNode *c = n->children; c != nullptr; c = c->next) {
                if (Is(c, kPwgNs, "ScanRegion")) {
                    ReadRegion(c, r);
                }
            }
        } else if (Is(n, kPwgNs, "InputSource")) {
            r.source = Value(n, r);
        } else if (Is(n, kScanNs, "ColorMode")) {
            r.mode = Value(n, r);
        } else if (Is(n, kPwgNs, "DocumentFormat")) {
            r.format = Value(n, r);
        } else if (Is(n, kScanNs, "DocumentFormatExt")) {
            r.formatExt = Value(n, r);
        } else if (Is(n, kScanNs, "XResolution")) {
            Number(n, r.x, r);
            r.haveX = true;
        } else if (Is(n, kScanNs, "YResolution")) {
            Number(n, r.y, r);
            r.haveY = true;
        } else if (Is(n, kScanNs, "Duplex")) {
            const std::string v = Value(n, r);
            // These are the two spellings of true in XML Schema; any other text, an empty one
            // included, means one-sided.
            r.duplex = v == "true" || v == "1";
        }
    }
}

// Markup eSCL never needs, refused before parsing: a NUL byte or a
// UTF-16/32 byte order mark (a document whose bytes are not UTF-8), and any
// "<!" that does not open a comment or a CDATA section (DOCTYPE, ENTITY and
// the other declarations).
bool PlainMarkup(std::string_view body) {
    if (body.find('\0') != std::string_view::npos) {
        return false;
    }
    // The bytes FE and FF do not occur in UTF-8, so either one at the start is enough to refuse. A
    // UTF-8 byte order mark starts with EF and passes.
    if (body.size() >= 2 &&
        (static_cast<unsigned char>(body[0]) == 0xFE || static_cast<unsigned char>(body[0]) == 0xFF)) {
        return false;
    }
    // This is a plain text search that does not track context, so a "<!" nested inside a comment
    // is judged as well: "<!-- <!X -->" is refused. A body that ends right after "<!" leaves
    // `rest` empty and is refused too.
    for (size_t at = body.find("<!"); at != std::string_view::npos; at = body.find("<!", at + 2)) {
        const std::string_view rest = body.substr(at + 2);
        if (rest.substr(0, 2) != "--" && rest.substr(0, 7) != "[CDATA[") {
            return false;
        }
    }
    return true;
}

// Whether any node below holds an entity reference or declaration.
bool HasEntities(const xmlNode *n) {
    // Siblings are walked by the loop and children by recursion, so the stack grows with nesting
    // depth and not with the number of elements.
    for (; n != nullptr; n = n->next) {
        if (n->type == XML_ENTITY_REF_NODE || n->type == XML_ENTITY_NODE || n->type == XML_ENTITY_DECL ||
            n->type == XML_DTD_NODE || n->type == XML_DOCUMENT_TYPE_NODE) {
            return true;
        }
        if (n->type == XML_ELEMENT_NODE && HasEntities(n->children)) {
            return true;
        }
    }
    return false;
}

// A client's word in a refusal: at most kMaxValue bytes (Value bounds them
// already), printable ASCII only.
std::string Quoted(const std::string &word) {
    std::string out;
    for (char c : word.substr(0, kMaxValue)) {
        out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return out;
}

// Lets a check set the reason and return in one statement. Unsupported is for a readable request
// that the offer cannot meet; a document that cannot be read as settings is Malformed.
SettingsVerdict Refuse(std::string &why, std::string text) {
    why = std::move(text);
    return SettingsVerdict::Unsupported;
}

} // namespace

// Checks the raw bytes, then the parsed tree, then gathers the values and measures them against
// the offer. `job` is filled along the way, so its contents count only when the verdict is Ok. The
// order matters: the format check needs the mode, and the region check needs the resolution.
SettingsVerdict ParseScanSettings(std::string_view body, const ScannerOffer &offer, JobRequest &job,
                                  std::string &why) {
    why.clear();
    // The limit is 1 MiB, 1048576 bytes, which also keeps the size within the int that
    // xmlReadMemory takes.
    if (body.empty() || body.size() > 1u << 20) {
        why = "no ScanSettings document";
        return SettingsVerdict::Malformed;
    }
    if (!PlainMarkup(body)) {
        why = "a document type declaration, or a document that is not UTF-8";
        return SettingsVerdict::Malformed;
    }
    // UTF-8 whatever the document declares; no DTD is loaded, no entity
    // substituted, nothing fetched.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    std::unique_ptr<xmlDoc, DocFree> doc(
        xmlReadMemory(body.data(), static_cast<int>(body.size()), "ScanSettings.xml", "UTF-8", options));
    // A null document skips this test and is refused below for having no root.
    if (doc && (doc->intSubset != nullptr || doc->extSubset != nullptr || HasEntities(doc->children))) {
        why = "a document type declaration or an entity reference";
        return SettingsVerdict::Malformed;
    }
    const xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (root == nullptr || !Is(root, kScanNs, "ScanSettings")) {
        why = "not a ScanSettings document";
        return SettingsVerdict::Malformed;
    }
    Read r;
    ReadSettings(root, r);
    if (r.badText) {
        why = "a value that is not plain text of at most " + std::to_string(kMaxValue) + " bytes";
        return SettingsVerdict::Malformed;
    }
    if (r.bad) {
        why = "a size or resolution that is not a whole number";
        return SettingsVerdict::Malformed;
    }

    job.source = InputSource::Platen;
    job.page = 0;
    // "Feeder" on a scanner without one falls through to the next branch and is refused there. No
    // source at all means the platen.
    if (r.source == "Feeder" && offer.feederPages != 0) {
        job.source = InputSource::Feeder;
    } else if (!r.source.empty() && r.source != "Platen") {
        return Refuse(why, "input source " + Quoted(r.source) +
                               (offer.feederPages != 0 ? " (this scanner has a platen and a feeder)"
                                                       : " (this scanner has a platen only)"));
    }
    if (r.duplex) {
        return Refuse(why, "duplex (this scanner has a platen only)");
    }
    job.mode = offer.defaultMode;
    if (!r.mode.empty() && !ColorModeFromName(r.mode, job.mode)) {
        return Refuse(why, "colour mode " + Quoted(r.mode));
    }
    // Also covers the default mode, which is refused if the offer does not list it.
    if (std::find(offer.colorModes.begin(), offer.colorModes.end(), job.mode) == offer.colorModes.end()) {
        return Refuse(why, std::string("colour mode ") + ColorModeName(job.mode));
    }
    const auto offered = [&](DocumentFormat f) {
        return std::find(offer.formats.begin(), offer.formats.end(), f) != offer.formats.end();
    };
    // Without a requested format PNG is preferred, then the first one offered. An offer with no
    // formats still defaults to PNG, but any format named explicitly is then refused.
    job.format =
        offered(DocumentFormat::Png) || offer.formats.empty() ? DocumentFormat::Png : offer.formats.front();
    const std::string &mime = !r.formatExt.empty() ? r.formatExt : r.format;
    // FormatFromMime has to come first, because offered() tests the job.format it has just set.
    // DocumentFormatExt takes precedence when both elements are given.
    if (!mime.empty() && (!FormatFromMime(mime, job.format) || !offered(job.format))) {
        return Refuse(why, "document format " + Quoted(mime));
    }
    if (job.format == DocumentFormat::Jpeg && job.mode == ColorMode::BlackAndWhite1) {
        return Refuse(why, "JPEG holds no black-and-white image");
    }
    if (r.haveX && r.haveY && r.x != r.y) {
        return Refuse(why, "different X and Y resolutions");
    }
    // One axis alone serves for both; when both are given they are equal by now. The value must be
    // in the list exactly, with no rounding to a neighbour.
    job.resolution = r.haveX ? r.x : r.haveY ? r.y : offer.defaultResolution;
    if (std::find(offer.resolutions.begin(), offer.resolutions.end(), job.resolution) ==
        offer.resolutions.end()) {
        return Refuse(why, "resolution " + std::to_string(job.resolution));
    }

    if (r.regions > 1) {
        return Refuse(why, "more than one scan region");
    }
    if (!r.units.empty() && r.units != "escl:ThreeHundredthsOfInches" &&
        r.units != "ThreeHundredthsOfInches") {
        return Refuse(why, "region units " + Quoted(r.units));
    }
    Region &g = job.region;
    g.x = r.haveRegion ? r.rx : 0;
    g.y = r.haveRegion ? r.ry : 0;
    // Using >= leaves at least one unit in each direction, so the unsigned subtractions below
    // cannot wrap.
    if (g.x >= offer.maxWidth || g.y >= offer.maxHeight) {
        return Refuse(why, "a region that starts beyond the platen");
    }
    // A missing or zero size means the rest of the platen: with maxWidth 2550 and x 300 the width
    // becomes 2250.
    g.width = r.haveRw && r.rw != 0 ? r.rw : offer.maxWidth - g.x;
    g.height = r.haveRh && r.rh != 0 ? r.rh : offer.maxHeight - g.y;
    // Comparing with the remainder avoids a sum of offset and size. In the same example a width of
    // 2300 exceeds 2250 and is refused.
    if (g.width > offer.maxWidth - g.x || g.height > offer.maxHeight - g.y) {
        return Refuse(why, "a region that reaches beyond the platen");
    }
    // A size filled in from the remainder is held to the minimum too, so an offset close to the
    // edge can be refused here. The pixel tests keep out a region that would round to an empty
    // image at the chosen resolution.
    if (g.width < offer.minWidth || g.height < offer.minHeight ||
        UnitsToPixels(g.width, job.resolution) == 0 || UnitsToPixels(g.height, job.resolution) == 0) {
        return Refuse(why, "a region smaller than the scanner's least");
    }
    return SettingsVerdict::Ok;
}

} // namespace orvand::serve
