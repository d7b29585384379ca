// Our own declaration of the Photoshop filter plug-in interface, limited to what the module and our
// host use. Field order, fixed-width types and packing follow the public SDK's binary layout, so the
// same source builds a module that real hosts can load (Win64 and LP64 share every offset).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pi {

using int16 = std::int16_t;
using int32 = std::int32_t;
using int64 = std::int64_t;
using uint8 = std::uint8_t;
using uint16 = std::uint16_t;
using uint32 = std::uint32_t;
using Boolean = std::uint8_t;
using OSErr = std::int16_t;
using OSType = std::uint32_t;
using Fixed = std::int32_t;
using Ptr = char*;
using Handle = char**;
using BufferID = struct BufferOpaque*;
using PIReadDescriptor = struct ReadDescriptorOpaque*;
using PIWriteDescriptor = struct WriteDescriptorOpaque*;

// Four-character codes are native-endian integers with the first character in the top byte.
constexpr uint32 fourCC(const char (&s)[5]) {
    // Each character is taken as an unsigned byte before shifting, so a character above 0x7F
    // cannot sign-extend into the higher bytes. For example, fourCC("ABCD") is 0x41424344, with
    // 'A' in bits 24 to 31. The result is a plain integer, so two codes are compared as integers,
    // whatever order their bytes have in memory.
    return (uint32(uint8(s[0])) << 24) | (uint32(uint8(s[1])) << 16) | (uint32(uint8(s[2])) << 8) |
           uint32(uint8(s[3]));
}

// Four int16 edges in this fixed order, 8 bytes with no padding. FilterRecord embeds it by value
// as filterRect at 34, inRect at 64, outRect at 76 and maskRect at 116, so reordering the members
// would move every one of those fields.
struct Rect16 {
    int16 top, left, bottom, right;
};
// Two int16 members in this order, 4 bytes. It is embedded by value as imageSize, floatCoord,
// wholeSize and the four tile origins, so its size feeds many of the FilterRecord offsets checked
// below.
struct Point16 {
    int16 v, h;
};
// Three uint16 channels make 6 bytes that are only 2-byte aligned, which is why foreground sits at
// 48, right after background at 42, with no gap.
struct PSRGBColor {
    uint16 red, green, blue;
};
// Ten Fixed values, 40 bytes. Embedded as monitor at 176, it carries the record forward to
// platformData at 216.
struct PlugInMonitor {
    Fixed gamma, redX, redY, greenX, greenY, blueX, blueY, whiteX, whiteY, ambient;
};

// Selectors.
enum : int16 {
    // These are the values the exported entry receives in its selector argument. They belong to
    // the binary interface, so renumbering them would stop real hosts from driving the module.
    filterSelectorAbout = 0,
    filterSelectorParameters = 1,
    filterSelectorPrepare = 2,
    filterSelectorStart = 3,
    filterSelectorContinue = 4,
    filterSelectorFinish = 5,
};

// Result codes.
enum : OSErr {
    // OSErr is a signed 16-bit value. Zero is success and every failure code listed here is
    // negative. The entry hands one back through its int16 result out-argument.
    noErr = 0,
    readErr = -19,
    writErr = -20,
    paramErr = -50,
    memFullErr = -108,
    nilHandleErr = -109,
    userCanceledErr = -128,
    errMissingParameter = -1715,
    filterBadParameters = -30100,
    filterBadMode = -30101,
    errPlugInHostInsufficient = -30900,
    errPlugInPropertyUndefined = -30901,
    errReportString = -30904,
};

// Image modes.
enum : int16 {
    // Stored in FilterRecord::imageMode, an int16 at offset 156. The numbers belong to the
    // interface and must not be renumbered.
    plugInModeBitmap = 0,
    plugInModeGrayScale = 1,
    plugInModeIndexedColor = 2,
    plugInModeRGBColor = 3,
    plugInModeCMYKColor = 4,
    plugInModeHSLColor = 5,
    plugInModeHSBColor = 6,
    plugInModeMultichannel = 7,
    plugInModeDuotone = 8,
    plugInModeLabColor = 9,
    plugInModeGray16 = 10,
    plugInModeRGB48 = 11,
    plugInModeLab48 = 12,
    plugInModeCMYK64 = 13,
    plugInModeDeepMultichannel = 14,
    plugInModeDuotone16 = 15,
    plugInModeRGB96 = 16,
    plugInModeGray32 = 17,
};

