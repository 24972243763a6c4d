// The simulated scanner models.
#include "sim/profile.h"

#include <cstring>

namespace pathmux::sim {
namespace {

// Fields not set here keep the defaults of Profile: halftones, mirrored and multiSample stay
// false, and the two remaining source slots keep code 0, which FindSource skips.
Profile MakeFlatbed600() {
    Profile p;
    p.name = "flatbed600";
    p.product = "OS-6000 Flatbed";
    p.revision = "1.20";
    // In order: source code, document, base resolution, bed width and length in pixels at that
    // resolution, frames reported, frames present. 5100 by 7020 at 600 dpi is 8.5 by 11.7 inches.
    p.sources[0] = {4, 0, 600, 5100, 7020, 1, 1};
    p.attachedSource = 4;
    p.nativeBits = 14;
    p.colourSensor = true;
    p.colourLineFormat = 1;
    p.colourLineGap = 8;
    p.thresholds = true;
    p.bilevelResolutionX = 600;
    p.bilevelResolutionY = 600;
    p.calibrationType = 49; // dark and white, the page's targets
    p.largeTransfer = true;
    p.shadingTargets = {240, 240, 240};
    p.calibrationOffsetY = -120;
    p.auxSetting = true;
    p.lampTimeSelect = true;
    // These ranges are in native levels and leave headroom: the highest dark, white and noise
    // values add up to 420 + 15900 + 24 = 16344, still below the 14-bit maximum of 16383.
    p.darkMin = 180;
    p.darkMax = 420;
    p.whiteMin = 15450;
    p.whiteMax = 15900;
    p.noise = 24;
    // Used when Scanner::Open gets seed 0, so a unit opened without a seed has the same sensor
    // each time.
    p.seed = 0x600F;
    return p;
}

Profile MakeTagged300() {
    Profile p;
    p.name = "tagged300";
    p.product = "OS-3000 Colour";
    p.revision = "1.05";
    p.sources[0] = {4, 0, 300, 2550, 3510, 1, 1};
    p.attachedSource = 4;
    p.nativeBits = 12;
    p.colourSensor = true;
    // Format 3 is tagged line-sequential. SetWindow refuses multi-sampling in colour for any
    // format but 1.
    p.colourLineFormat = 3;
    p.colourLineGap = 4;
    p.bilevelResolutionX = 300;
    p.bilevelResolutionY = 300;
    p.calibrationType = 17; // white only, the page's targets
    p.shadingTargets = {3600, 3600, 3600};
    p.calibrationOffsetY = 5; // a positive offset, which hosts use as 0
    p.darkInternal = true;
    p.darkMin = 40;
    p.darkMax = 120;
    p.whiteMin = 3650;
    p.whiteMax = 3940;
    p.noise = 8;
    p.seed = 0x300C;
    return p;
}

Profile MakeMirrored10() {
    Profile p;
    p.name = "mirrored10";
    p.product = "OS-4000 Mirror";
    p.revision = "2.0A";
    p.sources[0] = {4, 0, 400, 3400, 4680, 1, 1};
    p.attachedSource = 4;
    p.nativeBits = 10;
    p.colourSensor = true;
    p.colourLineFormat = 1;
    p.mirrored = true;
    p.colourLineGap = 6;
    p.bilevelResolutionX = 400;
    p.bilevelResolutionY = 400;
    p.calibrationType = 53; // dark and white, the page's targets
    p.shadingTargets = {1000, 1000, 1000};
    p.calibrationOffsetY = -60;
    p.softwareBalance = true;
    p.darkMin = 8;
    p.darkMax = 40;
    p.whiteMin = 700;
    p.whiteMax = 900;
    p.noise = 3;
    p.seed = 0x4010;
    return p;
}

Profile MakeFilm() {
    Profile p;
    p.name = "film";
    p.product = "OS-APS Film";
    p.revision = "1.07";
    // The holder reports 40 frame positions but holds 25 frames, so a window may name frames 0 to
    // 24. A frameCount above 1 also makes the scanner treat this source as removable.
    p.sources[0] = {6, 1, 2400, 2856, 1584, 40, 25};
    p.attachedSource = 6;
    p.powerOnAttention = true;
    p.nativeBits = 14;
    p.colourSensor = true;
    p.colourLineFormat = 1;
    p.colourLineGap = 12;
    p.bilevelResolutionX = 2400;
    p.bilevelResolutionY = 2400;
    p.calibrationType = 53;
    p.shadingTargets = {228, 228, 228};
    p.calibrationOffsetY = 0;
    p.multiSample = true;
    // Lens 1 becomes selectable in windows and information pages; Scanner::EffectiveSource halves
    // the resolution and the bed for it.
    p.lensCount = 2;
    p.darkMin = 150;
    p.darkMax = 350;
    p.whiteMin = 14800;
    p.whiteMax = 15800;
    p.noise = 40;
    p.seed = 0xF11A;
    return p;
}

Profile MakeLineArt() {
    Profile p;
    p.name = "lineart";
    p.product = "OS-LA Line Art";
    p.revision = "3.12";
    p.sources[0] = {4, 0, 600, 5100, 7020, 1, 1};
    p.attachedSource = 4;
    p.nativeBits = 12;
    p.colourSensor = false;
    p.colourLineFormat = 1;
    p.thresholds = true;
    p.halftones = true;
    // Twice the base resolution of 600: a 1-bit window may ask for up to 1200, while grey windows
    // stay limited to 600.
    p.bilevelResolutionX = 1200;
    p.bilevelResolutionY = 1200;
    p.calibrationType = 21; // white only, the page's targets
    p.shadingTargets = {3620, 3620, 3620};
    p.calibrationOffsetY = -100;
    p.darkInternal = true;
    p.darkMin = 30;
    p.darkMax = 90;
    p.whiteMin = 3700;
    p.whiteMax = 3950;
    p.noise = 6;
    p.seed = 0x1A27;
    return p;
}

Profile MakeGrey8() {
    Profile p;
    p.name = "grey8";
    p.product = "OS-100 Grey";
    p.revision = "0.99";
    p.sources[0] = {4, 0, 300, 2550, 3510, 1, 1};
    p.attachedSource = 4;
    p.nativeBits = 8;
    p.colourLineFormat = 1;
    p.bilevelResolutionX = 300;
    p.bilevelResolutionY = 300;
    p.calibrationType = 2; // its own procedure, unknown to hosts
    p.darkInternal = true;
    // Makes the scanner refuse both reading and sending of shading tables, since the unit applies
    // its own white gains.
    p.selfCalibrated = true;
    p.darkMin = 5;
    p.darkMax = 20;
    p.whiteMin = 200;
    p.whiteMax = 240;
    p.noise = 2;
    p.selfWhite = 250;
    p.seed = 0x0008;
    return p;
}

// The line-art unit with a sensor that reads from the far edge: its packed
// lines arrive right to left.
Profile MakeMirroredLineArt() {
    // Everything not overwritten below, such as resolutions, calibration and revision, follows
    // MakeLineArt, so a change there changes this model too.
    Profile p = MakeLineArt();
    p.name = "mirroredlineart";
    p.product = "OS-LA Line Art M";
    p.mirrored = true;
    p.seed = 0x1A28;
    return p;
}

// New models go at the end: a profile's number is its device word.
const Profile kProfiles[] = {MakeFlatbed600(), MakeTagged300(), MakeMirrored10(),     MakeFilm(),
                             MakeLineArt(),    MakeGrey8(),     MakeMirroredLineArt()};

// Big-endian, as the multi-byte fields of the information page are. Bits above the low 16 are
// dropped.
void PutU16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

} // namespace

// Numbers start at 1 and 0 stands for the first model. With seven profiles, 7 gives kProfiles[6]
// and 8 gives null.
const Profile *FindProfile(uint32_t p) {
    if (p == 0) {
        p = 1;
    }
    return p <= sizeof kProfiles / sizeof kProfiles[0] ? &kProfiles[p - 1] : nullptr;
}

const SourceProfile *FindSource(const Profile &profile, uint8_t code) {
    for (const SourceProfile &s : profile.sources) {
        // An unused slot has code 0, so a lookup of code 0 must fail instead of matching such a
        // slot.
        if (s.code != 0 && s.code == code) {
            return &s;
        }
    }
    return nullptr;
}

// The caller provides at least 48 bytes. The source is passed apart from the profile so that the
// caller can hand in one already scaled for a lens.
void BuildDeviceInfoPage(const Profile &p, const SourceProfile &s, uint8_t *page) {
    // Bytes that are not set below are reported as 0.
    std::memset(page, 0, 48);
    // The low three bits carry the line format and the top bit the colour sensor: a colour unit
    // with format 3 reports 0x83.
    page[0] = static_cast<uint8_t>((p.colourLineFormat & 7) | (p.colourSensor ? 0x80 : 0));
    page[1] = p.mirrored ? 1 : 0;
    page[2] = p.colourLineGap;
    PutU16(page + 3, p.bilevelResolutionX);
    PutU16(page + 5, p.bilevelResolutionY);
    PutU16(page + 7, s.bedWidth);
    PutU16(page + 9, s.bedLength);
    PutU16(page + 11, s.baseResolution);
    uint8_t features = 0x04; // 8 bits per sample
    if (p.thresholds) {
        features |= 0x01;
    }
    if (p.halftones) {
        features |= 0x02;
    }
    if (p.colourSensor) {
        features |= 0x08;
    }
    // Depths above 8 set the container bit, but only 10 and 12 bits have a flag of their own here;
    // a 14-bit unit shows its depth in byte 16. The flatbed600 profile gives 0x04 | 0x01 | 0x08 |
    // 0x80 = 0x8D.
    if (p.nativeBits > 8) {
        features |= 0x80; // samples in 16-bit containers
    }
    if (p.nativeBits == 10) {
        features |= 0x20; // 10 bits per sample offered
    } else if (p.nativeBits == 12) {
        features |= 0x40; // 12 bits per sample offered
    }
    page[13] = features;
    page[16] = p.nativeBits == 14 ? 0x40 : p.nativeBits == 12 ? 0x10 : p.nativeBits == 10 ? 0x02 : 0x00;
    page[17] = p.halftones ? 0x80 : 0;
    page[18] = p.auxSetting ? 0x10 : 0;
    // The signed offset goes out as 32-bit two's complement, high byte first: -120 becomes FF FF
    // FF 88.
    const auto off = static_cast<uint32_t>(p.calibrationOffsetY);
    page[19] = static_cast<uint8_t>(off >> 24);
    page[20] = static_cast<uint8_t>(off >> 16);
    page[21] = static_cast<uint8_t>(off >> 8);
    page[22] = static_cast<uint8_t>(off);
    page[27] = p.lensCount;
    // The type takes the upper six bits, so it must not exceed 63. Type 49 with large transfers
    // gives 49 * 4 + 1 = 197.
    page[29] = static_cast<uint8_t>((p.calibrationType << 2) | (p.largeTransfer ? 1 : 0));
    PutU16(page + 30, p.shadingTargets[0]);
    PutU16(page + 32, p.shadingTargets[1]);
    PutU16(page + 34, p.shadingTargets[2]);
    page[46] = s.frameCount;
    page[47] = static_cast<uint8_t>((p.softwareBalance ? 0x02 : 0) | (p.multiSample ? 0x08 : 0));
}

} // namespace pathmux::sim
