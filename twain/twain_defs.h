// The TWAIN definitions the data source uses: the triplets, the structures
// with their Windows packing (2 bytes), container and item types, return and
// condition codes, capability numbers. The same on Windows (the DLL a data
// source manager loads) and on Linux (the build the tests and the fuzzer use),
// with each structure's size and field offsets asserted below.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
// On 32-bit Windows the called function pops its own arguments under stdcall, so both sides of an
// entry point must agree on it or the stack is left unbalanced. 64-bit Windows has a single
// convention, and the macro is empty there.
#define TW_CALLINGSTYLE __stdcall
#else
#define TW_CALLINGSTYLE
#endif

namespace orvand::twain {

using TW_INT8 = int8_t;
using TW_INT16 = int16_t;
using TW_INT32 = int32_t;
using TW_UINT8 = uint8_t;
using TW_UINT16 = uint16_t;
using TW_UINT32 = uint32_t;
using TW_BOOL = uint16_t;
using TW_HANDLE = void *;
using TW_MEMREF = void *;

#pragma pack(push, 2)

// The even size of 34 keeps whatever follows on a 2-byte boundary, so no padding appears between
// consecutive strings.
struct TW_STR32 {
    char text[34];
};

// The value is Whole + Frac / 65536. Frac is unsigned and adds to Whole even when Whole is
// negative: -1.25 is stored as Whole -2 and Frac 49152.
struct TW_FIX32 {
    TW_INT16 Whole;
    TW_UINT16 Frac;
};

// Holds four edges, not an origin and a size: the width is Right - Left and the height Bottom -
// Top.
struct TW_FRAME {
    TW_FIX32 Left, Top, Right, Bottom;
};

struct TW_VERSION {
    TW_UINT16 MajorNum, MinorNum, Language, Country;
    TW_STR32 Info;
};

// With 2-byte packing SupportedGroups lands at 4 + 42 + 4 = 50, which is not a multiple of four.
// Default alignment would move it to 52 and shift every string after it.
struct TW_IDENTITY {
    TW_UINT32 Id;
    TW_VERSION Version;
    TW_UINT16 ProtocolMajor, ProtocolMinor;
    TW_UINT32 SupportedGroups;
    TW_STR32 Manufacturer, ProductFamily, ProductName;
};

// ConType tells which container layout the block behind hContainer has, so it must be checked
// before the locked block is cast to one of the structures below.
struct TW_CAPABILITY {
    TW_UINT16 Cap;
    TW_UINT16 ConType;
    TW_HANDLE hContainer;
};

// Item takes four bytes whatever ItemType says, so a 16-bit value still travels in a 32-bit field.
struct TW_ONEVALUE {
    TW_UINT16 ItemType;
    TW_UINT32 Item;
};

// ItemList is the start of a variable tail. A block needs offsetof(ItemList) + NumItems * item
// size bytes: three TW_UINT16 items take 14 + 3 * 2 = 20. The two indexes are zero-based positions
// in the list, not values.
struct TW_ENUMERATION {
    TW_UINT16 ItemType;
    TW_UINT32 NumItems, CurrentIndex, DefaultIndex;
    TW_UINT8 ItemList[1];
};

// Sized like the enumeration but with a 6-byte head: five TW_UINT16 items take 6 + 5 * 2 = 16
// bytes. sizeof counts one item plus padding, so it does not give the head's size.
struct TW_ARRAY {
    TW_UINT16 ItemType;
    TW_UINT32 NumItems;
    TW_UINT8 ItemList[1];
};

// All five values are 32 bits wide regardless of ItemType, which gives the fixed size 2 + 5 * 4 =
// 22.
struct TW_RANGE {
    TW_UINT16 ItemType;
    TW_UINT32 MinValue, MaxValue, StepSize, DefaultValue, CurrentValue;
};

struct TW_USERINTERFACE {
    TW_BOOL ShowUI, ModalUI;
    TW_HANDLE hParent;
};

// On Windows pEvent points to the application's MSG. The source answers through TWMessage, with
// MSG_NULL when it has nothing to tell.
struct TW_EVENT {
    TW_MEMREF pEvent;
    TW_UINT16 TWMessage;
};

// Count is unsigned here, so the protocol's -1 for an unknown number of further images reads as
// 0xFFFF.
struct TW_PENDINGXFERS {
    TW_UINT16 Count;
    TW_UINT32 EOJ;
};

// BitsPerSample has eight slots at all times, and SamplesPerPixel says how many of them count. For
// 24-bit colour that is 3 samples of 8 bits and BitsPerPixel 24.
struct TW_IMAGEINFO {
    TW_FIX32 XResolution, YResolution;
    TW_INT32 ImageWidth, ImageLength;
    TW_INT16 SamplesPerPixel;
    TW_INT16 BitsPerSample[8];
    TW_INT16 BitsPerPixel;
    TW_BOOL Planar;
    TW_INT16 PixelType;
    TW_UINT16 Compression;
};

struct TW_IMAGELAYOUT {
    TW_FRAME Frame;
    TW_UINT32 DocumentNumber, PageNumber, FrameNumber;
};

struct TW_SETUPMEMXFER {
    TW_UINT32 MinBufSize, MaxBufSize, Preferred;
};

// Flags combines one owner with one kind of reference: TWMF_APPOWNS | TWMF_POINTER is 0x0009. With
// TWMF_HANDLE, TheMem has to be locked before its bytes can be reached.
struct TW_MEMORY {
    TW_UINT32 Flags, Length;
    TW_MEMREF TheMem;
};

// Memory is embedded, not pointed to. It starts at 2 + 6 * 4 = 26, so the whole is 38 bytes with
// 4-byte pointers and 42 with 8-byte ones.
struct TW_IMAGEMEMXFER {
    TW_UINT16 Compression;
    TW_UINT32 BytesPerRow, Columns, Rows, XOffset, YOffset, BytesWritten;
    TW_MEMORY Memory;
};

struct TW_STATUS {
    TW_UINT16 ConditionCode;
    TW_UINT16 Data;
};

// RefCon stays 32 bits in a 64-bit build, so it cannot carry a whole pointer there.
struct TW_CALLBACK {
    TW_MEMREF CallBackProc;
    TW_UINT32 RefCon;
    TW_INT16 Message;
};

using DSMENTRYPROC = TW_UINT16(TW_CALLINGSTYLE *)(TW_IDENTITY *origin, TW_IDENTITY *dest, TW_UINT32 dg,
                                                  TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
using DSENTRYPROC = TW_UINT16(TW_CALLINGSTYLE *)(TW_IDENTITY *origin, TW_UINT32 dg, TW_UINT16 dat,
                                                 TW_UINT16 msg, TW_MEMREF data);

// What a manager of protocol 2 hands its sources: its entry and its memory calls.
struct TW_ENTRYPOINT {
    TW_UINT32 Size;
    // Only this entry is typed. The four memory calls are plain pointers and must be cast to their
    // function types, calling convention included, before use.
    DSMENTRYPROC DSM_Entry;
    void *DSM_MemAllocate;
    void *DSM_MemFree;
    void *DSM_MemLock;
    void *DSM_MemUnlock;
};

#pragma pack(pop)

// Lets one set of assertions cover both pointer sizes: TW_CAPABILITY is 4 + 4 = 8 bytes in a
// 32-bit build and 4 + 8 = 12 in a 64-bit one.
constexpr std::size_t kPtr = sizeof(void *);
static_assert(sizeof(TW_STR32) == 34);
static_assert(sizeof(TW_FIX32) == 4 && sizeof(TW_FRAME) == 16);
static_assert(sizeof(TW_VERSION) == 42 && offsetof(TW_VERSION, Info) == 8);
static_assert(sizeof(TW_IDENTITY) == 156 && offsetof(TW_IDENTITY, Version) == 4 &&
              offsetof(TW_IDENTITY, ProtocolMajor) == 46 && offsetof(TW_IDENTITY, SupportedGroups) == 50 &&
              offsetof(TW_IDENTITY, Manufacturer) == 54 && offsetof(TW_IDENTITY, ProductFamily) == 88 &&
              offsetof(TW_IDENTITY, ProductName) == 122);
static_assert(sizeof(TW_CAPABILITY) == 4 + kPtr && offsetof(TW_CAPABILITY, hContainer) == 4);
static_assert(sizeof(TW_ONEVALUE) == 6 && offsetof(TW_ONEVALUE, Item) == 2);
// Only offsets are checked here, because the size of the one-item tail has no meaning for a real
// block.
static_assert(offsetof(TW_ENUMERATION, NumItems) == 2 && offsetof(TW_ENUMERATION, CurrentIndex) == 6 &&
              offsetof(TW_ENUMERATION, DefaultIndex) == 10 && offsetof(TW_ENUMERATION, ItemList) == 14);
static_assert(offsetof(TW_ARRAY, NumItems) == 2 && offsetof(TW_ARRAY, ItemList) == 6);
static_assert(sizeof(TW_RANGE) == 22 && offsetof(TW_RANGE, CurrentValue) == 18);
static_assert(sizeof(TW_USERINTERFACE) == 4 + kPtr && offsetof(TW_USERINTERFACE, hParent) == 4);
static_assert(sizeof(TW_EVENT) == kPtr + 2 && offsetof(TW_EVENT, TWMessage) == kPtr);
static_assert(sizeof(TW_PENDINGXFERS) == 6 && offsetof(TW_PENDINGXFERS, EOJ) == 2);
static_assert(sizeof(TW_IMAGEINFO) == 42 && offsetof(TW_IMAGEINFO, ImageWidth) == 8 &&
              offsetof(TW_IMAGEINFO, SamplesPerPixel) == 16 && offsetof(TW_IMAGEINFO, BitsPerPixel) == 34 &&
              offsetof(TW_IMAGEINFO, PixelType) == 38 && offsetof(TW_IMAGEINFO, Compression) == 40);
static_assert(sizeof(TW_IMAGELAYOUT) == 28 && offsetof(TW_IMAGELAYOUT, FrameNumber) == 24);
static_assert(sizeof(TW_SETUPMEMXFER) == 12);
static_assert(sizeof(TW_MEMORY) == 8 + kPtr && offsetof(TW_MEMORY, TheMem) == 8);
static_assert(sizeof(TW_IMAGEMEMXFER) == 34 + kPtr && offsetof(TW_IMAGEMEMXFER, BytesPerRow) == 2 &&
              offsetof(TW_IMAGEMEMXFER, BytesWritten) == 22 && offsetof(TW_IMAGEMEMXFER, Memory) == 26);
static_assert(sizeof(TW_STATUS) == 4);
static_assert(sizeof(TW_CALLBACK) == kPtr + 6 && offsetof(TW_CALLBACK, RefCon) == kPtr);
static_assert(sizeof(TW_ENTRYPOINT) == 4 + 5 * kPtr && offsetof(TW_ENTRYPOINT, DSM_Entry) == 4);

// Data groups and their flags in SupportedGroups.
constexpr TW_UINT32 DG_CONTROL = 0x0001, DG_IMAGE = 0x0002;
// These flags sit in the high bits so that they can share SupportedGroups with the data groups:
// DG_CONTROL | DG_IMAGE | DF_DS2 is 0x40000003.
constexpr TW_UINT32 DF_DSM2 = 0x10000000, DF_APP2 = 0x20000000, DF_DS2 = 0x40000000;

// Data argument types.
constexpr TW_UINT16 DAT_NULL = 0x0000, DAT_CAPABILITY = 0x0001, DAT_EVENT = 0x0002, DAT_IDENTITY = 0x0003,
                    DAT_PARENT = 0x0004, DAT_PENDINGXFERS = 0x0005, DAT_SETUPMEMXFER = 0x0006,
                    DAT_SETUPFILEXFER = 0x0007, DAT_STATUS = 0x0008, DAT_USERINTERFACE = 0x0009,
                    DAT_XFERGROUP = 0x000a, DAT_CALLBACK = 0x0010, DAT_IMAGEINFO = 0x0101,
                    DAT_IMAGELAYOUT = 0x0102, DAT_IMAGEMEMXFER = 0x0103, DAT_IMAGENATIVEXFER = 0x0104,
                    DAT_IMAGEFILEXFER = 0x0105, DAT_ENTRYPOINT = 0x0403;

// Messages.
constexpr TW_UINT16 MSG_NULL = 0x0000, MSG_GET = 0x0001, MSG_GETCURRENT = 0x0002, MSG_GETDEFAULT = 0x0003,
                    MSG_GETFIRST = 0x0004, MSG_GETNEXT = 0x0005, MSG_SET = 0x0006, MSG_RESET = 0x0007,
                    MSG_QUERYSUPPORT = 0x0008, MSG_XFERREADY = 0x0101, MSG_CLOSEDSREQ = 0x0102,
                    MSG_CLOSEDSOK = 0x0103, MSG_OPENDSM = 0x0301, MSG_CLOSEDSM = 0x0302, MSG_OPENDS = 0x0401,
                    MSG_CLOSEDS = 0x0402, MSG_USERSELECT = 0x0403, MSG_DISABLEDS = 0x0501,
                    MSG_ENABLEDS = 0x0502, MSG_ENABLEDSUIONLY = 0x0503, MSG_PROCESSEVENT = 0x0601,
                    MSG_ENDXFER = 0x0701, MSG_STOPFEEDER = 0x0702, MSG_REGISTER_CALLBACK = 0x0902,
                    MSG_RESETALL = 0x0a01;

// Return codes.
constexpr TW_UINT16 TWRC_SUCCESS = 0, TWRC_FAILURE = 1, TWRC_CHECKSTATUS = 2, TWRC_CANCEL = 3,
                    TWRC_DSEVENT = 4, TWRC_NOTDSEVENT = 5, TWRC_XFERDONE = 6, TWRC_ENDOFLIST = 7;

// Condition codes.
constexpr TW_UINT16 TWCC_SUCCESS = 0, TWCC_BUMMER = 1, TWCC_LOWMEMORY = 2, TWCC_NODS = 3,
                    TWCC_MAXCONNECTIONS = 4, TWCC_OPERATIONERROR = 5, TWCC_BADCAP = 6, TWCC_BADPROTOCOL = 9,
                    TWCC_BADVALUE = 10, TWCC_SEQERROR = 11, TWCC_BADDEST = 12, TWCC_CAPUNSUPPORTED = 13,
                    TWCC_CAPBADOPERATION = 14, TWCC_CAPSEQERROR = 15, TWCC_DENIED = 16,
                    TWCC_CHECKDEVICEONLINE = 23;

// Containers and item types.
constexpr TW_UINT16 TWON_ARRAY = 3, TWON_ENUMERATION = 4, TWON_ONEVALUE = 5, TWON_RANGE = 6,
                    TWON_DONTCARE16 = 0xffff;
// The type fixes the item size in a container's list: one byte for INT8 and UINT8, two for INT16,
// UINT16 and BOOL, four for INT32, UINT32 and FIX32.
constexpr TW_UINT16 TWTY_INT8 = 0, TWTY_INT16 = 1, TWTY_INT32 = 2, TWTY_UINT8 = 3, TWTY_UINT16 = 4,
                    TWTY_UINT32 = 5, TWTY_BOOL = 6, TWTY_FIX32 = 7;

// What MSG_QUERYSUPPORT answers for a capability.
constexpr TW_UINT32 TWQC_GET = 0x0001, TWQC_SET = 0x0002, TWQC_GETDEFAULT = 0x0004, TWQC_GETCURRENT = 0x0008,
                    TWQC_RESET = 0x0010;

// Capabilities.
constexpr TW_UINT16 CAP_XFERCOUNT = 0x0001, ICAP_COMPRESSION = 0x0100, ICAP_PIXELTYPE = 0x0101,
                    ICAP_UNITS = 0x0102, ICAP_XFERMECH = 0x0103, CAP_SUPPORTEDCAPS = 0x1005,
                    CAP_INDICATORS = 0x100b, CAP_UICONTROLLABLE = 0x100e, CAP_DEVICEONLINE = 0x100f,
                    ICAP_BRIGHTNESS = 0x1101, ICAP_CONTRAST = 0x1103, ICAP_PHYSICALWIDTH = 0x1111,
                    ICAP_PHYSICALHEIGHT = 0x1112, ICAP_XRESOLUTION = 0x1118, ICAP_YRESOLUTION = 0x1119,
                    ICAP_PIXELFLAVOR = 0x111f, ICAP_SUPPORTEDSIZES = 0x1122, ICAP_THRESHOLD = 0x1123,
                    ICAP_BITDEPTH = 0x112b;

// Values of the capabilities.
constexpr TW_UINT16 TWPT_BW = 0, TWPT_GRAY = 1, TWPT_RGB = 2;
constexpr TW_UINT16 TWSX_NATIVE = 0, TWSX_FILE = 1, TWSX_MEMORY = 2;
constexpr TW_UINT16 TWUN_INCHES = 0, TWUN_CENTIMETERS = 1, TWUN_PIXELS = 5;
constexpr TW_UINT16 TWSS_NONE = 0, TWSS_A4 = 1, TWSS_USLETTER = 3;
constexpr TW_UINT16 TWCP_NONE = 0;
// A zero pixel stands for the darkest shade, so 0 is black in black-and-white data.
constexpr TW_UINT16 TWPF_CHOCOLATE = 0;

// Memory flags of TW_MEMORY.
constexpr TW_UINT32 TWMF_APPOWNS = 0x0001, TWMF_DSMOWNS = 0x0002, TWMF_DSOWNS = 0x0004, TWMF_POINTER = 0x0008,
                    TWMF_HANDLE = 0x0010;

// Languages and countries of TW_VERSION.
constexpr TW_UINT16 TWLG_USA = 13, TWCY_USA = 1;

} // namespace orvand::twain
