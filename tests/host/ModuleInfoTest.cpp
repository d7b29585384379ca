// The module's resources read from its file as an image editor reads them, the refusal of images
// the module does not accept, and the parent window handed to the module.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "noctiva/host/Error.h"
#include "noctiva/host/Module.h"
#include "noctiva/host/ModuleInfo.h"
#include "noctiva/host/ParentWindow.h"
#include "noctiva/host/Session.h"
#include "lib/TestFiles.h"
#include "support/Pipl.h"
#include "support/Thrown.h"
#include "ui/Processes.h"

namespace fs = std::filesystem;
using namespace noctiva::host;

namespace {

using namespace testsupport::pipl;

// Builds the property list of a filter PIPL that the parser accepts as it stands. Tests change
// single entries by their position or key to reach one refusal at a time. The positions are fixed:
// 'kind' first, 'hstm' sixth (index 5), 'mode' seventh (index 6). The 'enbl' entry, when present,
// is always last. Passing std::nullopt for `enbl` leaves that property out, so the 'mode' flags
// alone decide which images are accepted.
std::vector<Prop> filterProps(const std::string& entry = "ENTRYPOINT",
                              const std::optional<std::string>& enbl = "in (PSHOP_ImageMode, RGBMode, RGB48Mode)") {
    // 'vers' 0x00040000 reads as interface 4.0, the version the host provides; 0x00040001 is
    // refused as 4.1. The 'hstm' class and id 'tst1' must match the event that aete() describes,
    // or parsing fails. 'fici' carries 28 bytes; 27 are refused as ending inside the filter cases.
    std::vector<Prop> p = {
        {pi::fourCC("kind"), u32le(pi::fourCC("8BFM"))},
        {pi::fourCC("name"), pstrData("Test...")},
        {pi::fourCC("catg"), pstrData("**Hidden**")},
        {pi::fourCC("vers"), u32le(0x00040000)},
        {pi::fourCC("8664"), cstrData(entry)},
        {pi::fourCC("hstm"), Out().u32(0).u32(pi::fourCC("tst1")).u32(pi::fourCC("tst1")).u16(16013).u8(0).b},
        {pi::fourCC("mode"), {0x10, 0x00}},
        {pi::fourCC("flly"), {0x80}},
        {pi::fourCC("fici"), Bytes(28, 1)},
    };
    // Appended last, so find() and index-based edits of the other properties are not shifted by
    // it.
    if (enbl) p.push_back({pi::fourCC("enbl"), cstrData(*enbl)});
    return p;
}

// Builds an AETE resource describing one suite with one event, 'tst1'/'tst1', which matches the
// terminology in filterProps(). The event's reply is typeNull and its direct parameter is
// typeImageReference with flags 0xB000. It has two parameters, "Parameter 1" and "Level", and the
// resource ends with a single enumeration.
Bytes aete() {
    Out o;
    // The byte at index 2 is the AETE version; setting it to 2 makes the parser refuse the
    // resource.
    o.u16(1).u8(1).u8(0).u16(0).u16(0).u16(1);
    o.pstr("Suite").pstr("about").u32(pi::fourCC("tst1")).u16(1).u16(1).u16(1);
    o.pstr("Test").pstr("an event").u32(pi::fourCC("tst1")).u32(pi::fourCC("tst1"));
    // Reply type with an empty description and no flags, then the direct parameter's type and
    // flags, then the parameter count of 2.
    o.u32(pi::typeNull).pstr("").u16(0).u32(pi::typeImageReference).pstr("").u16(0xB000).u16(2);
    o.pstr("Parameter 1").u32(pi::keyPar1).u32(pi::typeText).pstr("").u16(0);
    o.pstr("Level").u32(pi::fourCC("levl")).u32(pi::typeInteger).pstr("how much").u16(0x8000);
    // After the event come the counts of the suite's sections.
    o.u16(0).u16(0).u16(1);  // classes, operators, one enumeration
    o.u32(pi::fourCC("Enmr")).u16(1).pstr("one").u32(pi::fourCC("one ")).pstr("");
    return o.b;
}

// A minimal ELF64 file: header, section contents, the name table, then the section table last, so
// that any truncation cuts into the table.
Bytes elf(std::vector<std::pair<std::string, Bytes>> sections) {
    // The section-name table is added as the last section. It starts with one zero byte, so name
    // offset 0 is the empty name of the null section header.
    sections.emplace_back(".shstrtab", Bytes(1, 0));
    // One extra header because ELF section index 0 is the reserved null section, which stays all
    // zero; section i of the list goes to header i + 1.
    std::vector<Elf64_Shdr> headers(sections.size() + 1);
    // Each name, ".shstrtab" included, is appended to the name table, and its starting offset is
    // recorded as sh_name. This must finish before the contents are laid out, because the name
    // table's size grows here.
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // Bound inside the loop to the last section, the name table itself, which this loop keeps
        // growing.
        Bytes& names = sections.back().second;
        headers[i + 1].sh_name = std::uint32_t(names.size());
        names.insert(names.end(), sections[i].first.begin(), sections[i].first.end());
        names.push_back(0);
    }
    // Reserves room for the ELF header, which is copied in once the section table's offset is
    // known.
    Bytes file(sizeof(Elf64_Ehdr));
    for (std::size_t i = 0; i < sections.size(); ++i) {
        Elf64_Shdr& h = headers[i + 1];
        // Only the last section, the name table, is a string table; every other section is plain
        // file contents.
        h.sh_type = i + 1 < sections.size() ? SHT_PROGBITS : SHT_STRTAB;
        h.sh_offset = file.size();
        h.sh_size = sections[i].second.size();
        file.insert(file.end(), sections[i].second.begin(), sections[i].second.end());
    }
    while (file.size() % 8) file.push_back(0);