// Colour services.
enum : int16 {
    // Goes into ColorServicesInfo::selector for a call through the colorServices procedure stored
    // in FilterRecord.
    plugIncolorServicesChooseColor = 0,
    plugIncolorServicesConvertColor = 1,
    plugIncolorServicesSamplePoint = 2,
    plugIncolorServicesGetSpecialColor = 3,
};
enum : int16 {
    // Values for ColorServicesInfo::sourceSpace and resultSpace. The named spaces run from 0 to 6,
    // and the chosen-space value, -1, is the only negative one, outside that range.
    plugIncolorServicesRGBSpace = 0,
    plugIncolorServicesHSBSpace = 1,
    plugIncolorServicesCMYKSpace = 2,
    plugIncolorServicesLabSpace = 3,
    plugIncolorServicesGraySpace = 4,
    plugIncolorServicesHSLSpace = 5,
    plugIncolorServicesXYZSpace = 6,
    plugIncolorServicesChosenSpace = -1,
};

// Descriptor keys and types.
constexpr uint32 keyPar1 = fourCC("par1");
// Each key and type is a compile-time constant built by fourCC, so it can serve as a case label in
// a switch over a code read from a descriptor.
constexpr uint32 keyDRes = fourCC("dRes");
constexpr uint32 typeInteger = fourCC("long");
constexpr uint32 typeText = fourCC("TEXT");
constexpr uint32 typeNull = fourCC("null");
constexpr uint32 typeImageReference = fourCC("#ImR");

// Our host's signature, and a property of our own under it: the threads the module is to work with
// (a simple property; hosts that do not know it answer errPlugInPropertyUndefined).
constexpr uint32 signatureNoctiva = fourCC("NCTV");
// The value is fetched through GetPropertyProc with signatureNoctiva as the signature and this
// code as the key. It comes back in the intptr_t out-argument, not as a Handle.
constexpr uint32 propNoctivaModuleThreads = fourCC("thrd");

extern "C" {
using TestAbortProc = Boolean (*)();
using ProgressProc = void (*)(int32 done, int32 total);
using HostProc = void (*)(int16 selector, intptr_t* data);
using ProcessEventProc = void (*)(void* event);
using DisplayPixelsProc = OSErr (*)(const void* source, const void* srcRect, int32 dstRow, int32 dstCol,
                                    void* platformContext);
using AdvanceStateProc = OSErr (*)();
using GetPropertyProc = OSErr (*)(uint32 signature, uint32 key, int32 index, intptr_t* simpleProperty,
                                  Handle* complexProperty);
using SetPropertyProc = OSErr (*)(uint32 signature, uint32 key, int32 index, intptr_t simpleProperty,
                                  Handle complexProperty);

using NewPIHandleProc = Handle (*)(int32 size);
using DisposePIHandleProc = void (*)(Handle h);
using GetPIHandleSizeProc = int32 (*)(Handle h);
using SetPIHandleSizeProc = OSErr (*)(Handle h, int32 newSize);
using LockPIHandleProc = Ptr (*)(Handle h, Boolean moveHigh);
using UnlockPIHandleProc = void (*)(Handle h);
using RecoverSpaceProc = void (*)(int32 size);
using DisposeRegularHandleProc = void (*)(Handle h);

using AllocateBufferProc = OSErr (*)(int32 size, BufferID* bufferID);
using LockBufferProc = Ptr (*)(BufferID bufferID, Boolean moveHigh);
using UnlockBufferProc = void (*)(BufferID bufferID);
using FreeBufferProc = void (*)(BufferID bufferID);
using BufferSpaceProc = int32 (*)();
using ReserveBufferSpaceProc = OSErr (*)(int32 size);
using AllocateBuffer64Proc = OSErr (*)(int64 size, BufferID* bufferID);
using BufferSpace64Proc = int64 (*)();
}

// Declared ahead of its definition so that ColorServicesProc, which takes a pointer to it, can be
// named in the extern "C" block. The full layout follows further down.
struct ColorServicesInfo;
extern "C" {
using ColorServicesProc = OSErr (*)(ColorServicesInfo* info);
}

// Two int16 header fields come before eight function pointers. On a 64-bit target the first
// pointer needs 8-byte alignment, so four padding bytes follow numHandleProcs and newProc lands at
// 8, giving 8 + 8 × 8 = 72 bytes. The eight pointers match kCurrentHandleProcsCount.
struct HandleProcs {
    int16 handleProcsVersion;
    int16 numHandleProcs;
    NewPIHandleProc newProc;
    DisposePIHandleProc disposeProc;
    GetPIHandleSizeProc getSizeProc;
    SetPIHandleSizeProc setSizeProc;
    LockPIHandleProc lockProc;
    UnlockPIHandleProc unlockProc;
    RecoverSpaceProc recoverSpaceProc;
    DisposeRegularHandleProc disposeRegularHandleProc;
};

