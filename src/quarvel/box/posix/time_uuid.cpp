/*
 * Makes a time-based UUID with libuuid and returns it as lowercase text.
 */
#include "quarvel/box/time_uuid.h"

#include <uuid/uuid.h>

namespace quarvel {

std::string time_based_uuid() {
    uuid_t uuid;
    uuid_generate_time(uuid);
    // 36 characters and the terminating zero.
    char text[37];
    uuid_unparse_lower(uuid, text);
    return text;
}

}  // namespace quarvel
