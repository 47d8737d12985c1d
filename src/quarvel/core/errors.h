#pragma once
// The program's error classes: each carries a message written for the user and,
// optionally, the failure that caused it.

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarvel {

class QuarvelError : public std::runtime_error {
public:
    explicit QuarvelError(std::string message, std::exception_ptr cause = nullptr);
    QuarvelError(std::string message, std::vector<std::exception_ptr> causes);

    const std::string& message() const { return message_; }
    // The cause: empty when there is none; a single cause is a list of one.
    const std::vector<std::exception_ptr>& original_exception() const { return causes_; }
    // The class name shown where a message is empty ("Exception BoxStateError").
    virtual const char* type_name() const { return "QuarvelError"; }

private:
    std::string message_;
    std::vector<std::exception_ptr> causes_;
};

// The arguments are class names, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define QUARVEL_DECLARE_ERROR(Name, Base)                        \
    class Name : public Base {                                   \
    public:                                                      \
        using Base::Base;                                        \
        const char* type_name() const override { return #Name; } \
    }
// NOLINTEND(bugprone-macro-parentheses)

QUARVEL_DECLARE_ERROR(BoxStateError, QuarvelError);
QUARVEL_DECLARE_ERROR(BoxCommandError, QuarvelError);
QUARVEL_DECLARE_ERROR(UnableToFetchDataFromBox, QuarvelError);
QUARVEL_DECLARE_ERROR(ServerError, QuarvelError);
QUARVEL_DECLARE_ERROR(ServerApiError, QuarvelError);
QUARVEL_DECLARE_ERROR(FennickError, QuarvelError);
QUARVEL_DECLARE_ERROR(DorvikError, QuarvelError);
QUARVEL_DECLARE_ERROR(HostPrerequisiteFailed, QuarvelError);
QUARVEL_DECLARE_ERROR(BoxPrerequisiteFailed, QuarvelError);
QUARVEL_DECLARE_ERROR(BoxConnectionError, QuarvelError);
QUARVEL_DECLARE_ERROR(SshHostKeyObtainingFailed, QuarvelError);
QUARVEL_DECLARE_ERROR(InsufficientResourcesError, QuarvelError);
QUARVEL_DECLARE_ERROR(HostOperationError, QuarvelError);
QUARVEL_DECLARE_ERROR(ConfigOptionsRestrictionError, QuarvelError);
QUARVEL_DECLARE_ERROR(InvalidBoxLoginConfigOptionValue, QuarvelError);
QUARVEL_DECLARE_ERROR(InvalidConfigFileContent, QuarvelError);
QUARVEL_DECLARE_ERROR(ConfigOptionNotFound, QuarvelError);
QUARVEL_DECLARE_ERROR(InvalidConfigOption, QuarvelError);

class BoxFileContentError : public QuarvelError {
public:
    explicit BoxFileContentError(const std::string& path);
    const char* type_name() const override { return "BoxFileContentError"; }
};

class NoConfigFile : public QuarvelError {
public:
    explicit NoConfigFile(std::string path, std::exception_ptr cause = nullptr);
    const std::string& path() const { return path_; }
    const char* type_name() const override { return "NoConfigFile"; }

private:
    std::string path_;
};

// Not a program error: the program's own option tables are faulty.
class InvalidConfigDefinition : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A measured problem of the benchmark rather than a failure to run it.
class QuarvelIssue : public QuarvelError {
public:
    explicit QuarvelIssue(std::string message, std::exception_ptr cause = nullptr,
                          std::vector<std::exception_ptr> sub_issues = {});
    QuarvelIssue(std::string message, std::vector<std::exception_ptr> causes,
                 std::vector<std::exception_ptr> sub_issues);

    const std::vector<std::exception_ptr>& sub_issues() const { return sub_issues_; }
    void add_sub_issue(std::exception_ptr issue) { sub_issues_.push_back(std::move(issue)); }
    const char* type_name() const override { return "QuarvelIssue"; }

private:
    std::vector<std::exception_ptr> sub_issues_;
};

QUARVEL_DECLARE_ERROR(FennickStreamingIssue, QuarvelIssue);

class StorageFailuresIssue : public QuarvelIssue {
public:
    explicit StorageFailuresIssue(long long failures_count);
    const char* type_name() const override { return "StorageFailuresIssue"; }
};

class CpuUsageThresholdExceededIssue : public QuarvelIssue {
public:
    // Both are fractions where 1 means 100 %.
    CpuUsageThresholdExceededIssue(double cpu_usage, double threshold);
    const char* type_name() const override { return "CpuUsageThresholdExceededIssue"; }
};

}  // namespace quarvel