// Same padded header, then two pointers: 8 + 2 × 8 = 24 bytes, with getPropertyProc at 8.
// kCurrentPropertyProcsCount is likewise 2.
struct PropertyProcs {
    int16 propertyProcsVersion;
    int16 numPropertyProcs;
    GetPropertyProc getPropertyProc;
    SetPropertyProc setPropertyProc;
};

// Eight pointers follow the padded header, 72 bytes in all. The advertised
// kCurrentBufferProcsCount is 5, which spans allocateProc through spaceProc; reserveProc and the
// two 64-bit entries lie past that count.
struct BufferProcs {
    int16 bufferProcsVersion;
    int16 numBufferProcs;
    AllocateBufferProc allocateProc;
    LockBufferProc lockProc;
    UnlockBufferProc unlockProc;
    FreeBufferProc freeProc;
    BufferSpaceProc spaceProc;
    ReserveBufferSpaceProc reserveProc;
    AllocateBuffer64Proc allocateProc64;
    BufferSpace64Proc spaceProc64;
};

// The largest member is a pointer, so the union is 8 bytes and 8-aligned here. Nothing inside it
// records which member was written, so the reader has to learn that from outside the union.
union ColorServicesSelectorParameter {
    uint8 (*pickerPrompt)[256];
    Point16* globalSamplePoint;
    int32 specialColorID;
};

// Traced layout: infoSize 0, selector 4, sourceSpace 6, resultSpace 8, the two Booleans at 10 and
// 11, then four padding bytes so reservedSourceSpaceInfo aligns at 16. After that come
// reservedResultSpaceInfo at 24, the four int16 components at 32 to 39, reserved at 40 and
// selectorParameter at 48, for a total of 56.
struct ColorServicesInfo {
    int32 infoSize;
    int16 selector;
    int16 sourceSpace;
    int16 resultSpace;
    Boolean resultGamutInfoValid;
    Boolean resultInGamut;
    void* reservedSourceSpaceInfo;
    void* reservedResultSpaceInfo;
    int16 colorComponents[4];
    void* reserved;
    ColorServicesSelectorParameter selectorParameter;
};

struct PlatformData {
    // Kept as intptr_t, which is pointer-sized on both targets, so this header needs no platform
    // headers and the struct stays 8 bytes.
    intptr_t hwnd;
};

// What About receives instead of a FilterRecord.
struct AboutRecord {
    void* platformData;
    void* sSPBasic;
    void* plugInRef;
    // The three pointers take 24 bytes and the reserved array brings the total to 268. The
    // pointers' 8-byte alignment rounds that up to 272, so changing the reserved length changes
    // the size checked below.
    char reserved[244];
};

