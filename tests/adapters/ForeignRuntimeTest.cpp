// A component error inside an adapter copy is a C++ exception, thrown and caught in the copy. A
// module named as the i686 toolchain's shared runtime DLL, already in the process when the copy
// loads (any component built with that runtime brings one), must not take the copy's unwind
// tables from its own unwinder: the exception would then end the process. Each case runs in a
// child process, which such a fault ends; the library loaded first is an empty one of that name.
#include "common/win/Com.h"
#include "tests/adapters/AdapterHarness.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/gpki/GpkiStandin.h"
#include "tests/support/hca/HcaStandin.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct AdapterCase {
    const wchar_t* name;
    const char* library;
    const CLSID* clsid;
    ComPtr<IClassFactory> (*factory)();
    const char* function;
    Pairs failingArguments;  // make the stand-in fail the call
};

const AdapterCase kAdapters[] = {
    {L"Gpki",
     QM_GPKI_ADAPTER_PATH,
     &kGpkiStandinClsid,
     &makeStandinFactory<GpkiStandin>,
     "CAPICertGetSerialNumber",
     {{"strCert", "standin:fail"}, {"iFlags", "7"}}},
    {L"Hca",
     QM_HCA_ADAPTER_PATH,
     &kHcaStandinClsid,
     &makeStandinFactory<HcaStandin>,
     "HCA_Encode",
     {{"strData", "standin:fail"}, {"strPemTitle", "T"}}},
};

// Exit codes of the child; a fault in the copy ends it with the runtime's own (3, abort).
constexpr long kAnswered61011 = 0;
constexpr long kOtherAnswer = 10;
constexpr long kSetUpFailed = 11;

// arguments: the adapter's name in kAdapters, and the library to load first ("-": none).
QM_TEST_CHILD_MAIN(failingComponentCall) {
    const AdapterCase* adapter = nullptr;
    for (const AdapterCase& c : kAdapters) {
        if (arguments.size() == 2 && arguments[0] == c.name) {
            adapter = &c;
        }
    }
    if (adapter == nullptr) {
        return kSetUpFailed;
    }
    if (arguments[1] != L"-" && LoadLibraryW(arguments[1].c_str()) == nullptr) {
        return kSetUpFailed;
    }
    ComApartment apartment;
    StandinClassRegistration registration(*adapter->clsid, adapter->factory());
    AdapterLibrary library(windowsPath(adapter->library));
    if (!apartment.ok() || FAILED(registration.hr()) || !library.loaded()) {
        return kSetUpFailed;
    }
    return library.call(adapter->function, adapter->failingArguments) == "61011" ? kAnswered61011
                                                                                 : kOtherAnswer;
}

struct LoadedFirstCase {
    const char* name;
    const char* library;  // null: nothing
};

TEST(ForeignRuntime, AComponentErrorIsAnsweredWhateverWasLoadedBeforeTheCopy) {
    const LoadedFirstCase loadedFirst[] = {
        {"NothingLoadedFirst", nullptr},
        {"EmptySharedRuntimeNameLoadedFirst", QM_FOREIGN_RUNTIME_PATH},
    };
    for (const LoadedFirstCase& first : loadedFirst) {
        for (const AdapterCase& adapter : kAdapters) {
            SCOPED_TRACE(std::string(first.name) + " " + toUtf8(adapter.name));
            const std::wstring library =
                first.library != nullptr ? windowsPath(first.library) : L"-";
            ChildProcess child =
                ChildProcess::start(L"failingComponentCall", {adapter.name, library});
            ASSERT_TRUE(child.started());
            EXPECT_EQ(child.waitForExit(120000), kAnswered61011);
        }
    }
}

}  // namespace
