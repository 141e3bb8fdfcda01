// The GPKI adapter's log lines, read back from the log file: the adapter finds the log INI file
// beside the program that loaded it (this test's folder, its own), as it finds the service's.
#include "common/win/Com.h"
#include "tests/adapters/AdapterHarness.h"
#include "tests/support/gpki/GpkiStandin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

namespace {

// Cuts the running executable's full path at its last backslash. The adapter looks for its INI
// beside the program that loaded it, which here is this test executable, so SetUp writes the INI
// into this folder.
std::wstring programFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder = path;
    return folder.substr(0, folder.rfind(L'\\'));
}

class GpkiAdapterLog : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        // The process id in the folder name keeps test processes that run at the same time from
        // sharing, or deleting, each other's logs.
        logFolder_ =
            std::wstring(temp) + L"qm-adapter-log-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(logFolder_.c_str(), nullptr);
        ini_ = programFolder() + L"\\OqtQuillmark.ini";
        std::ofstream ini(ini_.c_str());
        // The INI must be in place before the adapter's first call, because that call's start-up
        // lines are expected in the log. The name given here is adapter.log, so lines() matches
        // the file actually written with adapter*.log.
        ini << "[OqtQuillmark]\nLog File=" << toUtf8(logFolder_) << "\\adapter.log\nLog Level=5\n";
        ini.close();

        registration_ = std::make_unique<StandinClassRegistration>(
            kGpkiStandinClsid, makeStandinFactory<GpkiStandin>());
        ASSERT_HRESULT_SUCCEEDED(registration_->hr());
        library_ = std::make_unique<AdapterLibrary>(windowsPath(QM_GPKI_ADAPTER_PATH));
        ASSERT_TRUE(library_->loaded());
    }

    void TearDown() override {
        setStandinBehaviourForTesting(StandinBehaviour::Normal);
        if (library_ && library_->loaded()) {
            // Index -3 with Quillmark_Release releases the component before unload. Without this
            // step, unloading takes the "Component unreleased at unload" path that
            // AnUnloadThatStillHoldsTheComponentSaysSo checks on its own. A test may already have
            // reset library_, so a null copy is skipped.
            library_->callIndex(-3, "Quillmark_Release", {});
        }
        library_.reset();
        registration_.reset();
        DeleteFileW(ini_.c_str());
        // The pattern also finds "." and "..". DeleteFileW does not remove directories, so those
        // two names are left alone. RemoveDirectoryW below succeeds only once the folder is empty,
        // which is why the files are deleted first.
        WIN32_FIND_DATAW found;
        const std::wstring pattern = logFolder_ + L"\\*";
        HANDLE find = FindFirstFileW(pattern.c_str(), &found);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                DeleteFileW((logFolder_ + L"\\" + found.cFileName).c_str());
            } while (FindNextFileW(find, &found));
            FindClose(find);
        }
        RemoveDirectoryW(logFolder_.c_str());
    }

    // Every line written so far (the dated file is the only one in the folder).
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        WIN32_FIND_DATAW found;
        const std::wstring pattern = logFolder_ + L"\\adapter*.log";
        // Only the first file that matches is read. No file yet gives no lines, so count returns 0
        // and inOrder fails on any non-empty list.
        HANDLE find = FindFirstFileW(pattern.c_str(), &found);
        if (find == INVALID_HANDLE_VALUE) {
            return out;
        }
        FindClose(find);
        std::ifstream file((logFolder_ + L"\\" + found.cFileName).c_str());
        for (std::string line; std::getline(file, line);) {
            // Removing a trailing CR lets the Safe Line regex below anchor with $ at the real end
            // of the text.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            out.push_back(line);
        }
        return out;
    }

    // Lines written from `from` on that contain text.
    size_t count(const std::string& text, size_t from = 0) const {
        const std::vector<std::string> all = lines();
        // This counts lines, not occurrences: a line that holds text twice adds 1.
        size_t n = 0;
        for (size_t i = from; i < all.size(); ++i) {
            n += all[i].find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // True when the texts appear in this order, each on a later line than the one before.
    bool inOrder(const std::vector<std::string>& texts, size_t from = 0) const {
        const std::vector<std::string> all = lines();
        // The search is greedy and each line can satisfy at most one text. Example: for texts {A,
        // B} and lines "B", "A", "B", A matches the second line and B the third, so the result is
        // true. Two equal texts in a row need two lines.
        size_t next = 0;
        for (size_t i = from; i < all.size() && next < texts.size(); ++i) {
            if (all[i].find(texts[next]) != std::string::npos) {
                ++next;
            }
        }
        return next == texts.size();
    }

    AdapterLibrary& lib() { return *library_; }

    ComApartment apartment_;
    std::wstring logFolder_;
    std::wstring ini_;
    std::unique_ptr<StandinClassRegistration> registration_;
    std::unique_ptr<AdapterLibrary> library_;
};

// The prefix on each line the adapter writes, followed by the level in brackets.
const std::string kTag = "[OqtTvqGPKICryptXrbAdapter]";

TEST_F(GpkiAdapterLog, StartUpAndOneCall) {
    // This first call of the copy also runs its start-up, so start-up lines and dispatch lines all
    // come from it.
    ASSERT_EQ(lib().callIndex(46, "GPKI_VerifyPIN", {{"bPIN", "1"}, {"iFlags", "2"}}), "2");
    EXPECT_EQ(count("Into json map adapter: "), 0u) << "logging starts with start-up";
    EXPECT_TRUE(
        inOrder({kTag + "[Normal] Log state: Enable",
                 kTag + "[Normal] Init adapter: OqtTvqGPKICryptXrbAdapter",
                 kTag + "[Normal] Adatper compile date: ", kTag + "[Normal] Adatper compile time: ",
                 kTag + "[Normal] Enable adapter func: get_lastError",
                 kTag + "[Normal] Enable adapter func: SetDialogString",
                 kTag + "[Normal] Enable adapter func: Quillmark_Unlock",
                 kTag + "[Normal] Success enable:", kTag + "[Normal] \tComponent api: 60",
                 kTag + "[Normal] \tSystem api: 3", kTag + "[Normal] FunctionIndex: 46",
                 kTag + "[Normal] Into adapter function: ComponentAPI_GPKI_VerifyPIN",
                 kTag + "[Normal] Ready into component func: GPKI_VerifyPIN",
                 kTag + "[Normal] Finish component func: GPKI_VerifyPIN"}));
    // 63 is the 60 component functions plus the 3 system functions from the "Success enable"
    // totals checked just above.
    EXPECT_EQ(count("Enable adapter func: "), 63u);

    // Lines up to here belong to the first call. Later checks look only at what the second call
    // wrote: a header that names the adapter, and no second Init line.
    const size_t mark = lines().size();
    lib().callIndex(45, "GPKI_GetSlotCount", {});
    EXPECT_TRUE(
        inOrder({kTag + "[Normal] Into json map adapter: OqtTvqGPKICryptXrbAdapter",
                 kTag + "[Normal] Adatper compile date: ", kTag + "[Normal] Adatper compile time: ",
                 kTag + "[Normal] FunctionIndex: 45"},
                mark));
    EXPECT_EQ(count("Init adapter: ", mark), 0u);
}

TEST_F(GpkiAdapterLog, MissingKeysInKeyCheckModeAreLoggedWhetherOrNotTheRequestAsks) {
    // This call absorbs the start-up, so the marks taken in the loop see only the RSA call's
    // lines.
    lib().callIndex(45, "GPKI_GetSlotCount", {});
    for (const char* check : {"", "true"}) {
        SCOPED_TRACE(check);
        const size_t mark = lines().size();
        // The request lacks strPinCode and iFlags. The key ending in _QuillmarkFlag accompanies
        // strCipher and is never reported as a missing key.
        Pairs pairs = {{"strCipher", "c"}, {"strCipher_QuillmarkFlag", "false"}};
        if (*check != '\0') {
            pairs.emplace_back("AdapterJsonKeyCheck", check);
        }
        const std::string answer = lib().callIndex(38, "GPKI_RSADecrypt", pairs);
        EXPECT_EQ(count("[Warning] Json map key not found: strPinCode", mark), 1u);
        EXPECT_EQ(count("[Warning] Json map key not found: iFlags", mark), 1u);
        EXPECT_EQ(count("Json map key not found: ", mark), 2u) << "companions never count";
        // Both missing keys are warned about either way. With AdapterJsonKeyCheck set, the
        // component is not called and the answer is 61016. Without it, the call goes on to the
        // component.
        EXPECT_EQ(count("Ready into component func: ", mark), *check != '\0' ? 0u : 1u);
        EXPECT_EQ(answer == "61016", *check != '\0');
    }
    const size_t mark = lines().size();
    lib().callIndex(48, "GetVersion", {{"AdapterJsonKeyCheck", "true"}});
    EXPECT_EQ(count("Json map key not found: ", mark), 0u) << "read outside the key check";
    EXPECT_EQ(count("Ready into component func: GetVersion", mark), 1u);
}

TEST_F(GpkiAdapterLog, ComponentFailureLinesCarryTheWrapperAndItsSafeLine) {
    ASSERT_EQ(lib().callIndex(49, "GPKI_SignData", {{"sData", "standin:fail"}}), "61011");
    EXPECT_EQ(count(kTag + "[Warning] Catch component exception"), 1u);
    const std::vector<std::string> all = lines();
    // \d+ accepts any line count, and $ requires that the line end right after "AdapterProject".
    const std::regex safe(R"(\[Error\] \[Safe Line\] Safe in ComponentAPI_GPKI_SignData at \d+ )"
                          R"(lines in AdapterProject$)");
    size_t matched = 0;
    for (const std::string& line : all) {
        matched += std::regex_search(line, safe) ? 1 : 0;
    }
    EXPECT_EQ(matched, 1u);
    EXPECT_EQ(count("Finish component func: "), 0u);
}

TEST_F(GpkiAdapterLog, DispatchWarnings) {
    // This call absorbs the start-up, so the mark below sees only the dispatch lines of the next
    // call.
    lib().callIndex(3, "CAPICertGetIssuer", {});
    size_t mark = lines().size();
    // The expected lines show that index 2 belongs to CAPICertGetSerialNumber. The index and the
    // name disagree, so the adapter warns and then finds the function by its name.
    lib().callIndex(2, "CAPICertGetIssuer", {});
    EXPECT_TRUE(inOrder({"[Warning] QuillmarkFunctionIndex is not match with adapter",
                         "[Warning] FunctionName from web: CAPICertGetIssuer",
                         "[Warning] FunctionName in adapter: CAPICertGetSerialNumber",
                         "[Warning] FunctionIndex mode: Fail",
                         "[Normal] Function search name mode: CAPICertGetIssuer",
                         "[Normal] Into adapter function: ComponentAPI_CAPICertGetIssuer"},
                        mark));
    mark = lines().size();
    // Both the index and the name fail to resolve, which gives 61005 with no component call.
    EXPECT_EQ(lib().callIndex(60, "NoSuchFunction", {}), "61005");
    EXPECT_TRUE(
        inOrder({"[Warning] FunctionIndex: Out of range", "[Warning] FunctionIndex mode: Fail",
                 "[Warning] Function name does not match: NoSuchFunction"},
                mark));
    mark = lines().size();
    EXPECT_EQ(lib().callIndex(-3, "Quillmark_Release", {}), "");
    EXPECT_EQ(count("[Normal] QuillmarkRelease", mark), 1u);
}

// The component left to the thread pool at unload is the last resort, and says so.
TEST_F(GpkiAdapterLog, AnUnloadThatStillHoldsTheComponentSaysSo) {
    for (const bool releasedFirst : {true, false}) {
        SCOPED_TRACE(releasedFirst ? "ReleasedFirst" : "NotReleased");
        // Each round loads its own copy of the library. The first call below creates the component
        // that the unload then has to deal with.
        library_ = std::make_unique<AdapterLibrary>(windowsPath(QM_GPKI_ADAPTER_PATH));
        ASSERT_EQ(lib().callIndex(45, "GPKI_GetSlotCount", {}), "45");
        if (releasedFirst) {
            lib().callIndex(-3, "Quillmark_Release", {});
        }
        const size_t mark = lines().size();
        // Unloading the copy writes the unload lines checked next. The warning appears only in the
        // round where Quillmark_Release was not called.
        library_.reset();
        EXPECT_EQ(count(kTag + "[Warning] Component unreleased at unload: Thread pool", mark),
                  releasedFirst ? 0u : 1u);
    }
}

TEST_F(GpkiAdapterLog, RequestTextWithAPinIsLoggedMasked) {
    lib().callIndex(45, "GPKI_GetSlotCount", {});
    // callText passes raw request text, not a prepared map, so the adapter logs the text it
    // parsed. The PIN must show only masked: nine stars for the nine characters of "S3cr3tPin".
    EXPECT_EQ(lib().callText(jsonText(
                  {{"FunctionName", "GPKI_VerifyPIN"}, {"bPIN", "S3cr3tPin"}, {"iFlags", "1"}})),
              "1");
    EXPECT_EQ(count("S3cr3tPin"), 0u);
    EXPECT_GE(count("bPIN: *********"), 1u);
    // Text that parses but has no FunctionName gives 61005 and its own warning.
    EXPECT_EQ(lib().callText("{\"x\":\"1\"}"), "61005");
    EXPECT_EQ(count("[Warning] Function name is null"), 1u);
    // A null request answers an empty string, not a null pointer; EXPECT_STREQ would fail on a
    // null pointer.
    EXPECT_STREQ(lib().rawCallMethod(nullptr), "");
    EXPECT_EQ(count("[Warning] Parameter JSONObj is null at AdapterProject "), 1u);
}

}  // namespace
