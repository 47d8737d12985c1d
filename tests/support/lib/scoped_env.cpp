#include "support/lib/scoped_env.h"

#include <cstdlib>

namespace quarvel::testkit {
namespace {

void set_variable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // The C runtime's environment, which getenv and the children started read; an empty
    // value removes the variable.
    ::_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
#endif
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        saved_ = old;
    }
    set_variable(name_, value);
}

ScopedEnv::~ScopedEnv() {
    set_variable(name_, saved_);
}

}  // namespace quarvel::testkit
