// The configuration store: groups and typed properties in memory; reading and writing its format
// (round trips, the written form, lenient reading) and malformed input of every kind (never a throw
// or crash; a failed load leaves the store as it was).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <climits>
#include <functional>

#include "config/Configuration.h"
#include "lib/TestFiles.h"
#include "lib/debug/LogCapture.h"
#include "lib/xml/XmlDocumentRapid.h"

namespace {

using vek::debug::LogCapture;
using vek::plugin_common::Configuration;
using vek::testing::readFile;
using vek::testing::TempDir;
using vek::testing::writeFile;
using vek::text::FastString;
using vek::time::Timestamp;
using Strings = std::vector<std::string>;
using Names = std::vector<FastString>;

// ---- The store in memory

TEST(Configuration, GroupsKeepOrderAndMayShareNames) {
    // LogCapture records the warnings and failed assertions logged while it lives, which the
    // expectations below read.
    LogCapture log;
    Configuration c;
    // addGroup appends and returns the new index even for a name already present; an empty name is
    // refused with -1 and an assertion.
    EXPECT_EQ(c.addGroup("ui"), 0);
    EXPECT_EQ(c.addGroup("paths"), 1);
    EXPECT_EQ(c.addGroup("ui"), 2);
    EXPECT_EQ(c.addGroup(""), -1);
    EXPECT_EQ(log.assertions(), Strings{"!groupName.empty()"});

    EXPECT_EQ(c.getGroupIndex("paths"), 1);
    // -2 tells a name held by more than one group apart from -1, a name held by none.
    EXPECT_EQ(c.getGroupIndex("ui"), -2);
    EXPECT_EQ(c.getGroupIndex("UI"), -1);  // case matters
    EXPECT_EQ(c.getGroupIndex(""), -1);
    EXPECT_EQ(c.getGroupNames(), (Names{"ui", "paths", "ui"}));

    // Name access to a shared name fails, index access works.
    EXPECT_FALSE(c.setProperty("ui", "language", "de"));
    EXPECT_FALSE(c.removeGroup("ui"));
    EXPECT_TRUE(c.setProperty(2, "language", "fr"));
    EXPECT_EQ(c.getPropertyAsString(2, "language"), "fr");
    // The failed name lookup falls back to the given default.
    EXPECT_EQ(c.getPropertyAsString("ui", "language", "none"), "none");
    EXPECT_FALSE(c.hasProperty("ui", "language"));
    EXPECT_TRUE(c.hasProperty(2, "language"));

    // Removing index 0 moves "paths" to 0 and the second "ui" to 1, now the only one, so name
    // access works again.
    EXPECT_TRUE(c.removeGroup(0));
    EXPECT_EQ(c.getGroupIndex("ui"), 1);
    EXPECT_EQ(c.getPropertyAsString("ui", "language"), "fr");  // the list moved with its name
    // Indices past the end or below 0 are refused.
    EXPECT_FALSE(c.removeGroup(5));
    EXPECT_FALSE(c.removeGroup(-1));
    EXPECT_TRUE(c.removeGroup("paths"));
    EXPECT_EQ(c.getGroupName(0), "ui");
}

TEST(Configuration, SettersCheckNameGroupAndIndex) {
    LogCapture log;
    Configuration c;
    // The last argument false forbids creating the group, so nothing is set and no group appears.
    EXPECT_FALSE(c.setProperty("g", "p", 1, false));  // no group and not asked to create it
    EXPECT_EQ(c.getGroupIndex("g"), -1);
    EXPECT_TRUE(c.setProperty("g", "p", 1));
    // Setting an existing name replaces its value; the group still holds one name.
    EXPECT_TRUE(c.setProperty("g", "p", 2));  // replaces
    EXPECT_EQ(c.getPropertyAsInt("g", "p"), 2);
    EXPECT_EQ(c.getPropertyNames("g").size(), 1u);
    // Cleared so the check below sees only the assertions of the three calls that follow.
    log.clear();

    EXPECT_FALSE(c.setProperty("g", "", 1));
    // A negative index trips the same bound check as 7.
    EXPECT_FALSE(c.setProperty(7, "p", 1));
    EXPECT_FALSE(c.setProperty(-1, "p", 1));
    EXPECT_EQ(log.assertions(), (Strings{"!propertyName.empty()", "groupIndex < _groupsPropertyLists.size()",
                                         "groupIndex < _groupsPropertyLists.size()"}));
    // An index with no group gives an empty name.
    EXPECT_EQ(c.getGroupName(3), "");
    // The literal must reach the string setter and not the bool one through the standard
    // pointer-to-bool conversion.
    c.setProperty("g", "s", "text");  // a literal must not be taken for a bool
    EXPECT_EQ(c.getPropertyAsString("g", "s"), "text");
}

// Each getter, asked for a property holding another type, gives its default and logs its text.
TEST(Configuration, GettersNeverConvertAndSayWhy) {
    Configuration c;
    c.setProperty("g", "int", int32_t{-5});
    c.setProperty("g", "str", "x");
    // returnsDefault calls one getter with a default and is true when that default came back.
    struct Case {
        std::function<bool(const Configuration&, const char*)> returnsDefault;
        const char* property;
        const char* type;
    };
    const Case cases[] = {
        {[](auto& c, auto p) { return c.getPropertyAsInt("g", p, 42) == 42; }, "str", "int"},
        {[](auto& c, auto p) { return c.getPropertyAsUnsignedInt("g", p, 42u) == 42u; }, "int", "unsigned int"},
        {[](auto& c, auto p) { return c.getPropertyAsLong("g", p, 42L) == 42L; }, "int", "long"},
        {[](auto& c, auto p) { return c.getPropertyAsFloat("g", p, 4.5f) == 4.5f; }, "int", "float"},
        {[](auto& c, auto p) { return c.getPropertyAsDouble("g", p, 4.5) == 4.5; }, "int", "double"},
        {[](auto& c, auto p) { return c.getPropertyAsBool("g", p, true); }, "int", "bool"},
        {[](auto& c, auto p) { return c.getPropertyAsString("g", p, "d") == "d"; }, "int", "vek::utf8string"},
        {[](auto& c, auto p) { return c.getPropertyAsFloatArray("g", p, {1.f}) == std::vector<float>{1.f}; }, "int",
         "std::vector<float>"},
        {[](auto& c, auto p) { return c.getPropertyAsStringArray("g", p, {"d"}).size() == 1; }, "int",
         "std::vector<vek::utf8string>"},
        {[](auto& c, auto p) {
             // A property absent from the group gives the same conversion warning as one holding
             // another type.
             return c.getPropertyAsTimestamp("g", p, Timestamp::fromSecondsSinceEpoch(9)).secondsSinceEpoch() == 9;
         },
         "missing", "Timestamp"},
    };
    for (const Case& k : cases) {
        // The exact warning each getter logs; k.type is the name that getter gives for its type.
        const std::string warning = std::string("Couldn't convert (boost::any_cast) the property '") + k.property +
                                    "' to " + k.type + ".";
        LogCapture log;
        EXPECT_TRUE(k.returnsDefault(c, k.property)) << warning;
        EXPECT_EQ(log.warnings(), Strings{warning});
        // Each mismatch also raises exactly one assertion.
        EXPECT_EQ(log.assertions().size(), 1u) << warning;
    }
}

TEST(Configuration, PropertyNamesSortBySignedBytes) {
    Configuration c;
    // Seven names mixing case, a digit, an underscore and one whose bytes are above 0x7F except
    // for the t.
    for (const char* name : {"b", "ab", "a", "B", "_", "\xC3\xA9t\xC3\xA9", "A1"}) c.setProperty("g", name, true);
    // Bytes from 0x80 up are negative and come first; a prefix precedes its extensions.
    EXPECT_EQ(c.getPropertyNames("g"), (Names{"\xC3\xA9t\xC3\xA9", "A1", "B", "_", "a", "ab", "b"}));
    // Removal is true only while the property exists and false for an unknown group; seven names
    // less one leave 6.
    EXPECT_TRUE(c.removeProperty("g", "ab"));
    EXPECT_FALSE(c.removeProperty("g", "ab"));
    EXPECT_FALSE(c.removeProperty("nope", "a"));
    EXPECT_EQ(c.getPropertyNames("g").size(), 6u);
}

// The copying constructor copies deeply; clearAll keeps the name and version.
TEST(Configuration, CopyingConstructorAndClearAll) {
    auto original = std::make_shared<Configuration>();
    // The load sets the root name prefs and version 3, which the copy and clearAll must keep.
    ASSERT_TRUE(original->deserialize(FastString("<prefs version=\"3\"><group name=\"g\"/></prefs>")));
    original->setProperty("g", "list", std::vector<FastString>{"a", "b"});
    // The copy gets its own property lists: changing its list leaves the source at two entries.
    Configuration copy(original);
    EXPECT_EQ(copy.serialize(), original->serialize());
    copy.setProperty("g", "list", std::vector<FastString>{"c"});
    EXPECT_EQ(original->getPropertyAsStringArray("g", "list").size(), 2u);
    // clearAll removes every group but not the name and version.
    copy.clearAll();
    EXPECT_TRUE(copy.getGroupNames().empty());
    EXPECT_EQ(copy.getConfigurationName(), "prefs");
    EXPECT_EQ(copy.getConfigurationVersion(), "3");

    LogCapture log;
    // A null source raises one assertion and yields a store with the default name "configuration".
    Configuration fromNull{std::shared_ptr<const Configuration>()};
    EXPECT_EQ(log.assertions().size(), 1u);
    EXPECT_EQ(fromNull.getConfigurationName(), "configuration");
}

// ---- Reading and writing

const std::vector<float> kFloats{10.0000105f, -0.0f, FLT_TRUE_MIN, FLT_MAX, -1.0f / 3.0f, 0.1f};
// Strings that test escaping and preservation: empty, non-ASCII, markup characters, leading and
// trailing whitespace with newline, tab and carriage return, and an apostrophe.
const std::vector<FastString> kStrings{"", "Grüße, 日本語 🎉", "<a href=\"x\">&amp;</a>", " padded\n\ttabs\r ", "'"};

// One property of each supported type with edge values: the int minimum, the unsigned maximum, a
// subnormal double, timestamps past 32 bits and before the epoch, an empty string and an empty
// array.
void fillEveryType(Configuration& c) {
    c.setProperty("numbers", "int", int32_t{INT32_MIN});
    c.setProperty("numbers", "uint", uint32_t{UINT32_MAX});
    c.setProperty("numbers", "long", long{-1234567890L});
    c.setProperty("numbers", "float", 10.0000105f);
    c.setProperty("numbers", "double", 0.1 + 0.2);
    c.setProperty("numbers", "tiny", DBL_TRUE_MIN);
    c.setProperty("numbers", "negative", -2.5e-300);
    c.setProperty("flags", "yes", true);
    c.setProperty("flags", "no", false);
    c.setProperty("text", "empty", FastString());
    c.setProperty("text", "unicode", kStrings[1]);
    c.setProperty("text", "markup", kStrings[2]);
    c.setProperty("text", "blanks", kStrings[3]);
    c.setProperty("arrays", "floats", kFloats);
    c.setProperty("arrays", "noFloats", std::vector<float>{});
    c.setProperty("arrays", "strings", kStrings);
    c.setProperty("times", "after2038", Timestamp::fromSecondsSinceEpoch(4102444800));  // 2100
    // A negative count: one day before the epoch.
    c.setProperty("times", "before1970", Timestamp::fromSecondsSinceEpoch(-86400));
    // Groups are created in order numbers 0, flags 1, text 2, arrays 3, times 4, so the two dup
    // groups get indices 5 and 6.
    c.setProperty(c.addGroup("dup"), "n", 1);  // two groups of one name, told apart by index
    c.setProperty(c.addGroup("dup"), "n", 2);
}

// Reads back every value fillEveryType stored; no getter may warn or assert.
void expectEveryType(const Configuration& c) {
    LogCapture log;
    EXPECT_EQ(c.getPropertyAsInt("numbers", "int"), INT32_MIN);
    EXPECT_EQ(c.getPropertyAsUnsignedInt("numbers", "uint"), UINT32_MAX);
    EXPECT_EQ(c.getPropertyAsLong("numbers", "long"), -1234567890L);
    // Compared bit for bit, so a float that only prints alike cannot pass.
    EXPECT_EQ(std::bit_cast<uint32_t>(c.getPropertyAsFloat("numbers", "float")), std::bit_cast<uint32_t>(10.0000105f));
    // 0.1 + 0.2 is 0.30000000000000004, which the written text must keep exactly.
    EXPECT_EQ(std::bit_cast<uint64_t>(c.getPropertyAsDouble("numbers", "double")), std::bit_cast<uint64_t>(0.1 + 0.2));
    EXPECT_EQ(c.getPropertyAsDouble("numbers", "tiny"), DBL_TRUE_MIN);
    EXPECT_EQ(c.getPropertyAsDouble("numbers", "negative"), -2.5e-300);
    EXPECT_TRUE(c.getPropertyAsBool("flags", "yes"));
    EXPECT_FALSE(c.getPropertyAsBool("flags", "no", true));
    // A stored empty string comes back as such, not as the default.
    EXPECT_EQ(c.getPropertyAsString("text", "empty", "default"), "");
    EXPECT_EQ(c.getPropertyAsString("text", "unicode"), kStrings[1]);
    EXPECT_EQ(c.getPropertyAsString("text", "markup"), kStrings[2]);
    EXPECT_EQ(c.getPropertyAsString("text", "blanks"), kStrings[3]);
    const auto floats = c.getPropertyAsFloatArray("arrays", "floats");
    ASSERT_EQ(floats.size(), kFloats.size());
    for (size_t i = 0; i < floats.size(); ++i)
        EXPECT_EQ(std::bit_cast<uint32_t>(floats[i]), std::bit_cast<uint32_t>(kFloats[i])) << i;
    // A stored empty array comes back, not the one-element default.
    EXPECT_TRUE(c.getPropertyAsFloatArray("arrays", "noFloats", {1.0f}).empty());
    EXPECT_EQ(c.getPropertyAsStringArray("arrays", "strings"), kStrings);
    EXPECT_EQ(c.getPropertyAsTimestamp("times", "after2038").secondsSinceEpoch(), 4102444800);
    EXPECT_EQ(c.getPropertyAsTimestamp("times", "before1970").secondsSinceEpoch(), -86400);
    EXPECT_EQ(c.getGroupIndex("dup"), -2);
    EXPECT_EQ(std::make_pair(c.getPropertyAsInt(5, "n"), c.getPropertyAsInt(6, "n")), std::make_pair(1, 2));
    EXPECT_TRUE(log.entries().empty());
}

// Through text, a file, and an element of another document.
TEST(ConfigurationXml, EveryTypeRoundTrips) {
    TempDir dir;
    Configuration original;
    fillEveryType(original);
    expectEveryType(original);

    Configuration fromText;
    // Text from serialize must load into a fresh store with every type intact.
    ASSERT_TRUE(fromText.deserialize(original.serialize()));
    expectEveryType(fromText);

    const FastString path((dir / "every.xml").string());
    ASSERT_TRUE(original.writeToFile(path, false));
    // writeToFile records the path; the constructor taking a path loads it and records it too.
    EXPECT_EQ(original.getConfigurationFileName(), path);
    Configuration fromFile(path);
    EXPECT_EQ(fromFile.getConfigurationFileName(), path);
    expectEveryType(fromFile);
    EXPECT_EQ(fromFile.serialize(), original.serialize());  // stable: a second pass changes nothing

    // Serialized into an element of a foreign document; the element keeps its own tag and gets the
    // configuration's name in a name attribute.
    vek::xml::XmlDocumentRapid host;
    auto slot = host.createRoot("project").appendChild("settings");
    original.serialize(slot);
    EXPECT_EQ(slot.attribute("name"), "configuration");
    const auto reparsed = vek::xml::XmlDocumentRapid::fromText(host.toText());
    ASSERT_TRUE(reparsed);
    Configuration fromElement;
    // Read back through the reparsed text, from the root's first child.
    ASSERT_TRUE(fromElement.deserialize(reparsed->root().firstChild()));
    expectEveryType(fromElement);
    // An empty element is refused.
    EXPECT_FALSE(fromElement.deserialize(vek::xml::XmlElement()));
}

// Keys come out sorted by name, bools as 1 and 0, arrays as child elements, and numbers in full,
// e.g. 3000000000 unsigned and the timestamp 4294967296, which is 2 to the 32.
TEST(ConfigurationXml, WritesTheDocumentedFormat) {
    Configuration c;
    c.setProperty("g", "flag", true);
    c.setProperty("g", "off", false);
    c.setProperty("g", "list", std::vector<FastString>{"x"});
    c.setProperty("g", "curve", std::vector<float>{0.5f});
    c.setProperty("g", "when", Timestamp::fromSecondsSinceEpoch(4294967296));
    c.setProperty("g", "count", uint32_t{3000000000u});
    EXPECT_EQ(c.serialize(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<configuration>\n"
              "\t<group name=\"g\">\n"
              "\t\t<key name=\"count\" type=\"unsigned int\" value=\"3000000000\"/>\n"
              "\t\t<key name=\"curve\" type=\"float_array\">\n"
              "\t\t\t<float value=\"0.5\"/>\n"
              "\t\t</key>\n"
              "\t\t<key name=\"flag\" type=\"bool\" value=\"1\"/>\n"
              "\t\t<key name=\"list\" type=\"string_array\">\n"
              "\t\t\t<string value=\"x\"/>\n"
              "\t\t</key>\n"
              "\t\t<key name=\"off\" type=\"bool\" value=\"0\"/>\n"
              "\t\t<key name=\"when\" type=\"timestamp\" value=\"4294967296\"/>\n"
              "\t</group>\n"
              "</configuration>\n");
}

// A foreign root name is adopted and written back; one that is no element name (taken from a
// foreign element's "name") falls back so the saved file still loads. The version is written only
// when set and kept when a load has none.
TEST(ConfigurationXml, RootNameAndVersion) {
    Configuration c;
    // No version is set yet, so none is written.
    EXPECT_EQ(c.serialize().find("<configuration version"), FastString::npos);
    ASSERT_TRUE(c.deserialize(FastString("<Preferences version=\"2.1\"><group name=\"g\"><key name=\"a\" type=\"int\" value=\"7\"/></group></Preferences>")));
    EXPECT_EQ(c.getConfigurationName(), "Preferences");
    EXPECT_EQ(c.getPropertyAsInt("g", "a"), 7);
    // createXMLDoc builds a document whose root uses the adopted name.
    ASSERT_TRUE(c.createXMLDoc());
    EXPECT_EQ(c.createXMLDoc()->root().name(), "Preferences");
    // A load without a version keeps the previous 2.1 but takes the root name configuration.
    ASSERT_TRUE(c.deserialize(FastString("<configuration/>")));
    EXPECT_EQ(c.getConfigurationVersion(), "2.1");
    EXPECT_NE(c.serialize().find("<configuration version=\"2.1\"/>"), FastString::npos);

    // Loading from an element takes its name attribute, "my settings", as the configuration name,
    // not the tag x.
    const auto doc = vek::xml::XmlDocumentRapid::fromText("<x name=\"my settings\"><group name=\"g\"/></x>");
    ASSERT_TRUE(c.deserialize(doc->root()));
    EXPECT_EQ(c.getConfigurationName(), "my settings");
    Configuration back;
    EXPECT_TRUE(back.deserialize(c.serialize()));
    // "my settings" holds a space and is no element name, so the written root falls back to
    // configuration.
    EXPECT_EQ(back.getConfigurationName(), "configuration");
    EXPECT_EQ(back.getGroupIndex("g"), 0);
}

TEST(ConfigurationXml, ReadsGroupsInAnyCaseSkipsOtherChildrenAndAnyPropertyElement) {
    Configuration c;
    // Group tags match in any case; other children such as comment are skipped with their
    // contents; any child of a group is read as a property whatever its tag; text between them is
    // ignored.
    ASSERT_TRUE(c.deserialize(FastString(
        "<configuration>"
        "<GROUP name=\"upper\"><entry name=\"a\" type=\"int\" value=\"1\"/></GROUP>"
        "<comment name=\"skipped\"><key name=\"b\" type=\"int\" value=\"2\"/></comment>"
        "<Group name=\"mixed\"><property name=\"c\" type=\"double\" value=\"2.5\"/>text"
        "<key name=\"d\" type=\"string_array\"><string value=\"a\"><x><x/></x></string></key></Group>"
        "</configuration>")));
    EXPECT_EQ(c.getGroupNames(), (std::vector<FastString>{"upper", "mixed"}));
    EXPECT_EQ(c.getPropertyAsInt("upper", "a"), 1);
    EXPECT_EQ(c.getPropertyAsDouble("mixed", "c"), 2.5);
    // The string element's own children are never read.
    EXPECT_EQ(c.getPropertyAsStringArray("mixed", "d"), std::vector<FastString>{"a"});  // children of a value: not looked into
    // Written back, groups and keys use the standard tags, so entry and the skipped comment are
    // gone.
    const std::string text = c.serialize().str();
    EXPECT_NE(text.find("<group name=\"upper\">"), std::string::npos);
    EXPECT_NE(text.find("<key name=\"c\" type=\"double\" value=\"2.5\"/>"), std::string::npos);
    EXPECT_EQ(text.find("entry"), std::string::npos);
    EXPECT_EQ(text.find("skipped"), std::string::npos);
}

// Everything a store shows, for before/after comparisons.
std::string stateOf(Configuration& c) {
    // Joins file name, configuration name, version and serialized text with |.
    return c.getConfigurationFileName().str() + "|" + c.getConfigurationName().str() + "|" +
           c.getConfigurationVersion().str() + "|" + c.serialize().str();
}

TEST(ConfigurationXml, AFailedLoadLeavesTheStoreExactlyAsItWas) {
    TempDir dir;
    Configuration c;
    fillEveryType(c);
    // Writing records a file name, so the state compared below includes one.
    ASSERT_TRUE(c.writeToFile(FastString((dir / "a.xml").string()), false));
    ASSERT_TRUE(c.deserialize(FastString("<mine version=\"5\"><group name=\"keep\"><key name=\"k\" type=\"int\" value=\"1\"/></group></mine>")));
    const std::string before = stateOf(c);

    const char* const noNameOrValue =
        "While parsing configuration XML document, found that a property has no 'name' or 'value' attribute!";
    // Each case holds a bad element; in the first, a good key precedes the bad one, and neither
    // it, the root name nor version 9 may be taken.
    const std::pair<const char*, const char*> cases[] = {
        {"<other version=\"9\"><group name=\"g\"><key name=\"a\" type=\"int\" value=\"1\"/><key name=\"b\" value=\"2\"/></group></other>",
         noNameOrValue},
        {"<other><group name=\"g\"><key type=\"int\" value=\"2\"/></group></other>", noNameOrValue},
        {"<other><group name=\"g\"><key name=\"a\" type=\"int\"/></group></other>", noNameOrValue},
        {"<other><group name=\"g\"><key name=\"a\" type=\"string_array\"><string/></key></group></other>", noNameOrValue},
        {"<other><group name=\"g\"/><group/></other>",
         "While parsing configuration XML document, found that group a has no 'name' attribute!"},
    };
    for (const auto& [xml, warning] : cases) {
        LogCapture log;
        EXPECT_FALSE(c.deserialize(FastString(xml))) << xml;
        EXPECT_EQ(stateOf(c), before) << xml;
        // Each failure logs two warnings: the specific message, then the same message wrapped in
        // the general parse error.
        EXPECT_EQ(log.warnings(),
                  (Strings{warning, std::string("Error while parsing configuration XML document! Error was '") + warning + "'."}));
    }
}

// Unconvertible values are dropped with a warning each; other text forms are read leniently.
TEST(ConfigurationXml, DropsUnconvertibleValuesAndReadsTheRestLeniently) {
    LogCapture log;
    Configuration c;
    // Four values are dropped: one text looks like an earlier conversion failure, abc is no int,
    // 4294967296 is one past the unsigned maximum, and x is no float.
    ASSERT_TRUE(c.deserialize(FastString(
        "<configuration><group name=\"g\">"
        "<key name=\"poisoned\" type=\"string\" value=\"Couldn't convert 'x' to string.\"/>"
        "<key name=\"notANumber\" type=\"int\" value=\"abc\"/>"
        "<key name=\"tooBig\" type=\"unsigned int\" value=\"4294967296\"/>"
        "<key name=\"badList\" type=\"float_array\"><float value=\"1\"/><float value=\"x\"/></key>"
        "<key name=\"t\" type=\"bool\" value=\"true\"/>"
        "<key name=\"wrapped\" type=\"unsigned int\" value=\"-1\"/>"
        "<key name=\"custom\" type=\"colour\" value=\"#ff0000\"/>"
        "<key name=\"old\" type=\"timestamp\" value=\"4102444800\"/>"
        "</group></configuration>")));
    // Only the four loadable keys remain, in sorted order.
    EXPECT_EQ(c.getPropertyNames("g"), (std::vector<FastString>{"custom", "old", "t", "wrapped"}));
    EXPECT_TRUE(c.getPropertyAsBool("g", "t"));
    // -1 read as an unsigned int wraps to 4294967295.
    EXPECT_EQ(c.getPropertyAsUnsignedInt("g", "wrapped"), UINT32_MAX);
    EXPECT_EQ(c.getPropertyAsString("g", "custom"), "#ff0000");  // unknown types load as strings
    EXPECT_EQ(c.getPropertyAsTimestamp("g", "old").secondsSinceEpoch(), 4102444800);
    EXPECT_EQ(log.warnings(),
              (Strings{"Tried to load a property that previously couldn't be converted to a string.",
                       "Error while trying to convert the string 'abc' to the type 'int'! Returning empty boost::any.",
                       "Error while trying to convert the string '4294967296' to the type 'unsigned int'! Returning empty "
                       "boost::any.",
                       "Error while trying to convert the string 'x' to the type 'float_array'! Returning empty boost::any."}));
    // Each dropped value also asserts when it is refused as empty.
    const Strings assertions = log.assertions();
    // One such assertion for each of the four dropped values.
    EXPECT_EQ(std::count(assertions.begin(), assertions.end(), "!value.empty()"), 4);
}

// ---- Malformed input

// Loads `text` from a file into a filled store (so that an unwanted change would show); checks that nothing escapes and that a failed
// load changed nothing. Returns whether the load succeeded.
bool loadChecked(const TempDir& dir, const std::string& text) {
    // The file is rewritten on each call; the store is filled first so that a partial load would
    // change its state.
    writeFile(dir / "input.xml", text);
    Configuration c;
    fillEveryType(c);
    const std::string before = stateOf(c);
    bool loaded = false;
    // loadFromFile must report failure by its return value; anything thrown fails the test.
    EXPECT_NO_THROW(loaded = c.loadFromFile(FastString((dir / "input.xml").string())));
    if (!loaded) {
        EXPECT_EQ(stateOf(c), before);
    }
    return loaded;
}

TEST(ConfigurationRobustness, EveryTruncationOfAFileFailsCleanly) {
    // Held only to take in the warnings of the many failed loads.
    LogCapture quiet;
    TempDir dir;
    Configuration valid;
    fillEveryType(valid);
    const std::string full = valid.serialize().str();
    // Position just past the closing root tag; the serialized text ends with one newline after it,
    // so the last cut, dropping only that newline, must load.
    const size_t rootEnd = full.rfind("</configuration>") + std::string("</configuration>").size();
    // Every prefix from the empty file up to one byte short of the whole.
    for (size_t length = 0; length < full.size(); ++length) {
        const bool loaded = loadChecked(dir, full.substr(0, length));
        EXPECT_EQ(loaded, length >= rootEnd) << "cut at " << length;
    }
    EXPECT_TRUE(loadChecked(dir, full));
}

TEST(ConfigurationRobustness, HugeAttributeValuesRoundTrip) {
    TempDir dir;
    // 4 MiB, 4194304 letters, in one attribute.
    const FastString big(std::string(4u << 20, 'v'));
    Configuration c;
    c.setProperty("g", "big", big);
    c.setProperty("g", "bigList", std::vector<FastString>(3, big));
    const FastString path((dir / "big.xml").string());
    ASSERT_TRUE(c.writeToFile(path, false));
    Configuration back(path);
    EXPECT_TRUE(back.getPropertyAsString("g", "big") == big);  // not EXPECT_EQ: it would print 4 MiB
    EXPECT_EQ(back.getPropertyAsStringArray("g", "bigList").size(), 3u);
    // A huge name attribute in an otherwise broken file is refused like any other.
    EXPECT_FALSE(loadChecked(dir, "<configuration><group name=\"" + std::string(8u << 20, 'n') + "\">"));
}

// A failed load or save warns and leaves the store, file name included, as it was.
TEST(ConfigurationRobustness, MissingFilesAndFoldersInTheWayFailWithAWarning) {
    TempDir dir;
    // A plain file, so a path below it can be neither opened nor created.
    writeFile(dir / "plain", "not a folder");
    // A folder bearing a configuration file name, which cannot be read or written as a file.
    std::filesystem::create_directory(dir / "folder.cfg");
    const FastString good((dir / "good.xml").string());
    const std::string unreadable[] = {(dir / "missing.cfg").string(), (dir / "folder.cfg").string(),
                                      (dir / "plain" / "below.cfg").string()};
    for (const std::string& path : unreadable) {
        Configuration c;
        fillEveryType(c);
        // The successful write makes good.xml the store's file name, which each failure below must
        // keep.
        ASSERT_TRUE(c.writeToFile(good, false));
        const std::string before = stateOf(c);
        for (bool save : {false, true}) {
            // Where the missing file's folder exists, a save would succeed: save below the plain file instead.
            const std::string target = save && path == unreadable[0] ? (dir / "plain" / "x.cfg").string() : path;
            LogCapture log;
            EXPECT_FALSE(save ? c.writeToFile(FastString(target), false) : c.loadFromFile(FastString(target))) << target;
            EXPECT_EQ(stateOf(c), before);
            // Exactly one warning, beginning with the fixed text and the path; rfind at position 0
            // is a prefix test.
            ASSERT_EQ(log.warnings().size(), 1u);
            EXPECT_EQ(log.warnings()[0].rfind(std::string("Could not ") + (save ? "save" : "load") +
                                                  " configuration XML file '" + target + "'! Exception was ", 0),
                      0u) << log.warnings()[0];
        }
        // An empty path writes to the recorded file name, good.xml.
        EXPECT_TRUE(c.writeToFile(FastString(), false));  // an empty path: the kept file name
    }
    // A new store has no file name, so writing without one fails.
    EXPECT_FALSE(Configuration().writeToFile(false));  // no file name yet
    LogCapture log;
    writeFile(dir / "broken.cfg", "<configuration><group>");
    // A file that opens but does not parse logs only the short message, with no exception part.
    EXPECT_FALSE(Configuration().loadFromFile(FastString((dir / "broken.cfg").string())));
    EXPECT_EQ(log.warnings(),
              std::vector<std::string>{"Could not load configuration XML file '" + (dir / "broken.cfg").string() + "'!"});
}

}  // namespace
