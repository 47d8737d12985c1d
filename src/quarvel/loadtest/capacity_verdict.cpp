/*
 * Puts the results of a capacity search into words. An exception is rethrown and matched by type
 * to get a short reason, with nested issues flattened into one list, and capacity_line combines
 * the capacity found with the first failing count and its reason.
 */
#include "quarvel/loadtest/capacity_verdict.h"

#include <fmt/format.h>
#include <stdexcept>

#include "quarvel/core/errors.h"

namespace quarvel {
namespace {

std::string without_final_period(std::string text) {
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

std::string reason_of_one(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CpuUsageThresholdExceededIssue&) {
        return "CPU usage threshold exceeded";
    } catch (const StorageFailuresIssue& issue) {
        return without_final_period(issue.what());
    } catch (const QuarvelIssue& issue) {
        // An issue that wraps others is replaced by their reasons, so the "2 issue(s) detected:"
        // of _conclude_load_test does not show; nesting is followed recursively.
        if (issue.sub_issues().empty()) {
            return without_final_period(issue.what());
        }
        std::string joined;
        for (const std::exception_ptr& sub_issue : issue.sub_issues()) {
            joined += (joined.empty() ? "" : "; ") + reason_of_one(sub_issue);
        }
        return joined;
    } catch (const std::exception& error) {
        return without_final_period(error.what());
    } catch (...) {
        return "an unknown failure";
    }
}

}  // namespace

std::string load_test_failure_reason(const std::exception_ptr& failure) {
    // Rethrowing a null exception_ptr is undefined, so null is answered here.
    return failure ? reason_of_one(failure) : std::string("no failure");
}

std::string camera_count_text(long long count) {
    return fmt::format("{} camera{}", count, count == 1 ? "" : "s");
}

std::string capacity_line(const CapacitySearch& search, const std::string& first_failing_reason) {
    // Without a capacity there is no count to print, so callers must have ruled that out, as
    // _find_capacity does by throwing.
    if (!search.capacity()) {
        throw std::logic_error("the capacity search found no capacity");
    }
    const std::string found = camera_count_text(*search.capacity());
    if (!search.first_failing()) {
        return fmt::format("CAPACITY: {} (the highest count searched)", found);
    }
    return fmt::format("CAPACITY: {} ({}: {})", found, camera_count_text(*search.first_failing()),
                       first_failing_reason);
}

}  // namespace quarvel
