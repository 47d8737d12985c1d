#pragma once
// Deleting the server's video archives before the load tests, so that every run starts
// from empty storages.

#include <string>
#include <vector>

#include "quarvel/box/box_connection.h"
#include "quarvel/config/config_parser.h"
#include "quarvel/prepare/storage.h"

namespace quarvel {

// The box command that deletes one storage's archive. Paths are quoted; the globs stay
// outside the quotes so that the box's shell expands them. A symbolic link in the archive's
// place is removed, never followed.
std::string _archive_deleting_command(const Storage& storage);

void _clear_storages(const BoxConnection& box, const std::vector<Storage>& storages,
                     const ConfigParser& conf);

}  // namespace quarvel
