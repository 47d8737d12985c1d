#include "quarvel/box/time_uuid.h"

#include <rpc.h>

#include <cstdio>

#include "quarvel/core/windows/windows_error.h"

namespace quarvel {

std::string time_based_uuid() {
    UUID uuid;
    RPC_STATUS status = UuidCreateSequential(&uuid);
    // RPC_S_UUID_LOCAL_ONLY: no network card gave its address; still unique on this host.
    if (status != RPC_S_OK && status != RPC_S_UUID_LOCAL_ONLY) {
        throw windows_error("UuidCreateSequential", static_cast<unsigned long>(status));
    }
    // The variant bits (10xx): Windows sets them, Wine leaves them as they came.
    uuid.Data4[0] = static_cast<unsigned char>((uuid.Data4[0] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned long>(uuid.Data1), uuid.Data2, uuid.Data3, uuid.Data4[0],
                  uuid.Data4[1], uuid.Data4[2], uuid.Data4[3], uuid.Data4[4], uuid.Data4[5],
                  uuid.Data4[6], uuid.Data4[7]);
    return text;
}

}  // namespace quarvel
