#pragma once
// thrown<E>(fn): the exception of type E that fn throws, for tests that look into an error
// (its message, its causes) rather than only at its type, which EXPECT_THROW covers:
//
//     auto error = testkit::thrown<BoxCommandError>([&] { box.eval("sleep 99"); });
//     EXPECT_EQ(error->message(), "Unable to execute remote command via ssh: timeout");
//
// When fn throws nothing, or something that is no E, the test fails with a message that says
// which, and ends there, as FAIL() would.

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

namespace quarvel::testkit {

// Ends the test after thrown<E> has recorded its failure.
class NotThrown : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The exception caught, kept alive as it was thrown (no copy, so a subclass caught as its base
// keeps its own overrides). Used like a pointer to it.
template <typename E>
class Thrown {
public:
    Thrown(std::exception_ptr held, const E& error) : held_(std::move(held)), error_(&error) {}
    const E& operator*() const { return *error_; }
    const E* operator->() const { return error_; }

private:
    std::exception_ptr held_;
    const E* error_;
};

inline std::string demangled(const char* name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> text(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(name);
}

[[noreturn]] inline void fail_thrown(const std::source_location& where, const std::string& what) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << what;
    throw NotThrown(what);
}

template <typename E, typename Fn>
Thrown<E> thrown(Fn&& fn, std::source_location where = std::source_location::current()) {
    const std::string expected = "expected " + demangled(typeid(E).name()) + " to be thrown, ";
    try {
        std::forward<Fn>(fn)();
    } catch (const E& error) {
        // libstdc++ hands out the exception object itself, which `error` refers to.
        return Thrown<E>(std::current_exception(), error);
    } catch (const std::exception& other) {
        fail_thrown(where,
                    expected + "got " + demangled(typeid(other).name()) + ": " + other.what());
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        fail_thrown(where, expected + "got " + (type ? demangled(type->name()) : "something else"));
    }
    fail_thrown(where, expected + "but nothing was");
}

}  // namespace quarvel::testkit
