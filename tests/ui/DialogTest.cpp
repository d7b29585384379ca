// The message dialog and the warning logic, in this process, on a private X server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/config.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>

#include "Processes.h"
#include "lib/TestFiles.h"
#include "ui/App.h"
#include "ui/ErrorReport.h"
#include "ui/Localization.h"
#include "ui/MessageDialog.h"

namespace {

// Set by DisplayEnvironment before any test runs and read by every DialogTest::SetUp; it stays
// null if the environment never ran, and then each dialog test skips.
XvfbServer* gServer = nullptr;

// Starts one Xvfb for the whole test binary and points DISPLAY at it, so the toolkit, started
// later in this same process, connects to that server and not to the user's display.
class DisplayEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        server_ = std::make_unique<XvfbServer>();
        gServer = server_.get();
        // DISPLAY is overwritten only when the server reported a number; with an empty display the
        // tests skip in SetUp instead of reaching the toolkit.
        if (!server_->display().empty()) setenv("DISPLAY", server_->display().c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
    }

private:
    // Stopped only when the process ends, after the tests: the toolkit keeps its connection for good.
    static inline std::unique_ptr<XvfbServer> server_;
};

// Runs at static initialisation: gtest takes ownership of the environment and calls its SetUp
// before the first test; the pointer is kept only so the call is made.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a display the toolkit cannot start, so the test is skipped here before
        // StartToolkit is tried.
        if (gServer == nullptr || gServer->display().empty()) GTEST_SKIP() << "Xvfb could not be started";
        ASSERT_TRUE(StartToolkit());
        // Releasing first drops a catalogue left by an earlier test, such as the report test, so
        // each test loads a fresh one from its own temp folder.
        ReleaseLocalization();
        CreateCatalog(Language{});
        LoadLocalization(temp.path());
    }
    void TearDown() override { ReleaseLocalization(); }

    // Members are built in declaration order, so temp exists before folders uses its path, and
    // folders is undone before temp is removed.
    vek::testing::TempDir temp;
    vek::testing::ScopedUserFolders folders{temp.path()};
};

// Only buttons among the panel's direct children are kept, in child order, which the tests treat
// as panel order; the not-again box and other children are skipped.
std::vector<wxButton*> buttonsOf(const DialogButtonPanel& panel) {
    std::vector<wxButton*> buttons;
    for (wxWindow* child : panel.GetChildren())
        if (auto* button = dynamic_cast<wxButton*>(child)) buttons.push_back(button);
    return buttons;
}

struct KindCase {
    int kind;
    std::vector<std::pair<int, const char*>> buttons;  // id, English label
    bool notAgain;
};

TEST_F(DialogTest, EachKindHasItsButtonsInPanelOrder) {
    // Kinds 7 and -1 lie outside the others and expect no buttons and no box; kind 6 carries the
    // Yes id under the label OK.
    const KindCase cases[] = {
        {0, {{wxID_OK, "OK"}}, false},
        {1, {{wxID_OK, "OK"}}, true},
        {2, {{wxID_OK, "OK"}, {wxID_CANCEL, "Cancel"}}, false},
        {3, {{wxID_OK, "OK"}, {wxID_CANCEL, "Cancel"}}, true},
        {4, {{wxID_NO, "No"}, {wxID_YES, "Yes"}}, false},
        {5, {{wxID_NO, "No"}, {wxID_YES, "Yes"}}, true},
        {6, {{wxID_YES, "OK"}, {wxID_CANCEL, "Cancel"}}, false},
        {7, {}, false},
        {-1, {}, false},
    };
    for (const KindCase& c : cases) {
        MessageDialog dialog(nullptr, "Title", "The message", c.kind);
        const auto buttons = buttonsOf(*dialog.ButtonPanel());
        ASSERT_EQ(buttons.size(), c.buttons.size()) << "kind " << c.kind;
        for (size_t i = 0; i < buttons.size(); ++i) {
            EXPECT_EQ(buttons[i]->GetId(), c.buttons[i].first) << "kind " << c.kind;
            EXPECT_EQ(buttons[i]->GetLabel(), c.buttons[i].second) << "kind " << c.kind;
        }
        // An ASSERT here, so a missing box stops the case before the label check below
        // dereferences it.
        ASSERT_EQ(dialog.ButtonPanel()->NotAgainBox() != nullptr, c.notAgain) << "kind " << c.kind;
        if (c.notAgain) {
            EXPECT_EQ(dialog.ButtonPanel()->NotAgainBox()->GetLabel(), "Don't show this message again");
        }
        auto* text = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName("staticText", &dialog));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->GetLabel(), "The message");
        EXPECT_EQ(dialog.GetTitle(), "Title");
        EXPECT_EQ(dialog.GetBackgroundColour(), wxColour(233, 233, 233));
    }
}