    // Describes a little-endian 64-bit x86-64 shared object. These are the fields the
    // malformed-file cases alter one at a time.
    Elf64_Ehdr e{};
    std::memcpy(e.e_ident, ELFMAG, SELFMAG);
    e.e_ident[EI_CLASS] = ELFCLASS64;
    e.e_ident[EI_DATA] = ELFDATA2LSB;
    e.e_ident[EI_VERSION] = EV_CURRENT;
    e.e_type = ET_DYN;
    e.e_machine = EM_X86_64;
    e.e_version = EV_CURRENT;
    e.e_ehsize = sizeof(Elf64_Ehdr);
    e.e_shentsize = sizeof(Elf64_Shdr);
    e.e_shnum = std::uint16_t(headers.size());
    // The name table is the last header, matching the order in which the sections were laid out.
    e.e_shstrndx = std::uint16_t(headers.size() - 1);
    // The section table follows the padded contents, so it ends the file.
    e.e_shoff = file.size();
    std::memcpy(file.data(), &e, sizeof e);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(headers.data());
    file.insert(file.end(), raw, raw + headers.size() * sizeof(Elf64_Shdr));
    return file;
}

using vek::testing::TempDir;

// Writes `data` to `name` inside `dir`, replacing any file already there. The temporary stream is
// closed at the end of its statement, so the bytes are on disk when the path is returned.
fs::path writeBytes(const TempDir& dir, const std::string& name, const Bytes& data) {
    const fs::path p = dir / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return p;
}

// The reason of the HostError `f` throws; empty if it throws none.
template <typename F>
std::string errorOf(F&& f) {
    const auto e = testsupport::thrown<HostError>(f);
    return e ? e->reason() : std::string();
}

// Parses a PIPL, and an AETE when one is given, as the resources of a module called "test". With
// no AETE, the parser receives an empty optional rather than an empty span.
ModuleInfo parse(const Bytes& p, const std::optional<Bytes>& a = std::nullopt) {
    std::optional<std::span<const std::uint8_t>> aeteSpan;
    if (a) aeteSpan = std::span<const std::uint8_t>(*a);
    return parseModuleResources("test", p, aeteSpan);
}


