#include "ui/ErrorReport.h"

#include <iostream>
#include <optional>
#include <sstream>
#include <system_error>

#include <wx/config.h>
#include <wx/fileconf.h>
#include <wx/mstream.h>
#include <wx/nativewin.h>
#ifdef __WXMSW__
#include <wx/msw/registry.h>
#endif

#include "lib/debug/Log.h"
#include "lib/filesystem/AtomicFile.h"
#include "lib/filesystem/FileException.h"
#include "lib/filesystem/SpecialFolders.h"
#include "lib/text/Utf.h"
#include "ui/App.h"
#include "ui/Localization.h"
#include "ui/MessageDialog.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kVendor = "Corvid";
constexpr const char* kApplication = "Quell 2 Common";
constexpr const char* kFormerApplication = "Quell 2";
constexpr const char* kCreateLayerText = "@Quell2.WarningsErrors.ErrorCreateLayer";
constexpr const char* kTitleKey = "@Quell2.WarningsErrors.TitleWarning";
constexpr const char* kCreateLayerSetting = "ShowErrorCreateLayer";

fs::path storePath(const char* application) {
    const fs::path base = vek::filesystem::SpecialFolders::userPreferences();
    if (base.empty()) return {};
    return base / kVendor / (std::string(application) + ".conf");
}

#ifndef __WXMSW__
// The store holds a few remembered choices; anything this large is not ours to load.
constexpr size_t kMaxStoreBytes = 1 << 20;

// The store's text: empty when there is no store yet, nothing when something else is in its place
// (a FIFO, a device, a folder, a file too large or unreadable): that is left alone and logged.
std::optional<std::string> readStore(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return std::string();
    try {
        return vek::filesystem::readWholeFile(file, kMaxStoreBytes);
    } catch (const vek::filesystem::FileException& e) {
        vek::debug::log(vek::debug::Level::Warning, "ErrorReport", __LINE__,
                        std::string("The dialog choices are not read: ") + e.what());
        return std::nullopt;
    }
}
#endif

// The choices made under the product's earlier store name carry over once, when the shared store
// does not exist yet.
void copyEntries(wxConfigBase& from, wxConfigBase& to) {
    std::vector<wxString> groups{"/"};
    while (!groups.empty()) {
        const wxString group = groups.back();
        groups.pop_back();
        from.SetPath(group);
        wxString name;
        long cookie = 0;
        for (bool more = from.GetFirstEntry(name, cookie); more; more = from.GetNextEntry(name, cookie)) {
            const wxString full = (group == "/" ? group : group + "/") + name;
            switch (from.GetEntryType(name)) {
                case wxConfigBase::Type_Integer: to.Write(full, from.ReadLong(name, 0)); break;
                case wxConfigBase::Type_Float: to.Write(full, from.ReadDouble(name, 0.0)); break;
                case wxConfigBase::Type_Boolean: to.Write(full, from.ReadBool(name, false)); break;
                default: to.Write(full, from.Read(name, wxString())); break;
            }
        }
        for (bool more = from.GetFirstGroup(name, cookie); more; more = from.GetNextGroup(name, cookie))
            groups.push_back((group == "/" ? group : group + "/") + name);
    }
    from.SetPath("/");
}

#ifdef __WXMSW__
// Whether an application's registry-backed store was ever written (HKCU\Software\<vendor>\<application>).
bool storeExists(const char* application) {
    return wxRegKey(wxRegKey::HKCU, wxString("Software\\") + kVendor + "\\" + application).Exists();
}
#endif

#ifndef __WXMSW__
// The toolkit's file store, read and written by our own file layer: bounded reads that never wait
// on a FIFO or read a device, and the safe writer. Without a usable file (none named, or something
// else in its place) the choices live for this run only and nothing is written.
class FileStore : public wxFileConfig {
public:
    FileStore(fs::path file, const std::optional<std::string>& text)
        : FileStore(std::move(file), text.value_or(std::string()), text.has_value()) {}
    ~FileStore() override { Flush(); }

    bool Flush(bool /*currentOnly*/ = false) override {
        if (file_.empty() || !usable_) return true;
        wxMemoryOutputStream out;
        if (!Save(out, wxConvUTF8)) return false;
        std::string text(out.GetLength(), '\0');
        out.CopyTo(text.data(), text.size());
        if (text == saved_) return true;
        try {
            vek::filesystem::writeFileAtomically(file_, text, true);
            saved_ = std::move(text);
            return true;
        } catch (const vek::filesystem::FileException& e) {
            vek::debug::log(vek::debug::Level::Warning, "ErrorReport", __LINE__,
                            std::string("The dialog choices are not saved: ") + e.what());
            return false;
        }
    }

private:
    FileStore(fs::path file, std::string text, bool usable)
        : FileStore(std::move(file), text, usable, wxMemoryInputStream(text.data(), text.size())) {}
    FileStore(fs::path file, const std::string& text, bool usable, wxMemoryInputStream&& in)
        : wxFileConfig(in, wxConvUTF8), file_(std::move(file)), saved_(text), usable_(usable) {}

    fs::path file_;
    std::string saved_;  // what the file holds, so an unchanged store is not written again
    bool usable_;
};
#endif

