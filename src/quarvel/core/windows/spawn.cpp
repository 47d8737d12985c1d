/*
 * Starts a child process inside a job object and ends it again. A start first merges the child's
 * environment, because the program is then searched on the PATH in that merged result. The process
 * is created suspended with private copies of its standard handles, put into the job and only then
 * resumed. A failure after creation kills the child before the error is thrown, so the caller gets
 * either a running child or an exception. Ending goes through the job, to reach descendants, and
 * through the process handle, which is also what gets waited on.
 */
#include "quarvel/core/windows/spawn.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <optional>
#include <utility>

#include "quarvel/core/platform_errors.h"
#include "quarvel/core/process_errors.h"
#include "quarvel/core/windows/wide_text.h"
#include "quarvel/core/windows/windows_error.h"
#include "quarvel/core/windows_command_line.h"

namespace quarvel {
namespace {

// A kill is immediate; this only bounds the wait for the system to finish it.
constexpr DWORD KILL_WAIT_MS = 10000;

// The errno that tells a missing program from a refused one, as the POSIX start reports.
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_DRIVE:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_DIRECTORY:
            return EACCES;
        case ERROR_BAD_EXE_FORMAT:
        case ERROR_EXE_MACHINE_TYPE_MISMATCH:
            return ENOEXEC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        // Other codes still become a start error, but one that says neither missing nor refused.
        default:
            return EIO;
    }
}

bool same_name(const std::wstring& a, const std::wstring& b) {
    // TRUE ignores case, and the ordinal comparison does not depend on the user's locale. A failed
    // comparison returns 0 and so counts as different.
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// A variable's name; the hidden ones of the drives ("=C:=C:\dir") start with '='.
std::wstring name_of(const std::wstring& entry) {
    // The search starts at index 1 so that a leading '=' belongs to the name: "=C:=C:\dir" gives
    // "=C:", and "PATH=C:\bin" gives "PATH". Without a later '=' the whole entry is the name.
    return entry.substr(0, entry.find(L'=', 1));
}

// Our environment with the overrides set or replaced (names are case-blind on Windows).
std::vector<std::wstring> child_environment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::wstring> env;
    // If the system gives no block, the child gets the overrides alone.
    if (wchar_t* block = GetEnvironmentStringsW()) {
        // The block is a run of null-terminated strings closed by an empty one, so each step skips
        // the text and its terminator.
        for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            env.emplace_back(entry);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : overrides) {
        // A '=' in the name would move the point where name_of splits the entry.
        QUARVEL_ASSERT(!name.empty() && name.find('=') == std::string::npos);
        std::wstring wide_name = wide(name);
        // Erasing before adding makes an override "PATH" replace an inherited "Path" instead of
        // standing beside it. If the overrides hold both spellings, the later one in map order
        // wins, here "Path", since capitals sort first.
        std::erase_if(
            env, [&](const std::wstring& entry) { return same_name(name_of(entry), wide_name); });
        env.push_back(wide_name + L"=" + wide(value));
    }
    // The system keeps the block sorted by name, case-blind.
    std::stable_sort(env.begin(), env.end(), [](const std::wstring& a, const std::wstring& b) {
        return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                    static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
    });
    return env;
}

