/*
 * Maps a Choice to the text handed to the module, and packs it into bytes kept between runs and
 * back. A record is a four-byte tag, then the preset and the settings, each as a 32-bit length in
 * the machine's byte order followed by its characters, then a 32-bit amount. A record with the
 * older tag stops after the two strings.
 */
#include "Choice.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "settings/Presets.h"

namespace noctiva::gimp {

namespace {

constexpr char kMagic[4] = {'N', 'C', 'A', '1'};        // preset, settings, amount
constexpr char kMagicBefore[4] = {'N', 'C', 'V', '1'};  // preset, settings

void putString(std::vector<char>& out, const std::string& s) {
    const auto size = std::uint32_t(s.size());
    const char* p = reinterpret_cast<const char*>(&size);
    out.insert(out.end(), p, p + sizeof size);
    out.insert(out.end(), s.begin(), s.end());
}

// Reads one length-prefixed string and moves `in` past it; false when fewer bytes remain than the
// prefix or the length needs.
bool takeString(std::span<const char>& in, std::string& s) {
    std::uint32_t size = 0;
    if (in.size() < sizeof size) return false;
    std::memcpy(&size, in.data(), sizeof size);
    in = in.subspan(sizeof size);
    if (in.size() < size) return false;
    s.assign(in.data(), size);
    in = in.subspan(size);
    return true;
}

}  // namespace

bool isAutomatic(const Choice& choice) { return choice.preset == kAutomatic; }

std::optional<std::string> settingsTextFor(const Choice& choice) {
    if (!choice.preset.empty() && !choice.settings.empty())
        throw std::invalid_argument("give either a preset or a settings text, not both");
    if (!choice.settings.empty()) return choice.settings;
    // No preset and no text, or the automatic preset, leave the settings to the module or to the
    // job.
    if (choice.preset.empty() || isAutomatic(choice)) return std::nullopt;
    const noctiva::settings::Preset* preset = noctiva::settings::findPreset(choice.preset);
    if (preset == nullptr) {
        std::string known;
        for (const auto& p : noctiva::settings::presets()) known += (known.empty() ? "" : ", ") + std::string(p.name);
        throw std::invalid_argument("unknown preset \"" + choice.preset + "\" (known: " + known + ")");
    }
    return noctiva::settings::presetSettingsText(*preset);
}

std::vector<char> encodeChoice(const Choice& choice) {
    std::vector<char> out(std::begin(kMagic), std::end(kMagic));
    putString(out, choice.preset);
    putString(out, choice.settings);
    // kFirstChoice encodes to 20 bytes: the tag, length 4, "auto", length 0, then 100.
    const auto amount = std::uint32_t(choice.amount);
    const char* p = reinterpret_cast<const char*>(&amount);
    out.insert(out.end(), p, p + sizeof amount);
    return out;
}

std::optional<Choice> decodeChoice(std::span<const char> bytes) {
    if (bytes.size() < sizeof kMagic) return std::nullopt;
    const bool before = std::memcmp(bytes.data(), kMagicBefore, sizeof kMagic) == 0;
    if (!before && std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
    bytes = bytes.subspan(sizeof kMagic);
    Choice choice;
    if (!takeString(bytes, choice.preset) || !takeString(bytes, choice.settings)) return std::nullopt;
    if (!before) {
        std::uint32_t amount = 0;
        // The amount must end the record exactly; extra or missing bytes reject it.
        if (bytes.size() != sizeof amount) return std::nullopt;
        std::memcpy(&amount, bytes.data(), sizeof amount);
        // An amount over 100 reads as a damaged record, not as a clamped amount.
        if (amount > 100) return std::nullopt;
        choice.amount = int(amount);
        bytes = {};
    }
    // An older record must end right after its two strings.
    if (!bytes.empty()) return std::nullopt;
    return choice;
}

}  // namespace noctiva::gimp