extern "C" {
using OpenReadDescriptorProc = PIReadDescriptor (*)(Handle descriptor, uint32* keyArray);
using CloseReadDescriptorProc = OSErr (*)(PIReadDescriptor token);
using GetKeyProc = Boolean (*)(PIReadDescriptor token, uint32* key, uint32* type, int32* flags);
using GetIntegerProc = OSErr (*)(PIReadDescriptor token, int32* value);
using GetFloatProc = OSErr (*)(PIReadDescriptor token, double* value);
using GetUnitFloatProc = OSErr (*)(PIReadDescriptor token, uint32* unit, double* value);
using GetBooleanProc = OSErr (*)(PIReadDescriptor token, Boolean* value);
using GetTextProc = OSErr (*)(PIReadDescriptor token, Handle* value);
using GetAliasProc = OSErr (*)(PIReadDescriptor token, Handle* value);
using GetEnumeratedProc = OSErr (*)(PIReadDescriptor token, uint32* value);
using GetClassProc = OSErr (*)(PIReadDescriptor token, uint32* value);
using GetSimpleReferenceProc = OSErr (*)(PIReadDescriptor token, void* value);
using GetObjectProc = OSErr (*)(PIReadDescriptor token, uint32* type, Handle* value);
using GetCountProc = OSErr (*)(PIReadDescriptor token, uint32* value);
using GetStringProc = OSErr (*)(PIReadDescriptor token, uint8 (*value)[256]);
using GetPinnedIntegerProc = OSErr (*)(PIReadDescriptor token, int32 min, int32 max, int32* value);
using GetPinnedFloatProc = OSErr (*)(PIReadDescriptor token, const double* min, const double* max, double* value);
using GetPinnedUnitFloatProc = OSErr (*)(PIReadDescriptor token, const double* min, const double* max, uint32* unit,
                                         double* value);

using OpenWriteDescriptorProc = PIWriteDescriptor (*)();
using CloseWriteDescriptorProc = OSErr (*)(PIWriteDescriptor token, Handle* descriptor);
using PutIntegerProc = OSErr (*)(PIWriteDescriptor token, uint32 key, int32 value);
using PutFloatProc = OSErr (*)(PIWriteDescriptor token, uint32 key, const double* value);
using PutUnitFloatProc = OSErr (*)(PIWriteDescriptor token, uint32 key, uint32 unit, const double* value);
using PutBooleanProc = OSErr (*)(PIWriteDescriptor token, uint32 key, Boolean value);
using PutTextProc = OSErr (*)(PIWriteDescriptor token, uint32 key, Handle value);
using PutAliasProc = OSErr (*)(PIWriteDescriptor token, uint32 key, Handle value);
using PutEnumeratedProc = OSErr (*)(PIWriteDescriptor token, uint32 key, uint32 type, uint32 value);
using PutClassProc = OSErr (*)(PIWriteDescriptor token, uint32 key, uint32 value);
using PutSimpleReferenceProc = OSErr (*)(PIWriteDescriptor token, uint32 key, const void* value);
using PutObjectProc = OSErr (*)(PIWriteDescriptor token, uint32 key, uint32 type, Handle value);
using PutCountProc = OSErr (*)(PIWriteDescriptor token, uint32 key, uint32 count);
using PutStringProc = OSErr (*)(PIWriteDescriptor token, uint32 key, const uint8* value);
using PutScopedClassProc = OSErr (*)(PIWriteDescriptor token, uint32 key, uint32 value);
using PutScopedObjectProc = OSErr (*)(PIWriteDescriptor token, uint32 key, uint32 type, Handle value);
}

// Padded 8-byte header, then eighteen pointers, 152 bytes in all. getTextProc is the eighth
// pointer, at 8 + 7 × 8 = 64. The eighteen entries equal kCurrentReadDescriptorProcsCount, and
// member order is call-table order, so members must not be regrouped.
struct ReadDescriptorProcs {
    int16 readDescriptorProcsVersion;
    int16 numReadDescriptorProcs;
    OpenReadDescriptorProc openReadDescriptorProc;
    CloseReadDescriptorProc closeReadDescriptorProc;
    GetKeyProc getKeyProc;
    GetIntegerProc getIntegerProc;
    GetFloatProc getFloatProc;
    GetUnitFloatProc getUnitFloatProc;
    GetBooleanProc getBooleanProc;
    GetTextProc getTextProc;
    GetAliasProc getAliasProc;
    GetEnumeratedProc getEnumeratedProc;
    GetClassProc getClassProc;
    GetSimpleReferenceProc getSimpleReferenceProc;
    GetObjectProc getObjectProc;
    GetCountProc getCountProc;
    GetStringProc getStringProc;
    GetPinnedIntegerProc getPinnedIntegerProc;
    GetPinnedFloatProc getPinnedFloatProc;
    GetPinnedUnitFloatProc getPinnedUnitFloatProc;
};

// Padded header, then sixteen pointers, 136 bytes. putTextProc is the seventh, at 8 + 6 × 8 = 56,
// and the sixteen entries equal kCurrentWriteDescriptorProcsCount. As with the read suite, member
// order is the table order.
struct WriteDescriptorProcs {
    int16 writeDescriptorProcsVersion;
    int16 numWriteDescriptorProcs;
    OpenWriteDescriptorProc openWriteDescriptorProc;
    CloseWriteDescriptorProc closeWriteDescriptorProc;
    PutIntegerProc putIntegerProc;
    PutFloatProc putFloatProc;
    PutUnitFloatProc putUnitFloatProc;
    PutBooleanProc putBooleanProc;
    PutTextProc putTextProc;
    PutAliasProc putAliasProc;
    PutEnumeratedProc putEnumeratedProc;
    PutClassProc putClassProc;
    PutSimpleReferenceProc putSimpleReferenceProc;
    PutObjectProc putObjectProc;
    PutCountProc putCountProc;
    PutStringProc putStringProc;
    PutScopedClassProc putScopedClassProc;
    PutScopedObjectProc putScopedObjectProc;
};