// Joins the entries into the form CreateProcessW reads: "A=1" and "B=2" become A=1, null, B=2,
// null, and one more null that ends the block. The string carries its nulls inside, so its length
// matters and it must not be rebuilt from c_str().
std::wstring environment_block(const std::vector<std::wstring>& env) {
    std::wstring block;
    for (const auto& entry : env) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

std::wstring search_path_of(const std::vector<std::wstring>& env) {
    for (const auto& entry : env) {
        if (same_name(name_of(entry), L"PATH")) {
            // Skips the five characters of "PATH=", whatever their case: "Path=C:\bin" gives
            // "C:\bin".
            return entry.substr(5);
        }
    }
    // With an empty search path, a program named without a directory is reported as not found.
    return {};
}

// 0 when `candidate` is a file, else ENOENT or EACCES (a directory).
int file_check(const std::wstring& candidate) {
    DWORD attributes = GetFileAttributesW(candidate.c_str());
    // Whatever the reason the attributes cannot be read, the candidate counts as missing and the
    // search goes on.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return ENOENT;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EACCES : 0;
}

// The file to execute for `program`: itself (or with ".exe") when it names a directory,
// otherwise the first such file on the child's PATH. Searched here rather than by
// CreateProcessW, which looks in our own directories first and not on the child's PATH.
std::wstring resolve_program(const std::string& program, const std::vector<std::wstring>& env) {
    if (program.empty()) {
        throw ProcessStartError(program, ENOENT);
    }
    const std::wstring name = wide(program);
    // A colon counts as a separator too, so "C:tool" is taken as naming a place and is not
    // searched on PATH.
    const std::size_t base = name.find_last_of(L"\\/:");
    // Only a dot after the last separator counts: "v1.2\tool" has no extension and may become
    // "v1.2\tool.exe", while "tool.bat" is tried just as it stands.
    const bool has_extension =
        name.find(L'.', base == std::wstring::npos ? 0 : base + 1) != std::wstring::npos;
    // Once a directory with a fitting name is met, this stays EACCES, so a search that finds
    // nothing else reports a refusal rather than a missing file.
    int failure = ENOENT;
    auto pick = [&](const std::wstring& path) -> bool {
        for (const std::wstring& candidate :
             {path, has_extension ? std::wstring() : path + L".exe"}) {
            // An empty string stands for "no second candidate" when the name already has an
            // extension.
            if (candidate.empty()) {
                continue;
            }
            int check = file_check(candidate);
            if (check == 0) {
                return true;
            }
            if (check == EACCES) {
                failure = EACCES;
            }
        }
        return false;
    };
    // Only valid after pick has returned true for the same path: if the plain path is not a file,
    // the ".exe" one must have been the match, so it is not checked again.
    auto found = [&](const std::wstring& path) {
        return file_check(path) == 0 ? path : path + L".exe";
    };
    if (base != std::wstring::npos) {
        if (pick(name)) {
            return found(name);
        }
        throw ProcessStartError(program, failure);
    }
    const std::wstring search_path = search_path_of(env);
    std::size_t start = 0;
    // Equality is allowed because a PATH ending in ';' leaves start at its very end, where substr
    // still gives an empty piece.
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(L';', start);
        // For the last piece end is npos, and the huge count makes substr take the rest.
        std::wstring dir = search_path.substr(start, end - start);
        if (!dir.empty()) {
            if (dir.back() != L'\\' && dir.back() != L'/') {
                dir += L'\\';
            }
            if (pick(dir + name)) {
                return found(dir + name);
            }
        }
        if (end == std::wstring::npos) {
            break;
        }
        start = end + 1;
    }
    throw ProcessStartError(program, failure);
}

// The child's own inheritable copies of the handles it is to get, made just for the start:
// only these are listed for inheritance, and they close when the start is done.
class InheritedHandles {
public:
    // Returns the inheritable copy to put into the startup information, or null when the child is
    // to get none. Output and error sent to the same handle share one copy, so the list then has
    // one entry for both.
    HANDLE add(WaitHandle handle) {
        if (handle == NO_WAIT_HANDLE || handle == INVALID_HANDLE_VALUE) {
            return nullptr;
        }
        for (std::size_t i = 0; i < originals_.size(); ++i) {
            if (originals_[i] == handle) {
                return copies_[i].get();  // the list may name a handle once only
            }
        }
        HANDLE copy = nullptr;
        // The access argument of 0 is ignored because the same access is asked for; TRUE is what
        // makes the copy inheritable.
        if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                             DUPLICATE_SAME_ACCESS)) {
            throw windows_error("DuplicateHandle");
        }
        originals_.push_back(handle);
        copies_.emplace_back(copy);
        list_.push_back(copy);
        return copy;
    }
    std::vector<HANDLE>& list() { return list_; }

private:
    // Entry i here belongs to entry i of copies_. These handles are only compared; closing them is
    // left to their owner.
    std::vector<WaitHandle> originals_;
    std::vector<UniqueFd> copies_;
    // The plain values of copies_, side by side as the attribute list needs them. It must not grow
    // once an AttributeList has been built on it, since growing could move the array; start
    // therefore adds all three handles first.
    std::vector<HANDLE> list_;
};

// Owns the attribute list that narrows inheritance to the given handles. Windows keeps a pointer
// to the handle array instead of copying it, so the vector must outlive this object and stay
// unchanged.
class AttributeList {
public:
    explicit AttributeList(std::vector<HANDLE>& inherited) {
        SIZE_T size = 0;
        // This call is expected to fail: without a buffer it only reports the size needed for one
        // attribute.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            throw windows_error("InitializeProcThreadAttributeList");
        }
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                       inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                       nullptr)) {
            // The code is saved before the cleanup can overwrite it. The list is deleted by hand
            // because no destructor runs when a constructor throws.
            DWORD error = GetLastError();
            DeleteProcThreadAttributeList(list_);
            throw windows_error("UpdateProcThreadAttribute", error);
        }
    }
    ~AttributeList() { DeleteProcThreadAttributeList(list_); }
    // A copy would point into the other object's storage and delete the same list twice.
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Creates an unnamed job whose handle is not inheritable, so the child cannot keep its own job
// open. With WithUs, closing the last handle kills everything in it; with Own, closing leaves the
// processes running.
UniqueFd make_job(ChildEnd end) {
    UniqueFd job(CreateJobObjectW(nullptr, nullptr));
    if (!job) {
        throw windows_error("CreateJobObjectW");
    }
    if (end == ChildEnd::WithUs) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits)) {
            throw windows_error("SetInformationJobObject");
        }
    }
    return job;
}

