#pragma once
// UTF-8 to UTF-16 and back, for the wide-character API of Windows.

#include <string>

namespace quarvel {

std::wstring wide(const std::string& text);
std::string narrow(const std::wstring& text);

}  // namespace quarvel