// The three int16 fields take 6 bytes, and two padding bytes put descriptor at 8. The write suite
// pointer follows at 16 and the read suite at 24, 32 bytes in all; the write suite comes first.
struct PIDescriptorParameters {
    int16 descriptorParametersVersion;
    int16 playInfo;
    int16 recordInfo;
    Handle descriptor;
    WriteDescriptorProcs* writeDescriptorProcs;
    ReadDescriptorProcs* readDescriptorProcs;
};

// Twenty-three int32 values, 92 bytes with no padding, since every member is 4-aligned.
struct BigDocumentStruct {
    int32 PluginUsing32BitCoordinates;
    int32 imageSize32v, imageSize32h;
    int32 filterRect32[4];
    int32 inRect32[4];
    int32 outRect32[4];
    int32 maskRect32[4];
    int32 floatCoord32v, floatCoord32h;
    int32 wholeSize32v, wholeSize32h;
};

#pragma pack(push, 4)
// Packing to 4 is what keeps pointers right after 4-byte fields: serialNumber ends at 4 and
// abortProc starts there, where natural alignment would put it at 8. Under this packing several
// pointers, such as outData at 100, are only 4-byte aligned.
struct FilterRecord {
    int32 serialNumber;
    TestAbortProc abortProc;
    ProgressProc progressProc;
    // Sits at 20, directly after the two 8-byte procedure pointers at 4 and 12.
    Handle parameters;
    Point16 imageSize;
    int16 planes;
    Rect16 filterRect;
    PSRGBColor background;
    PSRGBColor foreground;
    int32 maxSpace;
    int32 bufferSpace;
    Rect16 inRect;
    int16 inLoPlane;
    int16 inHiPlane;
    Rect16 outRect;
    int16 outLoPlane;
    int16 outHiPlane;
    // inData starts at 88, where outHiPlane ends. The 4-byte inRowBytes at 96 then pushes outData
    // to 100.
    void* inData;
    int32 inRowBytes;
    void* outData;
    int32 outRowBytes;
    // The three Booleans occupy 112 to 114. One padding byte follows because maskRect, made of
    // int16, needs an even offset, so it starts at 116.
    Boolean isFloating;
    Boolean haveMask;
    Boolean autoMask;
    Rect16 maskRect;
    void* maskData;
    int32 maskRowBytes;
    // The two four-byte arrays sit on 4-byte steps: backColor at 136 and foreColor at 140, with
    // hostSig following at 144.
    uint8 backColor[4];
    uint8 foreColor[4];
    OSType hostSig;
    HostProc hostProc;
    // imageMode ends at 158, and two padding bytes bring the Fixed resolutions to 160 and 164.
    int16 imageMode;
    Fixed imageHRes;
    Fixed imageVRes;
    Point16 floatCoord;
    Point16 wholeSize;
    PlugInMonitor monitor;
    PlatformData* platformData;
    BufferProcs* bufferProcs;
    void* resourceProcs;
    ProcessEventProc processEvent;
    DisplayPixelsProc displayPixels;
    HandleProcs* handleProcs;
    // The two Booleans at 264 and 265 let wantLayout start at the even offset 266 with no padding.
    Boolean supportsDummyChannels;
    Boolean supportsAlternateLayouts;
    int16 wantLayout;
    int16 filterCase;
    int16 dummyPlaneValue;
    void* premiereHook;
    // advanceState sits at 280, the two Booleans after it at 288 and 289, and two padding bytes
    // come before getPropertyObsolete at 292.
    AdvanceStateProc advanceState;
    Boolean supportsAbsolute;
    Boolean wantsAbsolute;
    GetPropertyProc getPropertyObsolete;
    Boolean cannotUndo;
    Boolean supportsPadding;
    int16 inputPadding;
    int16 outputPadding;
    int16 maskPadding;
    // Two chars at 308 and 309 are followed by two padding bytes, so inputRate starts at 312.
    char samplingSupport;
    char reservedByte;
    Fixed inputRate;
    Fixed maskRate;
    ColorServicesProc colorServices;
    // Each group of five int16 takes 10 bytes, so the in, out and abs groups start at 328, 338 and
    // 348. The four dummy-plane counts then run from 358, with outPostDummyPlanes last at 364, and
    // two padding bytes bring inColumnBytes to 368.
    int16 inLayerPlanes, inTransparencyMask, inLayerMasks, inInvertedLayerMasks, inNonLayerPlanes;
    int16 outLayerPlanes, outTransparencyMask, outLayerMasks, outInvertedLayerMasks, outNonLayerPlanes;
    int16 absLayerPlanes, absTransparencyMask, absLayerMasks, absInvertedLayerMasks, absNonLayerPlanes;
    int16 inPreDummyPlanes, inPostDummyPlanes, outPreDummyPlanes, outPostDummyPlanes;
    int32 inColumnBytes;
    int32 inPlaneBytes;
    int32 outColumnBytes;
    int32 outPlaneBytes;
    void* imageServicesProcs;
    PropertyProcs* propertyProcs;
    // Each tile group is two int16 and a Point16, 8 bytes, so the in, abs, out and mask groups
    // start at 400, 408, 416 and 424, and descriptorParameters follows at 432.
    int16 inTileHeight, inTileWidth;
    Point16 inTileOrigin;
    int16 absTileHeight, absTileWidth;
    Point16 absTileOrigin;
    int16 outTileHeight, outTileWidth;
    Point16 outTileOrigin;
    int16 maskTileHeight, maskTileWidth;
    Point16 maskTileOrigin;
    PIDescriptorParameters* descriptorParameters;
    // A pointer to a 256-byte array rather than the array itself, so it adds only 8 bytes to the
    // record.
    uint8 (*errorString)[256];
    void* channelPortProcs;
    void* documentInfo;
    void* sSPBasic;
    void* plugInRef;
    int32 depth;
    Handle iCCprofileData;
    int32 iCCprofileSize;
    int32 canUseICCProfiles;
    int32 hasImageScrap;
    BigDocumentStruct* bigDocumentData;
    void* input3DScene;
    void* output3DScene;
    // createNewLayer at 528 is followed by three padding bytes, because under packing to 4 the
    // Handle after it must start at 532.
    Boolean createNewLayer;
    Handle iCCWorkingProfileData;
    int32 iCCWorkingProfileSize;
    // iCCWorkingProfileSize ends at 544, so the two 64-bit values fall at 544 and 552 with no
    // padding.
    int64 bufferSpace64;
    int64 maxSpace64;
    // Starts at 560 and ends at 606. The record's alignment under packing to 4 rounds that to 608,
    // the size checked below.
    char reserved[46];
};
#pragma pack(pop)

