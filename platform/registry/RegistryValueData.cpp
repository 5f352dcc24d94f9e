/*
 * Reads a registry value whole, whatever its length, and puts a saved value back, deleting it when
 * it was absent, so a value can be read before a change and restored afterwards.
 */
#include "platform/registry/RegistryValueData.h"

std::optional<RegistryValueData> ReadRegistryValue(HKEY key, const char* valueName)
{
    RegistryValueData value;
    DWORD size = 0;
    // With no buffer, this call only reports the type and the byte count the value needs, and
    // fails when the value is missing.
    if (RegQueryValueExA(key, valueName, nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    // The value may grow between the two reads: read until it fits.
    for (;;) {
        value.bytes.resize(size);
        LONG rc = RegQueryValueExA(key, valueName, nullptr, &value.type, reinterpret_cast<BYTE*>(value.bytes.data()),
                                   &size);
        // On ERROR_MORE_DATA, size holds the newly needed length, so the next pass resizes to it.
        if (rc == ERROR_MORE_DATA)
            continue;
        if (rc != ERROR_SUCCESS)
            return std::nullopt;
        // The value may also have shrunk since it was sized; trimming keeps stale trailing bytes
        // out.
        value.bytes.resize(size);
        return value;
    }
}

std::optional<RegistryValueData> ReadRegistryValue(HKEY root, const char* subKey, const char* valueName)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    std::optional<RegistryValueData> value = ReadRegistryValue(key, valueName);
    RegCloseKey(key);
    return value;
}

LONG WriteRegistryValue(HKEY root, const char* subKey, const char* valueName,
                        const std::optional<RegistryValueData>& value)
{
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(root, subKey, KEY_ALL_ACCESS, &key);
    if (rc != ERROR_SUCCESS)
        return rc;
    // An empty optional means the value was absent when read, so it is removed; the key made above
    // stays.
    rc = value ? RegSetValueExA(key, valueName, 0, value->type, reinterpret_cast<const BYTE*>(value->bytes.data()),
                                static_cast<DWORD>(value->bytes.size()))
               : RegDeleteValueA(key, valueName);
    RegCloseKey(key);
    return rc;
}
