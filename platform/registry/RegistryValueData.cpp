#include "platform/registry/RegistryValueData.h"

std::optional<RegistryValueData> ReadRegistryValue(HKEY key, const char* valueName)
{
    RegistryValueData value;
    DWORD size = 0;
    if (RegQueryValueExA(key, valueName, nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    // The value may grow between the two reads: read until it fits.
    for (;;) {
        value.bytes.resize(size);
        LONG rc = RegQueryValueExA(key, valueName, nullptr, &value.type, reinterpret_cast<BYTE*>(value.bytes.data()),
                                   &size);
        if (rc == ERROR_MORE_DATA)
            continue;
        if (rc != ERROR_SUCCESS)
            return std::nullopt;
        value.bytes.resize(size);
        return value;
    }
}