#ifdef NOCTIVA_MODULE_PATH
// The PIPL's bytes are pinned in tests/plugin and the parser's reading of every field is checked
// below on built resources; what only the real module shows is its AETE and its refusal message.
TEST(ModuleInfo, RealModuleDeclaresOneTextParameterAndRefusesGray) {
    // Built only when the real module's path is defined at compile time; loading reads its
    // resources and resolves its entry point.
    const Module module = Module::load(NOCTIVA_MODULE_PATH);
    ASSERT_NE(module.info(), nullptr);
    EXPECT_NE(module.entry(), nullptr);
    const ModuleInfo& info = *module.info();
    ASSERT_TRUE(info.event);
    const auto& e = *info.event;
    EXPECT_EQ(std::tuple(e.name, e.eventClass, e.eventId, e.replyType, e.directParameterType, e.directParameterFlags),
              std::tuple("Noctiva", pi::fourCC("qv06"), pi::fourCC("qv06"), pi::typeNull, pi::typeImageReference, 0xB000));
    ASSERT_EQ(e.parameters.size(), 1u);
    const auto& p = e.parameters[0];
    EXPECT_EQ(std::tuple(p.name, p.key, p.type, p.flags), std::tuple("Parameter 1", pi::keyPar1, pi::typeText, 0));

    // An empty result means the image is accepted. A refusal carries the module's name, the
    // rejected mode and depth, and the list of what the module does support.
    const auto refusal = checkImageSupported(info, pi::plugInModeGrayScale, 8);
    ASSERT_TRUE(refusal);
    EXPECT_STREQ(refusal->what(),
                 "Noctiva...: this filter does not support Gray 8-bit images (it supports RGB 8-bit, RGB 16-bit)");
    EXPECT_FALSE(checkImageSupported(info, pi::plugInModeRGB48, 16));
}
#endif

// The fake module given a PIPL of our own with objcopy: the entry point comes from the PIPL, and
// an image the expression refuses never reaches the module.
TEST(ModuleInfo, PiplAddedToFakeModuleDecidesEntryAndModes) {
    // The test copies the fake module and adds a PIPL section to it, so it cannot run without
    // objcopy.
    if (!runShell("objcopy --version > /dev/null 2>&1")) GTEST_SKIP() << "objcopy is missing";
    TempDir dir;
    auto withPipl = [&](const std::string& name, const Bytes& resource) {
        const fs::path section = writeBytes(dir, name + ".pipl", resource);
        const fs::path module = dir.path() / (name + ".so");
        // The alloc flag places the added section in the module's loaded image alongside its file
        // contents.
        const std::string cmd = "objcopy --add-section PIPL=" + section.string() +
                                " --set-section-flags PIPL=alloc " + std::string(FAKE_MODULE_PATH) + " " +
                                module.string() + " 2>/dev/null";
        EXPECT_TRUE(runShell(cmd)) << cmd;
        return module;
    };

    // This module's enable expression accepts only Gray, so the 8-bit RGB image built below must
    // be refused.
    const fs::path grayOnly = withPipl("gray", pipl(filterProps("ENTRYPOINT", "PSHOP_ImageMode == GrayScaleMode")));
    const Module gray = Module::load(grayOnly);
    Image image(4, 3, 3, 8);
    const Image before = image;
    RunOptions options;
    // The run does not open a parent window, so it needs no X display.
    options.parentWindow = false;
    EXPECT_EQ(testsupport::thrownWhat<HostError>([&] { runFilter(gray, image, options); }),
              "Test...: this filter does not support RGB 8-bit images (it supports Gray 8-bit)");
    // The image is unchanged after the refusal, which shows the module was never called.
    EXPECT_EQ(image, before);

    const Module rgb = Module::load(withPipl("rgb", pipl(filterProps())));
    const RunResult r = runFilter(rgb, image, options);
    EXPECT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(image.at(0, 0, 0), 255);  // inverted

    // The PIPL names an entry point the fake module lacks, so loading itself fails with the name
    // in the reason.
    const std::string missing = errorOf([&] { Module::load(withPipl("missing", pipl(filterProps("NoSuchEntry")))); });
    EXPECT_NE(missing.find("no entry point NoSuchEntry"), std::string::npos) << missing;
}