// Takes the command line by value because CreateProcessW may write into that buffer. The inherited
// copies are local, so they close on return and on every throw, and the caller's handles stay
// untouched.
SpawnedChild start(const std::string& program, const std::wstring& application,
                   std::wstring command_line, const std::vector<std::wstring>& env,
                   StandardHandles handles, ChildEnd end) {
    UniqueFd job = make_job(end);
    InheritedHandles inherited;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inherited.add(handles.in);
    startup.StartupInfo.hStdOutput = inherited.add(handles.out);
    startup.StartupInfo.hStdError = inherited.add(handles.err);
    // An empty list is refused: a child without standard handles inherits nothing at all.
    std::optional<AttributeList> attributes;
    // The Unicode flag must go with the wide environment block, which would otherwise be read as
    // ANSI text.
    DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP;
    if (!inherited.list().empty()) {
        attributes.emplace(inherited.list());
        startup.lpAttributeList = attributes->get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    std::wstring block = environment_block(env);
    PROCESS_INFORMATION info{};
    // Suspended until it is in its job, so that nothing it starts can escape the job.
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                        attributes ? TRUE : FALSE, flags, block.data(), nullptr,
                        &startup.StartupInfo, &info)) {
        throw ProcessStartError(program, errno_of(GetLastError()));
    }
    // Both handles get an owner at once, so the throws below close them.
    UniqueFd thread(info.hThread);
    SpawnedChild child{info.dwProcessId, UniqueFd(info.hProcess), {}};
    if (!AssignProcessToJobObject(job.get(), child.process.get())) {
        // Saved first, as the calls below may change the last error. The child is not in the job
        // yet, so it is killed directly; still suspended, it has started nothing of its own.
        DWORD error = GetLastError();
        TerminateProcess(child.process.get(), KILLED_EXIT_CODE);
        WaitForSingleObject(child.process.get(), KILL_WAIT_MS);
        throw windows_error("AssignProcessToJobObject", error);
    }
    // Handed over only once the child is inside, so that kill_and_wait below can end it through
    // the job.
    child.job = std::move(job);
    // ResumeThread returns the previous suspend count, so only -1 means failure.
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        DWORD error = GetLastError();
        kill_and_wait(child);
        throw windows_error("ResumeThread", error);
    }
    return child;
}

}  // namespace

SpawnedChild spawn_child(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& environment,
                         StandardHandles handles, ChildEnd end) {
    QUARVEL_ASSERT(!argv.empty());
    // argv[0] serves twice: as the name to resolve and, unresolved, as the first word of the
    // child's command line.
    return spawn_command_line(argv[0], windows_command_line(argv), environment, handles, end);
}

SpawnedChild spawn_command_line(const std::string& program, const std::string& command_line,
                                const std::map<std::string, std::string>& environment,
                                StandardHandles handles, ChildEnd end) {
    std::vector<std::wstring> env = child_environment(environment);
    std::wstring application = resolve_program(program, env);
    return start(program, application, wide(command_line), env, handles, end);
}

void terminate_job(WaitHandle job, unsigned exit_code) noexcept {
    if (job != NO_WAIT_HANDLE) {
        TerminateJobObject(job, exit_code);
    }
}

void kill_and_wait(SpawnedChild& child) noexcept {
    // The job goes first, since ending the process alone would leave its descendants running.
    terminate_job(child.job.get(), KILLED_EXIT_CODE);
    if (child.process) {
        // Also a child that never made it into its job.
        TerminateProcess(child.process.get(), KILLED_EXIT_CODE);
        WaitForSingleObject(child.process.get(), KILL_WAIT_MS);
    }
}

// Call it only after the process handle is signalled: a running process yields 259, which looks
// like a real code. Large codes turn negative in the cast, so 0xC0000005 becomes -1073741819.
int exit_code_of(WaitHandle process) {
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) {
        throw windows_error("GetExitCodeProcess");
    }
    return static_cast<int>(code);
}

}  // namespace quarvel
