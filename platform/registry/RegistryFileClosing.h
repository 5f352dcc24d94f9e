#pragma once
// A registry file that others than its administrators could read gave away
// whatever secret it held. Closing it drops the secret key first, then
// narrows the file to StateFileMode(): a crash between the two leaves the
// file open, so the next try drops the key again. The caller makes a new
// secret afterwards, which only the administrators can read.

#include "platform/registry/Registry.h"

#include <string>

struct RegistryFileClosing {
    bool wasOpen = false;      // group or others could read it
    unsigned before = 0;       // its mode then
    unsigned after = 0;        // and now
    LONG error = ERROR_SUCCESS; // what kept it open; failure says which step
    std::string failure;
};

// Closes the registry file when others could read it, dropping the key
// secretKey under root.
RegistryFileClosing CloseRegistryFile(HKEY root, const char* secretKey);