// Each case is a mode number and depth checked against one expression. The cases cover
// comparisons, `in` lists, negation, precedence, literals and free whitespace.
TEST(ModuleInfo, EnableExpressions) {
    struct Case {
        const char* text;
        pi::int16 mode;
        int depth;
        bool expected;
    };
    const Case cases[] = {
        {"in (PSHOP_ImageMode, RGBMode, RGB48Mode)", 3, 8, true},
        {"in (PSHOP_ImageMode, RGBMode, RGB48Mode)", 11, 16, true},
        {"in (PSHOP_ImageMode, RGBMode, RGB48Mode)", 1, 8, false},
        {"in(PSHOP_ImageMode,GrayScaleMode)", 1, 8, true},
        {"PSHOP_ImageMode == RGBMode", 3, 8, true},
        {"PSHOP_ImageMode == RGBMode", 4, 8, false},
        {"PSHOP_ImageMode != RGBMode", 4, 8, true},
        {"PSHOP_ImageDepth == 16", 11, 16, true},
        {"PSHOP_ImageDepth == 16", 3, 8, false},
        {"PSHOP_ImageDepth <= 8 && PSHOP_ImageDepth >= 8", 3, 8, true},
        {"PSHOP_ImageDepth < 16 || PSHOP_ImageDepth > 16", 11, 16, false},
        {"PSHOP_ImageMode == RGBMode || PSHOP_ImageMode == CMYKMode", 4, 8, true},
        {"PSHOP_ImageMode == RGBMode && PSHOP_ImageDepth == 16", 3, 8, false},
        {"!(PSHOP_ImageMode == GrayScaleMode)", 3, 8, true},
        {"! in (PSHOP_ImageMode, BitmapMode, IndexedColorMode)", 2, 8, false},
        // && binds tighter than ||.
        {"true || false && false", 3, 8, true},
        {"(true || false) && false", 3, 8, false},
        {"true", 1, 8, true},
        {"false", 3, 8, false},
        {"in (PSHOP_ImageMode, Gray32Mode, RGB96Mode)", 17, 32, true},
        {"in (PSHOP_ImageMode, DeepMultichannelMode, Duotone16Mode)", 14, 16, true},
        {"  PSHOP_ImageMode\t==\n3  ", 3, 8, true},
    };
    // Parsing and evaluating are separate steps, so one parsed expression could be evaluated for
    // many images.
    for (const Case& c : cases)
        EXPECT_EQ(EnableExpression::parse(c.text).evaluate(c.mode, c.depth), c.expected)
            << c.text << " mode " << c.mode << " depth " << c.depth;
}

TEST(ModuleInfo, MalformedEnableExpressionsAreRefused) {
    // The nesting of 200 parentheses, the chain of 5001 terms and the 500 negations must each be
    // refused as too large, not evaluated.
    const std::string deep = std::string(200, '(') + "true" + std::string(200, ')');
    std::string chain = "true";
    for (int i = 0; i < 5000; ++i) chain += " && true";
    std::string nots(500, '!');
    nots += "true";
    // Each text must raise std::invalid_argument. The cases include an empty text, a malformed
    // `in`, a dangling operator, unbalanced parentheses, unknown names, an unsupported variable,
    // an oversized number, single `=` and `&`, and a trailing comma.
    for (const std::string text : {"", "in (PSHOP_ImageMode)", "in PSHOP_ImageMode, RGBMode", "PSHOP_ImageMode ==",
                                   "(RGBMode", "RGBMode)", "FooMode", "PSHOP_ImageWidth > 3", "99999999999",
                                   "PSHOP_ImageMode = RGBMode", "RGBMode & RGBMode", "in (1, 2,)", deep.c_str(),
                                   chain.c_str(), nots.c_str()})
        EXPECT_THROW(EnableExpression::parse(text), std::invalid_argument) << text.substr(0, 60);
}

TEST(ModuleInfo, ModeFlagsDecideWithoutExpression) {
    auto props = filterProps("ENTRYPOINT", std::nullopt);
    // Index 6 is 'mode'. Its two flag bytes are replaced so that four modes are accepted, listed
    // in the order shown in the supported-modes text.
    props[6].data = {0x50, 0x30};  // Gray and RGB; Gray16 and RGB48
    const ModuleInfo info = parse(pipl(props));
    EXPECT_FALSE(info.enable);
    EXPECT_EQ(info.supportedModesText(), "Gray 8-bit, RGB 8-bit, Gray 16-bit, RGB 16-bit");
    EXPECT_FALSE(info.supportsMode(pi::plugInModeCMYKColor, 8));
    // A mode whose flag would lie beyond the two bytes given is simply unsupported, not an error.
    EXPECT_FALSE(info.supportsMode(pi::plugInModeRGB96, 32));  // past the flag bytes
    EXPECT_FALSE(info.supportsMode(-1, 8));

    // Removing 'mode' while 'enbl' is also absent leaves a module that accepts nothing; the
    // refusal then says so.
    props.erase(props.begin() + 6);  // no 'mode' and no 'enbl': nothing is accepted
    const ModuleInfo none = parse(pipl(props));
    EXPECT_EQ(checkImageSupported(none, pi::plugInModeRGBColor, 8)->reason(),
              "this filter does not support RGB 8-bit images (it supports no image mode)");
}

