/*
 * Turns an error held as an exception_ptr into text for the user and for the log. Types are told
 * apart by rethrowing the pointer and letting the catch clauses, tried in order, decide.
 * handle_top_level_error picks a verdict word and note, then report_exception prints the error
 * with its sub-issues and causes and logs the same tree as a trace with class names. A null
 * pointer must not be passed in, since it is rethrown unchecked.
 */
#include "quarvel/core/error_report.h"

#include <cxxabi.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "quarvel/core/console.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/log.h"
#include "quarvel/core/log_file_ref.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/report.h"

namespace quarvel {
namespace {

constexpr const char* INDENT = "    ";

// __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. A name it cannot
// decode is returned as it came.
std::string demangle(const char* mangled) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string text = status == 0 && name ? name.get() : mangled;
    // Our own classes read as the user knows them: "BoxStateError", not "quarvel::...".
    if (text.rfind("quarvel::", 0) == 0) {
        text = text.substr(9);
    }
    return text;
}

std::string indent(int level) {
    std::string out;
    for (int i = 0; i < level; ++i) {
        out += INDENT;
    }
    return out;
}

// The result points into the exception object itself, so it is valid only while the caller holds
// its own exception_ptr to that error, as both callers do.
const QuarvelError* as_program_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const QuarvelError& program_error) {
        return &program_error;
    } catch (...) {
        return nullptr;
    }
}

std::string program_error_text(const QuarvelError& error) {
    return error.message().empty() ? std::string("Exception ") + error.type_name()
                                   : error.message();
}

// Walks the tree depth first, sub-issues before causes, one indent level deeper each time: a cause
// of the top error gets four blanks and "caused by ". An error that is no program error ends its
// branch.
void append_trace(std::string& out, std::exception_ptr error, int level, const std::string& label) {
    std::string line = indent(level) + label + error_type_name(error) + ": ";
    const QuarvelError* program_error = as_program_error(error);
    if (program_error) {
        line += program_error->message();
    } else {
        // Something thrown that is no std::exception has no text to show, so its line ends after
        // the colon.
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            line += e.what();
        } catch (...) {
        }
    }
    out += line + "\n";
    if (!program_error) {
        return;
    }
    if (const auto* issue = dynamic_cast<const QuarvelIssue*>(program_error)) {
        for (const auto& sub_issue : issue->sub_issues()) {
            append_trace(out, sub_issue, level + 1, "sub-issue ");
        }
    }
    for (const auto& cause : program_error->original_exception()) {
        append_trace(out, cause, level + 1, "caused by ");
    }
}

}  // namespace

// The handlers catch by reference, which keeps the dynamic type: type_name() dispatches virtually,
// and typeid sees the class thrown, not std::exception.
std::string error_type_name(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const QuarvelError& e) {
        return e.type_name();
    } catch (const std::exception& e) {
        return demangle(typeid(e).name());
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type ? demangle(type->name()) : "unknown";
    }
}

// The std::exception handler has to stay below the narrower ones, or it would take a JSON parse
// error first and its "Invalid value: " prefix would be lost.
std::string _format_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ValueError& e) {
        return std::string("Invalid value: ") + e.what();
    } catch (const nlohmann::json::parse_error& e) {
        return std::string("Invalid value: ") + e.what();
    } catch (const KeyError& e) {
        return "Missing key: " + quoted(e.key());
    } catch (const HttpError& e) {
        if (e.code() == 401) {
            return "Server refuses passed credentials: check .conf options vmsUser and "
                   "vmsPassword.";
        }
        return "Unexpected HTTP request error (code " + std::to_string(e.code()) + ").";
    } catch (const AssertionError&) {
        return "Internal error (assertion failed).";
    } catch (const std::exception& e) {
        std::string text = e.what();
        return text.empty() ? "Exception " + error_type_name(error) : text;
    } catch (...) {
        return "Exception " + error_type_name(error);
    }
}

// A nested call passes no prefix, so a plain error there starts with "ERROR: " while a program
// error shows its message alone. "Caused by:" stands at the error's own indent and the causes one
// level deeper; sub-issues follow the message without a heading.
void _do_report_exception(std::exception_ptr error, int recursive_level,
                          const std::string& prefix) {
    std::string own_indent = indent(recursive_level);
    const QuarvelError* program_error = as_program_error(error);
    if (!program_error) {
        report(own_indent + (prefix.empty() ? "ERROR: " : prefix) + _format_exception(error));
        return;
    }
    report(own_indent + prefix + program_error_text(*program_error));
    if (const auto* issue = dynamic_cast<const QuarvelIssue*>(program_error)) {
        for (const auto& sub_issue : issue->sub_issues()) {
            _do_report_exception(sub_issue, recursive_level + 1);
        }
    }
    const auto& causes = program_error->original_exception();
    if (!causes.empty()) {
        report(own_indent + "Caused by:");
        for (const auto& cause : causes) {
            _do_report_exception(cause, recursive_level + 1);
        }
    }
}

std::string format_error_trace(std::exception_ptr error) {
    std::string out;
    append_trace(out, error, 0, "");
    return out;
}

void report_exception(const std::string& context_name, std::exception_ptr error,
                      const std::string& note) {
    _do_report_exception(error, 0, "\n" + context_name + ": ");
    if (!note.empty()) {
        report("\nNOTE: " + note);
    }
    // Logged after the report, because the entry refers to "the above" verdict.
    log::write_with_trace("Exception yielding the above " + context_name + ":",
                          format_error_trace(error));
}

namespace {

struct Verdict {
    std::string word;
    std::string note;
};

// QuarvelIssue derives from QuarvelError, so its handler must come first or issues would be
// reported as "ERROR". Without a log file the last two notes are empty, and report_exception then
// prints no NOTE.
Verdict choose_verdict(std::exception_ptr error) {
    const auto& ref = log_file_ref();
    try {
        std::rethrow_exception(error);
    } catch (const QuarvelIssue&) {
        return {"ISSUE",
                "Can be caused by network issues, or poor performance of the box or the host."};
    } catch (const HttpError&) {
        return {"ISSUE",
                "Can be caused by network issues, or poor performance of the box or the host."};
    } catch (const QuarvelError&) {
        return {"ERROR", ref ? "Technical details may be available in " + *ref + "." : ""};
    } catch (...) {
        return {"UNEXPECTED ERROR", ref ? "Details may be available in " + *ref + "." : ""};
    }
}

}  // namespace

std::string verdict_of(std::exception_ptr error) {
    return choose_verdict(error).word;
}

int handle_top_level_error(std::exception_ptr error) {
    try {
        Verdict verdict = choose_verdict(error);
        report_exception(verdict.word, error, verdict.note);
        log::write("Quarvel finished with an exception.");
    } catch (...) {
        // This describes the failure of the reporting itself, not the error passed in. It goes
        // straight to the console, since report() or the log may be what just failed.
        std::string text = "INTERNAL ERROR: " + _format_exception(std::current_exception()) +
                           "\n\nPlease send the console output ";
        if (log_file_ref()) {
            text += "and " + *log_file_ref() + " ";
        }
        text += "to the support team.\n";
        console::write(console::Stream::Err, text);
    }
    return 1;
}

}  // namespace quarvel
