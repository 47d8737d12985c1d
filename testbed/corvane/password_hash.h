// API passwords are kept only as salted PBKDF2 digests ("pbkdf2-sha256$ITER$SALT$DIGEST"), made at
// install time by `corvane --hash-password`.
#pragma once

#include <string>
#include <string_view>

namespace standin {

std::string hash_password(std::string_view password);

// False also for a stored text that is not a digest of this form.
bool verify_password(std::string_view password, std::string_view stored);

}  // namespace standin