// Ends the next dialog from inside its modal loop, as a click would.
void endNextDialog(bool tick, int buttonId, std::function<void(MessageDialog&)> inspect = {}) {
    // CallAfter only queues the lambda, which runs once an event loop is running, here inside
    // ShowModal; so it must be called before ShowModal, and each call ends one dialog. Captures
    // are by value because it runs after this function has returned.
    wxTheApp->CallAfter([=] {
        for (wxWindow* window : wxTopLevelWindows) {
            auto* dialog = dynamic_cast<MessageDialog*>(window);
            // Windows that are not modal MessageDialogs are passed over; the first modal one found
            // is the one ended.
            if (dialog == nullptr || !dialog->IsModal()) continue;
            if (inspect) inspect(*dialog);
            // A tick is applied only when the kind has a box; for kinds without one it is ignored.
            if (tick && dialog->ButtonPanel()->NotAgainBox()) dialog->ButtonPanel()->NotAgainBox()->SetValue(true);
            wxWindow* button = dialog->FindWindow(buttonId);
            // An id the dialog has no window for, such as wxID_ANY in the table, closes the dialog
            // as its window's close button would.
            if (button == nullptr) {
                dialog->Close();
                return;
            }
            // The event goes through the button itself, so the dialog's handlers see what a real
            // click produces.
            wxCommandEvent click(wxEVT_BUTTON, buttonId);
            click.SetEventObject(button);
            button->ProcessWindowEvent(click);
            return;
        }
    });
}

TEST_F(DialogTest, ATickedBoxEndsTheDialogWith5113WhateverWasPressed) {
    struct Case {
        int kind;
        int button;
        bool tick;
        int result;
    } cases[] = {
        {1, wxID_OK, false, wxID_OK},     {1, wxID_OK, true, kNotAgainResult},
        {3, wxID_CANCEL, false, wxID_CANCEL}, {3, wxID_CANCEL, true, kNotAgainResult},
        {4, wxID_YES, false, wxID_YES},   {4, wxID_NO, false, wxID_NO},
        {5, wxID_NO, true, kNotAgainResult}, {6, wxID_YES, false, wxID_YES},
        {1, wxID_ANY, true, kNotAgainResult},  // closed without a button
    };
    for (const Case& c : cases) {
        // A fresh dialog per case, and endNextDialog queued before ShowModal, so the answer
        // arrives inside that modal loop.
        MessageDialog dialog(nullptr, "Title", "Message", c.kind);
        endNextDialog(c.tick, c.button);
        EXPECT_EQ(dialog.ShowModal(), c.result) << "kind " << c.kind << " button " << c.button;
    }
}

// A tick remembered and the next run silent, and no tick leaving the settings alone, are checked
// through the host in ReportEndToEnd; here the cases a run cannot reach.
TEST_F(DialogTest, ShowWarningRemembersOnlyATick) {
    DialogSettingsStore store;
    // Get(false) returns the current global config without creating one; equality with store.Get()
    // shows the store installed its own.
    wxConfigBase* settings = wxConfigBase::Get(false);
    ASSERT_EQ(settings, store.Get());

    // An empty key: kind 0, nothing written even with a result of 5113 impossible to get.
    int kind = -1;
    // inspect records the kind the warning was built with: 0 for an empty key, 1 for a named one
    // in the next case.
    endNextDialog(false, wxID_OK, [&](MessageDialog& d) { kind = d.Kind(); });
    EXPECT_EQ(ShowWarning(nullptr, "Message", ""), wxID_OK);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(settings->GetNumberOfEntries(), 0u);

    // An explicit true is left alone; a tick then turns it off.
    settings->Write("ShowSomething", true);
    endNextDialog(false, wxID_OK, [&](MessageDialog& d) { kind = d.Kind(); });
    EXPECT_EQ(ShowWarning(nullptr, "Message", "ShowSomething"), wxID_OK);
    EXPECT_EQ(kind, 1);
    EXPECT_TRUE(settings->ReadBool("ShowSomething", false));
    endNextDialog(true, wxID_OK);
    EXPECT_EQ(ShowWarning(nullptr, "Message", "ShowSomething"), kNotAgainResult);
    // The stored false makes ShowWarning return 0 without a dialog; none is queued to be ended
    // here.
    EXPECT_EQ(ShowWarning(nullptr, "Message", "ShowSomething"), 0);
}

TEST_F(DialogTest, ChoicesUnderTheFormerStoreNameCarryOverOnce) {
    // The former store file lies in the same folder as the current one; it holds a root key and
    // one under the [Dialogs] group, both read back below.
    const auto former = DialogSettingsStore::FilePath().parent_path() / "Quell 2.conf";
    vek::testing::writeFile(former, "ShowErrorCreateLayer=0\n[Dialogs]\nSize=12\n");
    {
        // The inner scope ends this store before the next one is made.
        DialogSettingsStore store;
        EXPECT_FALSE(store.Get()->ReadBool("ShowErrorCreateLayer", true));
        EXPECT_EQ(store.Get()->ReadLong("/Dialogs/Size", 0), 12);
        store.Get()->Write("ShowErrorCreateLayer", true);
    }
    DialogSettingsStore again;  // exists now: nothing copied over again
    EXPECT_TRUE(again.Get()->ReadBool("ShowErrorCreateLayer", false));
}

TEST_F(DialogTest, TheReportRunsTwiceInOneProcessAndReleasesTheCatalogue) {
    // Released first so the check after each run shows the report itself released what it loaded.
    ReleaseLocalization();
    // A handle that names no window: the dialog goes without a parent instead of failing.
    for (intptr_t handle : {intptr_t(0x7fffff01), intptr_t(0)}) {
        wxString title;
        int kind = -1;
        endNextDialog(false, wxID_OK, [&](MessageDialog& d) {
            title = d.GetTitle();
            kind = d.Kind();
        });
        ReportCreateLayerError(handle);
        EXPECT_EQ(title, "Warning");
        EXPECT_EQ(kind, 1);
        EXPECT_EQ(TextCatalog::current(), nullptr);
        EXPECT_EQ(wxConfigBase::Get(false), nullptr);
    }
}

}  // namespace
