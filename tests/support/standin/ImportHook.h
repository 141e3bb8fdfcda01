// Replaces one imported function in a loaded module's import address table, so that a test can
// watch what a library built elsewhere (an adapter DLL) hands to a system function, for example
// that every BSTR is zeroed at the moment it reaches SysFreeString, or make it fail. Restored on
// destruction.
#ifndef QM_TESTS_SUPPORT_STANDIN_IMPORTHOOK_H
#define QM_TESTS_SUPPORT_STANDIN_IMPORTHOOK_H

#include <windows.h>

#include <memory>

// A function of msvcrt.dll as the process has it (null when absent): what a hooked import of
// it goes on to.
template <class Function>
Function msvcrtFunction(const char* name) {
    return reinterpret_cast<Function>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), name)));
}

class ImportHook {
public:
    // module: the importing module; dll: the exporting DLL's name (any case); function: the
    // imported name. ok() is false when the module does not import it by name.
    ImportHook(HMODULE module, const char* dll, const char* function, void* replacement);
    ImportHook(const ImportHook&) = delete;
    ImportHook& operator=(const ImportHook&) = delete;
    ~ImportHook();

    bool ok() const { return slot_ != nullptr; }
    // The function the slot held before.
    void* original() const { return original_; }

private:
    void** slot_ = nullptr;
    void* original_ = nullptr;
};

// Makes one heap allocation of a module fail (malloc, calloc and realloc through its imports from
// msvcrt.dll; the statically linked C++ runtime's operator new goes through malloc), from
// construction to destruction.
class HeapFailure {
public:
    explicit HeapFailure(HMODULE module);
    HeapFailure(const HeapFailure&) = delete;
    HeapFailure& operator=(const HeapFailure&) = delete;
    ~HeapFailure();

    bool ok() const;
    // Restarts the count; the n-th allocation from now fails (0: none fails).
    void failAllocation(long n);
    // Allocations asked for since the last failAllocation.
    long allocations() const;

private:
    std::unique_ptr<ImportHook> malloc_;
    std::unique_ptr<ImportHook> calloc_;
    std::unique_ptr<ImportHook> realloc_;
};

#endif
