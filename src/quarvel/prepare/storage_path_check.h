#pragma once
// Whether a storage from the server's reply may reach a box command. The archive deletion runs
// `rm -rf` as root on paths made of the storage's url and server id, so a reply must not be able
// to point it outside the storage.

#include <optional>
#include <string>

#include "quarvel/prepare/storage.h"

namespace quarvel {

// Why the storage must not be used; nothing when it may. It may when its url is an absolute
// path other than "/" without "." or ".." components and without control characters, and its
// server id is empty or a plain name of letters, digits, "-" and "_".
std::optional<std::string> _unsafe_storage_reason(const Storage& storage);

}  // namespace quarvel