TEST(ModuleInfo, OtherVendorsUnknownKeysAndUnpaddedLengthsAreSkipped) {
    auto props = filterProps();
    // A 'kind' under another vendor is placed first; the parser must pass over it and take the
    // later 'kind'.
    props.insert(props.begin(), Prop(pi::fourCC("kind"), u32le(pi::fourCC("8BPF")), pi::fourCC("ABCD")));
    props.push_back({pi::fourCC("prty"), u32le(0)});
    props.push_back({pi::fourCC("zzzz"), Bytes(13, 0xEE)});
    // The insertion shifted indexes by one, so index 3 is now 'catg'. Its stored length of 11
    // differs from its padded data, and the next property must still be found.
    props[3].storedLength = 11;  // "**Hidden**": 11 bytes, padded to 12 in the file
    const ModuleInfo info = parse(pipl(props), aete());
    // A category of "**Hidden**" makes the module hidden, and the 'flly' flag makes it support
    // filter layers.
    EXPECT_EQ(std::tuple(info.kind, info.name, info.category, info.hidden(), info.entryPoint, info.supportsFilterLayers()),
              std::tuple(pi::fourCC("8BFM"), "Test...", "**Hidden**", true, "ENTRYPOINT", true));
    ASSERT_TRUE(info.terminology && info.event);
    EXPECT_EQ(info.terminology->terminologyId, 16013);
    EXPECT_EQ(info.event->suiteName, "Suite");
    ASSERT_EQ(info.event->parameters.size(), 2u);
    const auto& p = info.event->parameters[1];
    EXPECT_EQ(std::tuple(p.name, p.type, p.flags), std::tuple("Level", pi::typeInteger, 0x8000));
}

TEST(ModuleInfo, MalformedPiplsGiveClearReasons) {
    // Starts from the valid property list, applies one change, and builds the PIPL from the
    // result.
    auto with = [](auto change) {
        auto props = filterProps();
        change(props);
        return pipl(props);
    };
    // Finds a property by key so cases stay correct whichever position the property holds.
    auto find = [](std::vector<Prop>& props, const char (&key)[5]) -> Prop& {
        for (Prop& p : props)
            if (p.key == pi::fourCC(key)) return p;
        throw std::logic_error("no such property");
    };
    struct Case {
        Bytes resource;
        const char* reason;
    };
    // The optional arguments to pipl() override the signature, the version and the property count,
    // in that order.
    const Case cases[] = {
        {Bytes{}, "PIPL ends inside the header (offset 0)"},
        {pipl(filterProps(), 0), "PIPL starts with 0, not 1"},
        {pipl(filterProps(), 1, 1), "PIPL version 1 is not supported (only 0)"},
        {pipl(filterProps(), 1, 0, 0x7fffffff), "PIPL claims 2147483647 properties"},
        {pipl(filterProps(), 1, 0, -1), "PIPL claims -1 properties"},
        {with([&](auto& p) { find(p, "name").storedLength = 0x7fffffff; }), "PIPL property 'name' claims 2147483647 bytes"},
        {with([&](auto& p) { find(p, "name").storedLength = -4; }), "PIPL property 'name' claims -4 bytes"},
        {with([&](auto& p) { find(p, "kind").data = u32le(pi::fourCC("8BFF")); }),
         "not a filter module (kind '8BFF', a filter is '8BFM')"},
        {with([&](auto& p) { find(p, "kind").vendor = pi::fourCC("ABCD"); }), "PIPL does not say what kind"},
        {with([&](auto& p) { find(p, "kind").data.clear(); }), "PIPL property 'kind' ends inside the kind"},
        {with([&](auto& p) { find(p, "vers").data = u32le(0x00040001); }),
         "module needs filter interface 4.1; this host provides 4.0"},
        {with([&](auto& p) { find(p, "vers").data = u32le(0x00050000); }), "module needs filter interface 5.0"},
        {with([&](auto& p) { find(p, "vers").key = pi::fourCC("verz"); }), "PIPL has no interface version ('vers')"},
        {with([&](auto& p) { find(p, "8664").key = pi::fourCC("wx86"); }), "PIPL names no x86-64 entry point ('8664')"},
        {with([&](auto& p) { find(p, "8664").data = cstrData(""); }), "PIPL names no x86-64 entry point ('8664')"},
        {with([&](auto& p) { find(p, "8664").data = {'E', 'N', 'T', 'R'}; }),
         "PIPL property '8664': unterminated entry point name"},
        {with([&](auto& p) { find(p, "name").data = {40, 'a', 'b'}; }), "PIPL property 'name' ends inside the name"},
        {with([&](auto& p) { find(p, "hstm").data.resize(12); }), "PIPL property 'hstm' ends inside the terminology id"},
        {with([&](auto& p) {
             // The stored length must shrink with the data, or the property would claim bytes it
             // does not have.
             find(p, "fici").data.resize(27);
             find(p, "fici").storedLength = 27;
         }), "PIPL property 'fici' ends inside the filter cases"},
        {with([&](auto& p) { find(p, "enbl").data = cstrData("in (PSHOP_ImageMode, FooMode)"); }),
         "enable expression \"in (PSHOP_ImageMode, FooMode)\": unknown name 'FooMode' at character 22"},
    };
    for (const Case& c : cases) {
        // rfind with position 0 checks that the reason starts with the expected text, so further
        // detail after it is allowed.
        const std::string reason = errorOf([&] { parse(c.resource); });
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << "got: " << reason << "\nwanted: " << c.reason;
    }
}