// The layout facts every host relies on (identical on Win64 and LP64).
static_assert(sizeof(void*) == 8, "the host interface is laid out for 64-bit targets");
static_assert(sizeof(Rect16) == 8 && sizeof(Point16) == 4 && sizeof(PSRGBColor) == 6);
static_assert(sizeof(PlugInMonitor) == 40);
// An offset of 4 here proves the packing to 4 is in effect; natural alignment would give 8.
static_assert(offsetof(FilterRecord, abortProc) == 4);
static_assert(offsetof(FilterRecord, progressProc) == 12);
static_assert(offsetof(FilterRecord, parameters) == 20);
static_assert(offsetof(FilterRecord, imageSize) == 28);
static_assert(offsetof(FilterRecord, planes) == 32);
static_assert(offsetof(FilterRecord, filterRect) == 34);
static_assert(offsetof(FilterRecord, background) == 42);
static_assert(offsetof(FilterRecord, foreground) == 48);
static_assert(offsetof(FilterRecord, maxSpace) == 56);
static_assert(offsetof(FilterRecord, bufferSpace) == 60);
static_assert(offsetof(FilterRecord, inRect) == 64);
static_assert(offsetof(FilterRecord, inLoPlane) == 72);
static_assert(offsetof(FilterRecord, inHiPlane) == 74);
static_assert(offsetof(FilterRecord, outRect) == 76);
static_assert(offsetof(FilterRecord, outLoPlane) == 84);
static_assert(offsetof(FilterRecord, outHiPlane) == 86);
static_assert(offsetof(FilterRecord, inData) == 88);
static_assert(offsetof(FilterRecord, inRowBytes) == 96);
static_assert(offsetof(FilterRecord, outData) == 100);
static_assert(offsetof(FilterRecord, outRowBytes) == 108);
static_assert(offsetof(FilterRecord, isFloating) == 112);
static_assert(offsetof(FilterRecord, haveMask) == 113);
static_assert(offsetof(FilterRecord, autoMask) == 114);
static_assert(offsetof(FilterRecord, maskRect) == 116);
static_assert(offsetof(FilterRecord, maskData) == 124);
static_assert(offsetof(FilterRecord, maskRowBytes) == 132);
static_assert(offsetof(FilterRecord, backColor) == 136);
static_assert(offsetof(FilterRecord, foreColor) == 140);
static_assert(offsetof(FilterRecord, hostSig) == 144);
static_assert(offsetof(FilterRecord, hostProc) == 148);
static_assert(offsetof(FilterRecord, imageMode) == 156);
static_assert(offsetof(FilterRecord, imageHRes) == 160);
static_assert(offsetof(FilterRecord, imageVRes) == 164);
static_assert(offsetof(FilterRecord, floatCoord) == 168);
static_assert(offsetof(FilterRecord, wholeSize) == 172);
static_assert(offsetof(FilterRecord, monitor) == 176);
static_assert(offsetof(FilterRecord, platformData) == 216);
static_assert(offsetof(FilterRecord, bufferProcs) == 224);
static_assert(offsetof(FilterRecord, resourceProcs) == 232);
static_assert(offsetof(FilterRecord, processEvent) == 240);
static_assert(offsetof(FilterRecord, displayPixels) == 248);
static_assert(offsetof(FilterRecord, handleProcs) == 256);
static_assert(offsetof(FilterRecord, supportsDummyChannels) == 264);
static_assert(offsetof(FilterRecord, wantLayout) == 266);
static_assert(offsetof(FilterRecord, filterCase) == 268);
static_assert(offsetof(FilterRecord, dummyPlaneValue) == 270);
static_assert(offsetof(FilterRecord, premiereHook) == 272);
static_assert(offsetof(FilterRecord, advanceState) == 280);
static_assert(offsetof(FilterRecord, supportsAbsolute) == 288);
static_assert(offsetof(FilterRecord, wantsAbsolute) == 289);
static_assert(offsetof(FilterRecord, getPropertyObsolete) == 292);
static_assert(offsetof(FilterRecord, cannotUndo) == 300);
static_assert(offsetof(FilterRecord, supportsPadding) == 301);
static_assert(offsetof(FilterRecord, inputPadding) == 302);
static_assert(offsetof(FilterRecord, outputPadding) == 304);
static_assert(offsetof(FilterRecord, maskPadding) == 306);
static_assert(offsetof(FilterRecord, samplingSupport) == 308);
static_assert(offsetof(FilterRecord, inputRate) == 312);
static_assert(offsetof(FilterRecord, maskRate) == 316);
static_assert(offsetof(FilterRecord, colorServices) == 320);
static_assert(offsetof(FilterRecord, inLayerPlanes) == 328);
static_assert(offsetof(FilterRecord, outLayerPlanes) == 338);
static_assert(offsetof(FilterRecord, absLayerPlanes) == 348);
static_assert(offsetof(FilterRecord, inPreDummyPlanes) == 358);
static_assert(offsetof(FilterRecord, outPostDummyPlanes) == 364);
static_assert(offsetof(FilterRecord, inColumnBytes) == 368);
static_assert(offsetof(FilterRecord, inPlaneBytes) == 372);
static_assert(offsetof(FilterRecord, outColumnBytes) == 376);
static_assert(offsetof(FilterRecord, outPlaneBytes) == 380);
static_assert(offsetof(FilterRecord, imageServicesProcs) == 384);
static_assert(offsetof(FilterRecord, propertyProcs) == 392);
static_assert(offsetof(FilterRecord, inTileHeight) == 400);
static_assert(offsetof(FilterRecord, absTileHeight) == 408);
static_assert(offsetof(FilterRecord, outTileHeight) == 416);
static_assert(offsetof(FilterRecord, maskTileHeight) == 424);
static_assert(offsetof(FilterRecord, descriptorParameters) == 432);
static_assert(offsetof(FilterRecord, errorString) == 440);
static_assert(offsetof(FilterRecord, channelPortProcs) == 448);
static_assert(offsetof(FilterRecord, documentInfo) == 456);
static_assert(offsetof(FilterRecord, sSPBasic) == 464);
static_assert(offsetof(FilterRecord, plugInRef) == 472);
static_assert(offsetof(FilterRecord, depth) == 480);
static_assert(offsetof(FilterRecord, iCCprofileData) == 484);
static_assert(offsetof(FilterRecord, iCCprofileSize) == 492);
static_assert(offsetof(FilterRecord, canUseICCProfiles) == 496);
static_assert(offsetof(FilterRecord, hasImageScrap) == 500);
static_assert(offsetof(FilterRecord, bigDocumentData) == 504);
static_assert(offsetof(FilterRecord, input3DScene) == 512);
static_assert(offsetof(FilterRecord, output3DScene) == 520);
static_assert(offsetof(FilterRecord, createNewLayer) == 528);
static_assert(offsetof(FilterRecord, iCCWorkingProfileData) == 532);
static_assert(offsetof(FilterRecord, iCCWorkingProfileSize) == 540);
static_assert(offsetof(FilterRecord, bufferSpace64) == 544);
static_assert(offsetof(FilterRecord, maxSpace64) == 552);
static_assert(offsetof(FilterRecord, reserved) == 560);
// The total also catches a change to the length of the reserved tail, which no offset check
// reaches.
static_assert(sizeof(FilterRecord) == 608);

