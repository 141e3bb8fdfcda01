/*
 * Reads request values out of common/Json maps for the component wrappers and turns component out
 * values into heap answer texts. All four readers go through decodedValue, which logs and returns
 * null for a null map or key; the integer readers then parse with leadingDecimalNumber.
 * installAdapterKeyCheck hooks keyMissed into the lookups, so misses count only while a wrapper
 * has set keyCheckMode. On the result side, variantToUtf8 copies a VARIANT, flattens it with
 * variantToBstrT and converts the BSTR with bstrResultToUtf8.
 */
#include "adapters/AdapterProject/AdapterReading.h"

#include "adapters/AdapterProject/AdapterState.h"
#include "common/Log.h"
#include "common/Tool.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kJsonModule = "Json";

// Runs on each lookup miss once installed; isCheckedJsonMapKey decides which keys count, and a
// repeated miss only sets 61016 again.
void keyMissed(const char* key) {
    AdapterState& state = adapterState();
    if (!state.keyCheckMode || key == nullptr || !isCheckedJsonMapKey(key)) {
        return;
    }
    logWarning("Json map key not found: ", key);
    state.keyCheckError = kAdapterKeyMissing;
}

// Stops at the first end or difference; the final test makes "tru" and "true" unequal, since one
// string ends first.
bool equalsIgnoreCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    return *a == *b;
}

// The decoded value of key, or null when missing. The value is decoded where it stands in the map
// (no raw copy), and a value deciphered ahead by the service is not deciphered again.
SecretText decodedValue(const JsonMap* map, const char* key, int line) {
    if (map == nullptr) {
        qm::logNullParameter("inputQuillmarkJson", kJsonModule, line);
        return nullptr;
    }
    if (key == nullptr) {
        qm::logNullParameter("inputKey", kJsonModule, line);
        return nullptr;
    }
    // The leading "::" picks common/Json's global getJsonMapValue rather than a reader of the
    // adapter namespace; SecretText takes its heap text so it is zeroed when freed.
    return SecretText(::getJsonMapValue(map, key));
}

int32_t readInteger(const JsonMap* map, const char* key, int line) {
    const SecretText value = decodedValue(map, key, line);
    if (!value) {
        return 0;
    }
    if (equalsIgnoreCase(value.get(), "true")) {
        return 1;
    }
    if (equalsIgnoreCase(value.get(), "false")) {
        return 0;
    }
    return leadingDecimalNumber(value.get());
}

void appendElementText(std::wstring& out, VARIANT& element) {
    if (element.vt == VT_BSTR) {
        out.append(element.bstrVal, SysStringLen(element.bstrVal));
        return;
    }
    // VT_INT goes through a VT_I4 VARIANT changed in place to VT_BSTR, so 42 appends "42"; other
    // element types append nothing, though the caller still adds ";".
    if (element.vt == VT_INT) {
        UniqueVariant number;
        number.addr()->vt = VT_I4;
        number.addr()->lVal = element.intVal;
        checkHr(VariantChangeType(number.addr(), number.addr(), 0, VT_BSTR));
        out.append(number.get().bstrVal, SysStringLen(number.get().bstrVal));
    }
}

// The text of an array VARIANT. Anything that does not look like one readable dimension gives
// nothing rather than a read out of the array's bounds.
void appendArrayText(std::wstring& out, const VARIANT& value) {
    SAFEARRAY* array = value.parray;
    if ((value.vt & VT_BYREF) != 0 || array == nullptr || SafeArrayGetDim(array) != 1) {
        return;
    }
    LONG lower = 0;
    LONG upper = -1;
    if (FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
        FAILED(SafeArrayGetUBound(array, 1, &upper))) {
        return;
    }
    // Only arrays of VARIANT are read; for any other element type each index prints one
    // standard-output line and adds nothing.
    const VARTYPE elementType = value.vt & ~VT_ARRAY;
    std::wstring text;
    for (LONG i = lower; i <= upper && i >= lower; ++i) {
        if (elementType != VT_VARIANT) {
            std::printf("Error!! value->vt & ~VT_ARRAY = %d\n", static_cast<int>(elementType));
            continue;
        }
        UniqueVariant element;
        // A failed fetch drops the whole array, since text reaches out only after the loop: a
        // three-element array reads "a;1;b;" or nothing.
        if (FAILED(SafeArrayGetElement(array, &i, element.addr()))) {
            return;
        }
        appendElementText(text, *element.addr());
        text += L';';
    }
    out += text;
}

}  // namespace