std::unique_ptr<wxConfigBase> makeStore() {
#ifdef __WXMSW__
    const bool fresh = !storeExists(kApplication);
    auto store = std::make_unique<wxConfig>(kApplication, kVendor);
    if (fresh && storeExists(kFormerApplication)) {
        wxConfig previous(kFormerApplication, kVendor);
        copyEntries(previous, *store);
    }
    return store;
#else
    const fs::path file = storePath(kApplication);
    if (file.empty()) return std::make_unique<FileStore>(fs::path(), std::nullopt);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    const bool fresh = !fs::exists(fs::symlink_status(file, ec));
    auto store = std::make_unique<FileStore>(file, readStore(file));
    const fs::path former = storePath(kFormerApplication);
    if (fresh && fs::exists(fs::symlink_status(former, ec))) {
        if (std::optional<std::string> text = readStore(former)) {
            FileStore previous(fs::path(), text);
            copyEntries(previous, *store);
        }
    }
    return store;
#endif
}

// A parent made from the host's window, so the dialog stays in front of it. Null when the host
// gave none or it cannot be wrapped; the dialog then has no parent.
wxWindow* hostWindow(intptr_t handle) {
    if (handle == 0) return nullptr;
#if defined(__WXGTK__)
    auto* window = new wxNativeContainerWindow(static_cast<wxNativeContainerWindowId>(handle));
#elif defined(__WXMSW__)
    auto* window = new wxNativeContainerWindow(reinterpret_cast<wxNativeContainerWindowHandle>(handle));
#else
    wxWindow* window = nullptr;
#endif
    if (window != nullptr && window->GetHandle() == nullptr) {
        window->Destroy();
        window = nullptr;
    }
    return window;
}

// The remembered choice read without the toolkit (which cannot be used before it is started): the
// store's root entries are "name=value" lines before the first "[group]"; the toolkit writes
// booleans as 0 and 1. True, the default, when there is no such entry.
bool storedChoice(const std::string& key) {
#ifdef __WXMSW__
    wxConfig store(kApplication, kVendor);
    return store.ReadBool(wxString::FromUTF8(key.c_str()), true);
#else
    const std::optional<std::string> text = readStore(storePath(kApplication));
    std::istringstream in(text.value_or(std::string()));
    for (std::string line; std::getline(in, line);) {
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        if (line[first] == '[') break;
        const size_t equals = line.find('=', first);
        if (equals == std::string::npos) continue;
        std::string name = line.substr(first, equals - first);
        name.erase(name.find_last_not_of(" \t") + 1);
        if (name != key) continue;
        std::string value = line.substr(equals + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t\r") + 1);
        return !(value == "0" || value == "false" || value == "no" || value == "off");
    }
    return true;
#endif
}

void reportWithoutDisplay() {
    const std::string title = vek::text::wideToUtf8(Translate(kTitleKey));
    const std::string text = vek::text::wideToUtf8(Translate(kCreateLayerText));
    const std::string line = "Noctiva: " + title + ": " + text;
    vek::debug::log(vek::debug::Level::Warning, "ErrorReport", __LINE__, line);
    std::cerr << line << '\n' << std::flush;
}

}  // namespace

DialogSettingsStore::DialogSettingsStore() : store_(makeStore()) { previous_ = wxConfigBase::Set(store_.get()); }

DialogSettingsStore::~DialogSettingsStore() {
    wxConfigBase::Set(previous_);
    if (store_) store_->Flush();
}

fs::path DialogSettingsStore::FilePath() { return storePath(kApplication); }

int ShowWarning(wxWindow* parent, const wxString& message, const std::string& settingKey) {
    wxConfigBase* settings = wxConfigBase::Get(false);
    const wxString key = wxString::FromUTF8(settingKey.c_str());
    if (!settingKey.empty() && settings != nullptr && !settings->ReadBool(key, true)) return 0;

    int result = 0;
    {
        MessageDialog dialog(parent, wxString(Translate(kTitleKey)), message, settingKey.empty() ? 0 : 1);
        result = dialog.ShowModal();
    }
    if (result == kNotAgainResult && !settingKey.empty() && settings != nullptr) {
        settings->Write(key, false);
        settings->Flush();
    }
    return result;
}

void ReportCreateLayerError(intptr_t hostWindowHandle) {
    try {
        const fs::path base = ModuleFolder();
        if (!StartToolkit()) {
            // A person who turned the warning off does not want it in the log either.
            if (!storedChoice(kCreateLayerSetting)) return;
            LoadLocalization(base);
            reportWithoutDisplay();
            ReleaseLocalization();
            return;
        }
        DialogSettingsStore settings;
        LoadLocalization(base);
        wxWindow* parent = hostWindow(hostWindowHandle);
        ShowWarning(parent, wxString(Translate(kCreateLayerText)), kCreateLayerSetting);
        // The host's window is not ours: the wrapper leaves it alone when it goes.
        if (parent != nullptr) parent->Destroy();
        if (wxTheApp != nullptr) {
            // Deletes the wrapper, and lets the display see the dialog go before the filter gets back to work.
            wxTheApp->ProcessPendingEvents();
            wxTheApp->Yield(true);
        }
        ReleaseLocalization();
    } catch (const std::exception& e) {
        ReleaseLocalization();
        std::cerr << "Noctiva: the create-layer report failed: " << e.what() << '\n';
    }
}