// Each suite check pins the first pointer's offset and one later pointer's, which together fix the
// header padding and the 8-byte pointer stride.
static_assert(sizeof(HandleProcs) == 72 && offsetof(HandleProcs, newProc) == 8 &&
              offsetof(HandleProcs, lockProc) == 40 && offsetof(HandleProcs, unlockProc) == 48);
static_assert(sizeof(BufferProcs) == 72 && offsetof(BufferProcs, allocateProc) == 8 &&
              offsetof(BufferProcs, freeProc) == 32 && offsetof(BufferProcs, spaceProc) == 40);
// reservedSourceSpaceInfo at 16 confirms the padding after the two Booleans, and selectorParameter
// at 48 confirms the union's 8-byte alignment.
static_assert(sizeof(ColorServicesInfo) == 56 && offsetof(ColorServicesInfo, selector) == 4 &&
              offsetof(ColorServicesInfo, resultGamutInfoValid) == 10 &&
              offsetof(ColorServicesInfo, reservedSourceSpaceInfo) == 16 &&
              offsetof(ColorServicesInfo, colorComponents) == 32 && offsetof(ColorServicesInfo, reserved) == 40 &&
              offsetof(ColorServicesInfo, selectorParameter) == 48);
static_assert(sizeof(PIDescriptorParameters) == 32 && offsetof(PIDescriptorParameters, descriptor) == 8 &&
              offsetof(PIDescriptorParameters, readDescriptorProcs) == 24);