// Zeroes the bytes up to the terminator; SecureZeroMemory is not optimised away before the free,
// unlike a plain memset.
void WipingFree::operator()(char* text) const {
    if (text != nullptr) {
        SecureZeroMemory(text, std::strlen(text));
        std::free(text);
    }
}

void installAdapterKeyCheck() {
    setJsonMapMissHandler(&keyMissed);
}

namespace adapter {

int32_t getJsonMapInt(const JsonMap* map, const char* key) {
    return readInteger(map, key, __LINE__);
}

int32_t getJsonMapLong(const JsonMap* map, const char* key) {
    return readInteger(map, key, __LINE__);
}

SecretBstr getJsonMapBstr(const JsonMap* map, const char* key) {
    const SecretText value = decodedValue(map, key, __LINE__);
    if (!value) {
        return SecretBstr();
    }
    return SecretBstr(utf8ToBstr(value.get(), std::strlen(value.get())));
}

SecretText getJsonMapSecret(const JsonMap* map, const char* key) {
    return decodedValue(map, key, __LINE__);
}

}  // namespace adapter

// For example "  -2147483648" returns INT32_MIN, "+12abc" returns 12, "99999999999" falls below
// INT32_MIN mid-way and returns INT32_MAX, and "abc" returns 0.
int32_t leadingDecimalNumber(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (std::isspace(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // Accumulated as a negative number so that INT32_MIN fits; held at the limits.
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 - (*p - '0');
        if (value < INT32_MIN) {
            return negative ? INT32_MIN : INT32_MAX;
        }
    }
    if (negative) {
        return static_cast<int32_t>(value);
    }
    // -INT32_MAX is -2147483647; "2147483648" accumulates to -2147483648, below it, so INT32_MAX
    // is returned instead of negating out of range.
    return value < -INT32_MAX ? INT32_MAX : static_cast<int32_t>(-value);
}

char* bstrResultToUtf8(UniqueBstr& holder) {
    // Moved into a local owner so the BSTR is freed on every return, the early ones included.
    const UniqueBstr owned = std::move(holder);
    const UINT units = owned.length();
    // A count above INT_MAX could not be passed as the int length the converter takes.
    if (units == 0 || units > INT_MAX) {
        return nullptr;
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, owned.get(), static_cast<int>(units), nullptr,
                                          0, nullptr, nullptr);
    if (bytes <= 0) {
        return nullptr;
    }
    // The extra zeroed byte terminates the text, since a conversion with an explicit length writes
    // no terminator.
    auto* text = static_cast<char*>(allocZeroed(static_cast<size_t>(bytes) + 1));
    if (text == nullptr) {
        return nullptr;
    }
    WideCharToMultiByte(CP_UTF8, 0, owned.get(), static_cast<int>(units), text, bytes, nullptr,
                        nullptr);
    return text;
}

char* intToDecimalString(int32_t value) {
    auto* text = static_cast<char*>(allocZeroed(64));
    if (text == nullptr) {
        qm::logAllocationFailure("Tool", __LINE__);
        return nullptr;
    }
    std::snprintf(text, 64, "%d", static_cast<int>(value));
    return text;
}

char* longToDecimalString(long value) {
    char digits[32] = {};
    // 32 bytes hold any long's decimal text; duplicateString then makes a block of the exact
    // length.
    std::snprintf(digits, sizeof digits, "%ld", value);
    return duplicateString(digits);
}

UniqueBstr variantToBstrT(VARIANT& value) {
    UniqueVariant copy;
    // The work is on a copy; value is cleared at the end, so it is left empty unless VariantCopy
    // fails first.
    checkHr(VariantCopy(copy.addr(), &value));
    std::wstring text;
    const VARIANT& v = copy.get();
    if (v.vt == VT_BOOL) {
        text = v.boolVal != VARIANT_FALSE ? L"1" : L"0";
    } else if ((v.vt & VT_ARRAY) != 0) {
        appendArrayText(text, v);
    }
    copy.reset();
    VariantClear(&value);
    // An empty text still gives a non-NULL empty BSTR, so NULL here means the allocation failed.
    UniqueBstr result(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
    if (!result.get()) {
        throw ComError(E_OUTOFMEMORY);
    }
    return result;
}

// value is copied because variantToBstrT clears its argument; value is cleared here too, and an
// empty flattened text yields null.
char* variantToUtf8(VARIANT& value) {
    UniqueVariant copy;
    checkHr(VariantCopy(copy.addr(), &value));
    UniqueBstr text = variantToBstrT(*copy.addr());
    VariantClear(&value);
    return bstrResultToUtf8(text);
}