TEST(ModuleInfo, TerminologyMustNameAnEventOfTheAete) {
    auto props = filterProps();
    // 'hstm' now names an event 'othr'/'othr' that the AETE does not describe.
    props[5].data = Out().u32(0).u32(pi::fourCC("othr")).u32(pi::fourCC("othr")).u16(16013).u8(0).b;
    EXPECT_EQ(errorOf([&] { parse(pipl(props), aete()); }),
              "AETE describes no event 'othr'/'othr', which the PIPL terminology names");
    // The mismatch is an error only when an AETE is present; without one, the module simply has no
    // event.
    EXPECT_FALSE(parse(pipl(props)).event);  // without an AETE there is simply no event

    Bytes wrongVersion = aete();
    // Index 2 is the AETE version byte.
    wrongVersion[2] = 2;
    EXPECT_EQ(errorOf([&] { parse(pipl(filterProps()), wrongVersion); }), "AETE version 2 is not supported (only 1)");
}

// Every prefix of a valid resource, and of a valid module file, is refused with a reason.
TEST(ModuleInfo, TruncatedResourcesAndFilesAreRefusedAtEveryLength) {
    const Bytes p = pipl(filterProps());
    const Bytes a = aete();
    // The untruncated pair must parse, so each refusal below is caused by the cut and nothing
    // else.
    ASSERT_NO_THROW(parse(p, a));
    for (std::size_t n = 0; n < p.size(); ++n)
        EXPECT_FALSE(errorOf([&] { parse(Bytes(p.begin(), p.begin() + std::ptrdiff_t(n))); }).empty()) << n;
    for (std::size_t n = 0; n < a.size(); ++n)
        EXPECT_FALSE(errorOf([&] { parse(p, Bytes(a.begin(), a.begin() + std::ptrdiff_t(n))); }).empty()) << n;

    TempDir dir;
    // The module file holds the resources as sections named PIPL and AETE, placed after an
    // unrelated .text section.
    const Bytes file = elf({{".text", Bytes(40, 0x90)}, {"PIPL", p}, {"AETE", a}});
    const fs::path whole = writeBytes(dir, "whole.so", file);
    const ModuleInfo info = readModuleInfo(whole);
    EXPECT_EQ(info.name, "Test...");
    ASSERT_TRUE(info.event);
    EXPECT_EQ(info.event->name, "Test");
    // The section table comes last, so every shorter file cuts the table or something before it;
    // each cut file is removed after it is checked.
    for (std::size_t n = 0; n < file.size(); ++n) {
        const fs::path f = writeBytes(dir, "cut" + std::to_string(n), Bytes(file.begin(), file.begin() + std::ptrdiff_t(n)));
        EXPECT_FALSE(errorOf([&] { readModuleInfo(f); }).empty()) << n;
        fs::remove(f);
    }
}