static_assert(sizeof(ReadDescriptorProcs) == 152 && offsetof(ReadDescriptorProcs, getTextProc) == 64 &&
              offsetof(ReadDescriptorProcs, getPinnedUnitFloatProc) == 144);
static_assert(sizeof(WriteDescriptorProcs) == 136 && offsetof(WriteDescriptorProcs, putTextProc) == 56 &&
              offsetof(WriteDescriptorProcs, putScopedObjectProc) == 128);
static_assert(sizeof(BigDocumentStruct) == 92);
static_assert(sizeof(PropertyProcs) == 24 && offsetof(PropertyProcs, getPropertyProc) == 8);
// The 272 includes four bytes of tail padding past the 268 bytes of members.
static_assert(sizeof(AboutRecord) == 272 && offsetof(AboutRecord, reserved) == 24);

// Suite versions and sizes our host advertises and the module checks.
constexpr int16 kCurrentHandleProcsVersion = 1;
// Equals the eight pointers declared in HandleProcs.
constexpr int16 kCurrentHandleProcsCount = 8;
constexpr int16 kCurrentBufferProcsVersion = 2;
// Five spans allocateProc through spaceProc of the eight pointers BufferProcs declares.
constexpr int16 kCurrentBufferProcsCount = 5;
constexpr int16 kCurrentReadDescriptorProcsVersion = 0;
// Equals the eighteen pointers in ReadDescriptorProcs, counting the open and close entries.
constexpr int16 kCurrentReadDescriptorProcsCount = 18;
constexpr int16 kCurrentWriteDescriptorProcsVersion = 0;
// Equals the sixteen pointers in WriteDescriptorProcs, counting the open and close entries.
constexpr int16 kCurrentWriteDescriptorProcsCount = 16;
constexpr int16 kCurrentPropertyProcsVersion = 1;
// Equals the two pointers in PropertyProcs.
constexpr int16 kCurrentPropertyProcsCount = 2;

}  // namespace pi

// The one function a filter module exports.
extern "C" using PluginEntryProc = void (*)(pi::int16 selector, pi::FilterRecord* filterRecord, intptr_t* data,
                                            pi::int16* result);
