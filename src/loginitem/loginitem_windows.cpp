// The Run key of the current user, backed by the registry in Windows builds.
#include "loginitem/loginitem.h"

#if defined(_WIN32)
#include <windows.h>

namespace tavelo::loginitem {
namespace {

std::wstring _wide(const std::string& s) {
    // With length -1 the count includes the terminating zero: "Run" gives 4, hence a string of 3.
    // The second call writes that zero over the string's own terminator. A count of 0 means
    // failure and 1 an empty text; both give an empty string.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    return w;
}

class RegistryRunKey : public RunKey {
  public:
    std::optional<std::string> get(const std::string& name) const override {
        DWORD size = 0;
        if (RegGetValueW(HKEY_CURRENT_USER, _wide(RUN_KEY).c_str(), _wide(name).c_str(),
                         RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS)
            return std::nullopt;
        return std::string("set");
    }
    void set(const std::string& name, const std::string& value) override {
        HKEY key;
        // Opens the key, or creates it when the user has none yet.
        if (RegCreateKeyExW(HKEY_CURRENT_USER, _wide(RUN_KEY).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &key, nullptr) != ERROR_SUCCESS)
            throw std::runtime_error("could not open the Run key");
        const std::wstring v = _wide(value);
        const LONG rc = RegSetValueExW(key, _wide(name).c_str(), 0, REG_SZ,
                                       reinterpret_cast<const BYTE*>(v.c_str()),
                                       static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
        // Closed before the result is checked, so that the throw does not leak the handle.
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS) throw std::runtime_error("could not write the Run value");
    }
    void erase(const std::string& name) override {
        HKEY key;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, _wide(RUN_KEY).c_str(), 0, KEY_SET_VALUE, &key) !=
            ERROR_SUCCESS)
            return;
        RegDeleteValueW(key, _wide(name).c_str());
        RegCloseKey(key);
    }
};

}  // namespace

RunKey& windows_run_key() {
    // Lives until the program ends, so login items can hold a reference to it.
    static RegistryRunKey key;
    return key;
}

}  // namespace tavelo::loginitem
#endif