TEST(ModuleInfo, MalformedElfFilesGiveClearReasons) {
    // The file's sections are PIPL at index 1 and the name table at index 2.
    const Bytes good = elf({{"PIPL", pipl(filterProps())}});
    // The file with the structure T at `offset` changed.
    const auto patched = []<class T>(Bytes f, std::size_t offset, auto change) {
        T t;
        std::memcpy(&t, f.data() + offset, sizeof t);
        change(t);
        std::memcpy(f.data() + offset, &t, sizeof t);
        return f;
    };
    // Edits the ELF header of `good`, or of `f` when one is given, so a header change can be
    // combined with a section change.
    auto header = [&](auto change, Bytes f = {}) { return patched.operator()<Elf64_Ehdr>(f.empty() ? good : f, 0, change); };
    // Section 1 is the PIPL, the last one the name table.
    auto section = [&](std::size_t index, auto change) {
        Elf64_Ehdr e;
        std::memcpy(&e, good.data(), sizeof e);
        // Finds the section table through the header's e_shoff, then steps to header `index`.
        return patched.operator()<Elf64_Shdr>(good, e.e_shoff + index * sizeof(Elf64_Shdr), change);
    };
    struct Case {
        Bytes file;
        const char* reason;
    };
    const Case cases[] = {
        {Bytes{}, "empty file, not an ELF module"},
        {Out().str("#!/bin/sh\necho not a module\n").b, "not an ELF file"},
        {Bytes{0x7f, 'E', 'L'}, "not an ELF file"},
        {header([](Elf64_Ehdr& e) { e.e_ident[EI_CLASS] = ELFCLASS32; }), "not a 64-bit ELF file"},
        {header([](Elf64_Ehdr& e) { e.e_ident[EI_DATA] = ELFDATA2MSB; }), "not a little-endian ELF file"},
        {Bytes(good.begin(), good.begin() + 40), "truncated ELF header"},
        {header([](Elf64_Ehdr& e) { e.e_shoff = 0; }), "no PIPL resource"},
        {header([](Elf64_Ehdr& e) { e.e_shoff = ~0ull - 8; }), "ELF section table lies outside the file"},
        {header([](Elf64_Ehdr& e) { e.e_shnum = 0xFFFF; }), "ELF section table lies outside the file"},
        {header([](Elf64_Ehdr& e) { e.e_shentsize = 40; }), "unexpected ELF section header size 40"},
        {header([](Elf64_Ehdr& e) { e.e_shstrndx = 200; }), "ELF file has no section name table"},
        // A section count of 0 defers to the first section header's size.
        {header([](Elf64_Ehdr& e) { e.e_shnum = 0; }, section(0, [](Elf64_Shdr& s) { s.sh_size = ~0ull / 2; })),
         "ELF section table lies outside the file"},
        {section(1, [](Elf64_Shdr& s) { s.sh_offset = ~0ull - 4; }), "section PIPL lies outside the file"},
        {section(1, [](Elf64_Shdr& s) { s.sh_size = ~0ull; }), "section PIPL lies outside the file"},
        {section(1, [](Elf64_Shdr& s) { s.sh_type = SHT_NOBITS; }), "section PIPL has no contents in the file"},
        {section(1, [](Elf64_Shdr& s) { s.sh_name = 0x7fffffff; }), "no PIPL resource"},
        {section(2, [](Elf64_Shdr& s) { s.sh_size = 7; }), "unterminated ELF section name"},
        {section(2, [](Elf64_Shdr& s) { s.sh_offset = 1ull << 40; }), "ELF section name table lies outside the file"},
    };
    // Each case is written to its own file and read like a module; the reason must start with the
    // expected text.
    TempDir dir;
    int i = 0;
    for (const Case& c : cases) {
        const fs::path f = writeBytes(dir, "case" + std::to_string(i++), c.file);
        const std::string reason = errorOf([&] { readModuleInfo(f); });
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << "case " << i - 1 << " got: " << reason << "\nwanted: " << c.reason;
    }
    // A missing file is refused before any ELF check.
    EXPECT_EQ(errorOf([&] { readModuleInfo(dir.path() / "absent.so"); }).rfind("cannot read module file", 0), 0u);
}

