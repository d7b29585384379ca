// The PIPL found in the module file, checked against a layout assembled here by hand from the
// resource tables (not from the module's own generator). The AETE is read back through the host's
// parser in tests/host (ModuleInfo.RealModule...).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/Pipl.h"

namespace {

using namespace testsupport::pipl;
using pi::fourCC;

Bytes expectedPIPL() {
    return pipl({
        {fourCC("kind"), u32le(fourCC("8BFM"))},
        {fourCC("name"), pstrData("Noctiva...")},
        {fourCC("catg"), pstrData("**Hidden**")},
        {fourCC("vers"), Out().u16(0).u16(4).b},
        {fourCC("8664"), cstrData("ENTRYPOINT")},
        {fourCC("hstm"), Out().u32(0).u32(fourCC("qv06")).u32(fourCC("qv06")).u16(16013).u8(0).b},
        {fourCC("mode"), {0x10, 0x00}},
        {fourCC("enbl"), cstrData("in (PSHOP_ImageMode, RGBMode, RGB48Mode)")},
        {fourCC("flly"), {0x80}},
        {fourCC("fici"), [] { Out o; for (int i = 0; i < 7; ++i) o.u8(1).u8(1).u8(6).u8(0); return o.b; }()},
    });
}

Bytes dumpSection(const std::string& name) {
    const auto out = std::filesystem::temp_directory_path() / ("noctiva-" + name + "-" + std::to_string(::getpid()));
    const std::string cmd = "objcopy --dump-section " + name + "=" + out.string() + " " NOCTIVA_MODULE_PATH " /dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(out, std::ios::binary);
    Bytes bytes{std::istreambuf_iterator<char>(in), {}};
    std::filesystem::remove(out);
    return bytes;
}

TEST(Resources, PIPLSectionMatchesTheTable) { EXPECT_EQ(dumpSection("PIPL"), expectedPIPL()); }

}  // namespace
