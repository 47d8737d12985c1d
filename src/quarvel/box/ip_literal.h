#pragma once
// Whether a text is a numeric IP address, so that an address the box reports may stand in a
// command line or a URL as it is. Written here rather than with inet_pton so that
// both hosts accept exactly the same texts; the fuzz target holds it to glibc's inet_pton.

#include <string_view>

namespace quarvel {

// An IPv4 address in dotted-decimal form (four parts of 0 to 255, no leading zeros) or an
// IPv6 address in its text form (RFC 4291: hex groups of up to four digits, "::" once, a
// dotted-decimal tail), as inet_pton reads them; no zone index, no brackets, no blanks.
bool is_ip_literal(std::string_view text);

}  // namespace quarvel