// Shared with windowEntry, which is passed as a plain function pointer and cannot capture. A value
// of -1 means Prepare was never seen.
std::intptr_t gSeenWindow = -1;
// xwininfo's output for the window, taken while the run was still on; empty when no query was
// made.
std::optional<std::string> gWindowInfo;
// The display windowEntry queries. It stays empty except during the test that starts its own X
// server, so no other run queries a display.
std::string gDisplay;

// Records the parent window at Prepare and asks the X server about it while the run is on.
void windowEntry(pi::int16 selector, pi::FilterRecord* record, intptr_t*, pi::int16* result) {
    // Only Prepare is examined; every selector returns noErr, so the run always succeeds.
    if (selector == pi::filterSelectorPrepare) {
        pi::PlatformData* platform = record->platformData;
        // Records 0 or a window id from the host's platform data; -1 stands for platform data that
        // is absent.
        gSeenWindow = platform ? platform->hwnd : -1;
        // The window is queried now because the host destroys it once the run is over.
        if (gSeenWindow > 0 && !gDisplay.empty())
            gWindowInfo = runShell("xwininfo -display " + gDisplay + " -id " + std::to_string(gSeenWindow));
    }
    *result = pi::noErr;
}

TEST(ParentWindow, NoDisplayGivesZero) {
    // With DISPLAY unset, no parent window can be opened.
    vek::testing::ScopedEnv none("DISPLAY", nullptr);
    EXPECT_FALSE(ParentWindow::open());
    Image image(2, 2, 3, 8);
    gSeenWindow = -1;
    const RunResult r = runFilter(&windowEntry, image);
    EXPECT_TRUE(r.ok()) << r.message();
    // The module and the run result both report window 0 when no window was opened.
    EXPECT_EQ(gSeenWindow, 0);
    EXPECT_EQ(r.parentWindow, 0);

    // A display that cannot be reached must also give no window rather than an error.
    vek::testing::ScopedEnv unreachable("DISPLAY", ":9999");  // nothing listens there
    EXPECT_FALSE(ParentWindow::open());
}

TEST(ParentWindow, DisplayGivesAWindowForTheRunOnly) {
    if (!runShell("command -v Xvfb >/dev/null && command -v xwininfo >/dev/null")) GTEST_SKIP() << "Xvfb or xwininfo missing";
    // Starts a private X server; an empty display name means it failed to start.
    XvfbServer server;
    if (server.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    vek::testing::ScopedEnv display("DISPLAY", server.display().c_str());
    // Set only for this test, so that windowEntry queries the window during the run.
    gDisplay = server.display();
    gSeenWindow = -1;
    gWindowInfo.reset();
    Image image(2, 2, 3, 8);
    const RunResult r = runFilter(&windowEntry, image);
    EXPECT_TRUE(r.ok()) << r.message();
    EXPECT_GT(gSeenWindow, 0);
    // The run reports the same window it handed to the module.
    EXPECT_EQ(r.parentWindow, gSeenWindow);
    ASSERT_TRUE(gWindowInfo);
    // The query found a window whose name is "noctiva host".
    EXPECT_NE(gWindowInfo->find("\"noctiva host\""), std::string::npos) << *gWindowInfo;
    // Destroyed with the run.
    EXPECT_FALSE(runShell("xwininfo -display " + gDisplay + " -id " + std::to_string(gSeenWindow) + " 2>/dev/null"));

    // Even with a display available, turning the parent window off hands the module 0.
    RunOptions noWindow;
    noWindow.parentWindow = false;
    gSeenWindow = -1;
    EXPECT_TRUE(runFilter(&windowEntry, image, noWindow).ok());
    EXPECT_EQ(gSeenWindow, 0);
    // Cleared so that later runs do not try to query a server that has stopped.
    gDisplay.clear();
}

}  // namespace
