// A child for the Windows process tests, run under Wine:
//   process_tree_probe args [ARG...]             every argument as the child's runtime split
//                                                its command line (the program's included),
//                                                in hex, one per line
//   process_tree_probe exit CODE [OUT [ERR]]     writes OUT and ERR, exits with CODE
//   process_tree_probe sleep SECONDS
//   process_tree_probe grandchild SECONDS [FILE] starts `sleep SECONDS` as a child that keeps
//                                                the outputs, prints its pid (also into FILE),
//                                                sleeps as long
//   process_tree_probe interrupt                 run_process of `grandchild 30` interrupted
//                                                from another thread by raise_interrupt(SIGINT):
//                                                exits 0 with a last line "ok" when the run
//                                                unwound promptly and the tree has ended (an
//                                                interruption is permanent for a process, hence
//                                                here and not in the test itself)
//   process_tree_probe env NAME                  the variable's value and a line feed, or
//                                                "(unset)"
//   process_tree_probe cat                       copies its input to its output
// The outputs are binary: no CR before a line feed.

#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quarvel/core/interruption.h"
#include "quarvel/core/run_process.h"

namespace {

std::string utf8(const wchar_t* text) {
    int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), length, nullptr, nullptr);
    return result;
}

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string result;
    for (unsigned char byte : bytes) {
        result += digits[byte >> 4];
        result += digits[byte & 15];
    }
    return result;
}

int start_grandchild(const std::wstring& seconds, const std::wstring& pid_file) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command_line = L"\"" + std::wstring(self) + L"\" sleep " + seconds;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &info)) {
        std::fprintf(stderr, "CreateProcessW failed: %lu\n", GetLastError());
        return 1;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    print("grandchild " + std::to_string(info.dwProcessId) + "\n");
    if (!pid_file.empty()) {
        std::ofstream(std::filesystem::path(pid_file)) << info.dwProcessId << "\n";
    }
    return 0;
}

bool ended_within(DWORD pid, DWORD milliseconds) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return true;
    }
    bool ended = WaitForSingleObject(process, milliseconds) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

int interrupt_run() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring pid_file =
        std::wstring(temp) + L"quarvel-probe-" + std::to_wstring(GetCurrentProcessId());
    std::thread raiser([] {
        Sleep(500);
        quarvel::interruption::raise_interrupt(SIGINT);
    });
    auto start = std::chrono::steady_clock::now();
    int status = 1;
    try {
        quarvel::RunOptions options;
        options.timeout_s = 30;
        quarvel::run_process({utf8(self), "grandchild", "30", utf8(pid_file.c_str())}, options);
        print("the run was not interrupted\n");
    } catch (const quarvel::Interrupted& interrupted) {
        auto took = std::chrono::steady_clock::now() - start;
        DWORD grandchild = 0;
        std::ifstream(std::filesystem::path(pid_file)) >> grandchild;
        if (interrupted.signal_number != SIGINT || took > std::chrono::seconds(10)) {
            print("interrupted late or by another signal\n");
        } else if (grandchild == 0 || !ended_within(grandchild, 5000)) {
            print("the grandchild did not end\n");
        } else {
            print("ok\n");
            status = 0;
        }
    }
    raiser.join();
    DeleteFileW(pid_file.c_str());
    return status;
}

}  // namespace

int main() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    int count = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> argv(args, args + count);
    LocalFree(args);
    std::wstring mode = argv.size() > 1 ? argv[1] : L"";
    if (mode == L"args") {
        for (const auto& arg : argv) {
            print(hex(utf8(arg.c_str())) + "\n");
        }
        return 0;
    }
    if (mode == L"exit" && argv.size() > 2) {
        if (argv.size() > 3) {
            print(utf8(argv[3].c_str()));
        }
        if (argv.size() > 4) {
            std::string err = utf8(argv[4].c_str());
            std::fwrite(err.data(), 1, err.size(), stderr);
        }
        return std::stoi(argv[2]);
    }
    if (mode == L"sleep" && argv.size() > 2) {
        Sleep(static_cast<DWORD>(std::stod(argv[2]) * 1000));
        return 0;
    }
    if (mode == L"grandchild" && argv.size() > 2) {
        if (int failed = start_grandchild(argv[2], argv.size() > 3 ? argv[3] : L"")) {
            return failed;
        }
        Sleep(static_cast<DWORD>(std::stod(argv[2]) * 1000));
        return 0;
    }
    if (mode == L"env" && argv.size() > 2) {
        wchar_t value[4096];
        DWORD length = GetEnvironmentVariableW(argv[2].c_str(), value, 4096);
        print(length > 0 && length < 4096 ? utf8(value) + "\n" : "(unset)\n");
        return 0;
    }
    if (mode == L"interrupt") {
        return interrupt_run();
    }
    if (mode == L"cat") {
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
            std::fwrite(buffer, 1, n, stdout);
        }
        return 0;
    }
    std::fprintf(stderr,
                 "usage: process_tree_probe args|exit|sleep|grandchild|interrupt|env|cat ...\n");
    return 2;
}
