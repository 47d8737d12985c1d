#pragma once
// Cumulative counters of the box read during measurement: network adapter errors and swap.

#include <optional>

#include "quarvel/box/box_connection.h"

namespace quarvel {

// Transmit plus receive errors of the box's adapter (eth_name of the connection) since it
// came up. Throws BoxFileContentError when the counters cannot be read, ValueError when
// they do not parse.
long long box_tx_rx_errors(const BoxConnection& box);

// KiB swapped out on the box since boot; absent when the box does not tell.
std::optional<long long> get_cumulative_swap_kilobytes(const BoxConnection& box);

}  // namespace quarvel
