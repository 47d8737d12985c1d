// The identities of the virtual cameras: the i-th camera (from 1) has the MAC
// "92-61-00-00-00-" + i in two or more upper-case hex digits, which is also its physical id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fennick {

std::string camera_mac(int index);

// The camera index that `mac` names exactly (its canonical spelling), if within 1..count.
std::optional<int> camera_of_mac(std::string_view mac, int count);

// The endpoint address of camera `index`: urn:uuid:92610000-0000-4000-8000-{index as 12 hex}.
std::string camera_endpoint_uuid(int index);

}  // namespace fennick
