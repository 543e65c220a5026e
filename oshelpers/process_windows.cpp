#include "oshelpers/process.h"

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "oshelpers/wide_windows.h"
#include "oshelpers/windows_command_line.h"

namespace vellumo {

std::string exitErrorText(const ExitStatus& status) {
    // Windows exit codes are unsigned 32-bit values (0xC0000005 and the like).
    return fmt::format("exit status {}", static_cast<uint32_t>(status.code));
}

namespace {

// The exit code a killed tree reports.
constexpr UINT kKilledExitCode = 1;

bool hasDirectoryPart(std::wstring_view p) { return p.find_first_of(L"\\/:") != std::wstring_view::npos; }

bool hasExtension(std::wstring_view p) {
    const auto dot = p.rfind(L'.');
    return dot != std::wstring_view::npos && p.find_first_of(L"\\/", dot) == std::wstring_view::npos;
}

bool isFile(const std::wstring& p) {
    const DWORD attrs = GetFileAttributesW(p.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The executable CreateProcessW is to start. A bare name is looked up on PATH only: unlike
// CreateProcessW's own search, never in the current folder, where anyone may have dropped a file.
std::optional<std::wstring> resolveProgram(const std::wstring& program) {
    std::vector<std::wstring> candidates;
    // CreateProcessW takes no default extension here; a name without one means an .exe or .com.
    const auto addWithExtensions = [&](const std::wstring& base) {
        if (hasExtension(base)) {
            candidates.push_back(base);
        } else {
            candidates.push_back(base + L".exe");
            candidates.push_back(base + L".com");
        }
    };
    if (hasDirectoryPart(program)) {
        addWithExtensions(program);
    } else {
        const std::wstring path = toWide(environmentVariable("PATH").value_or(""));
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t end = path.find(L';', start);
            if (end == std::wstring::npos) end = path.size();
            std::wstring dir = path.substr(start, end - start);
            start = end + 1;
            dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
            if (dir.empty()) continue;
            if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
            addWithExtensions(dir + program);
        }
    }
    for (const auto& c : candidates)
        if (isFile(c)) return c;
    return std::nullopt;
}

std::wstring envName(const std::wstring& entry) {
    // Hidden per-drive entries such as "=C:=C:\dir" start with '='.
    return entry.substr(0, entry.find(L'=', 1));
}

int compareNames(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE);
}

// The current environment with `overrides` replacing variables of the same name (names compare
// without case, as Windows does), sorted the way Windows keeps its blocks.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& overrides,
                              const std::vector<std::string>& dropPrefixes) {
    std::vector<std::wstring> entries;
    if (wchar_t* env = GetEnvironmentStringsW()) {
        for (const wchar_t* p = env; *p; p += std::wcslen(p) + 1) entries.emplace_back(p);
        FreeEnvironmentStringsW(env);
    }
    for (const auto& prefix : dropPrefixes) {
        const std::wstring wprefix = toWide(prefix);
        std::erase_if(entries, [&](const std::wstring& e) {
            const std::wstring name = envName(e);
            return name.size() >= wprefix.size() && compareNames(name.substr(0, wprefix.size()), wprefix) == CSTR_EQUAL;
        });
    }
    for (const auto& [name, value] : overrides) {
        const std::wstring wname = toWide(name);
        std::erase_if(entries, [&](const std::wstring& e) { return compareNames(envName(e), wname) == CSTR_EQUAL; });
        entries.push_back(wname + L"=" + toWide(value));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return compareNames(envName(a), envName(b)) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& e : entries) {
        block += e;
        block += L'\0';
    }
    block += L'\0';
    if (entries.empty()) block += L'\0';
    return block;
}

Error startError(const std::string& program, DWORD code) {
    return Error(fmt::format("exec {}: {}", program, systemErrorText(code)));
}

}  // namespace

struct ChildProcess::Impl {
    OwnedHandle process;
    OwnedHandle job;  // empty when the system refused a job (a parent job that forbids nesting)
    OwnedHandle outRead;
    OwnedHandle errRead;
    DWORD pid = 0;
    std::mutex mu;
    std::optional<ExitStatus> status;

    Result<std::size_t> read(HANDLE h, char* buffer, std::size_t size) {
        if (!h) return std::size_t{0};
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(h, buffer, want, &got, nullptr)) {
                const DWORD err = GetLastError();
                if (err == ERROR_BROKEN_PIPE) return std::size_t{0};
                return Error(systemErrorText(err));
            }
            // A writer may write zero bytes; only the broken pipe is the end.
            if (got > 0 || want == 0) return std::size_t{got};
        }
    }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
    if (!impl_) return;
    if (WaitForSingleObject(impl_->process.get(), 0) == WAIT_TIMEOUT) kill();
    wait();
    // Closing the job (KILL_ON_JOB_CLOSE) also ends descendants that outlived the child.
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ProcessOptions& options) {
    const std::wstring program = toWide(options.program);
    const auto app = resolveProgram(program);
    if (!app) return startError(options.program, ERROR_FILE_NOT_FOUND);

    auto impl = std::make_unique<Impl>();

    // Pipes are created private; only the child's ends become inheritable, and the attribute list
    // below hands exactly those to this child, so a concurrent start never picks them up.
    const auto makePipe = [&](OwnedHandle& readEnd, OwnedHandle& writeEnd) -> MaybeError {
        HANDLE r = nullptr, w = nullptr;
        // 64 KiB like a Linux pipe: a chatty installer blocks less often than with the default 4 KiB.
        if (!CreatePipe(&r, &w, nullptr, 64 << 10))
            return Error(fmt::format("pipe: {}", systemErrorText(GetLastError())));
        readEnd.reset(r);
        writeEnd.reset(w);
        if (!SetHandleInformation(w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            return Error(fmt::format("pipe: {}", systemErrorText(GetLastError())));
        return std::nullopt;
    };
    OwnedHandle outWrite, errWrite;
    if (auto err = makePipe(impl->outRead, outWrite)) return *err;
    if (options.output == ProcessOptions::Output::Separate) {
        if (auto err = makePipe(impl->errRead, errWrite)) return *err;
    }

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    OwnedHandle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                0, nullptr));
    if (!nul) return startError(options.program, GetLastError());

    std::vector<HANDLE> inherited{nul.get(), outWrite.get()};
    if (errWrite) inherited.push_back(errWrite.get());

    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<unsigned char> attrStorage(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStorage.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
        return startError(options.program, GetLastError());
    struct AttrListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~AttrListGuard() { DeleteProcThreadAttributeList(list); }
    } attrGuard{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
        return startError(options.program, GetLastError());

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = outWrite.get();
    si.StartupInfo.hStdError = errWrite ? errWrite.get() : outWrite.get();
    si.lpAttributeList = attrs;

    std::wstring commandLine = toWide(windowsCommandLine(options.program, options.args));
    std::wstring env = environmentBlock(options.env, options.dropInherited);
    const std::wstring workDir = toWide(options.workDir);

    // Suspended until it is in the job, so nothing it starts can escape the job.
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app->c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED |
                            (options.background ? BELOW_NORMAL_PRIORITY_CLASS : 0),
                        env.data(), workDir.empty() ? nullptr : workDir.c_str(), &si.StartupInfo, &pi))
        return startError(options.program, GetLastError());
    impl->process.reset(pi.hProcess);
    OwnedHandle thread(pi.hThread);
    impl->pid = pi.dwProcessId;

    OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits)) &&
            AssignProcessToJobObject(job.get(), pi.hProcess))
            impl->job = std::move(job);
    }
    // Without a job (Windows 7 inside a foreign job) kill() still ends the child itself.
    ResumeThread(pi.hThread);
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

Result<std::size_t> ChildProcess::readOut(char* buffer, std::size_t size) {
    return impl_->read(impl_->outRead.get(), buffer, size);
}

Result<std::size_t> ChildProcess::readErr(char* buffer, std::size_t size) {
    return impl_->read(impl_->errRead.get(), buffer, size);
}

ExitStatus ChildProcess::wait() {
    WaitForSingleObject(impl_->process.get(), INFINITE);
    std::lock_guard lock(impl_->mu);
    if (!impl_->status) {
        DWORD code = 0;
        GetExitCodeProcess(impl_->process.get(), &code);
        impl_->status = ExitStatus{static_cast<int>(code), 0};
    }
    return *impl_->status;
}

void ChildProcess::kill() {
    if (impl_->job)
        TerminateJobObject(impl_->job.get(), kKilledExitCode);
    else
        TerminateProcess(impl_->process.get(), kKilledExitCode);
}

long ChildProcess::pid() const { return static_cast<long>(impl_->pid); }

void ChildProcess::setNormalPriority() { SetPriorityClass(impl_->process.get(), NORMAL_PRIORITY_CLASS); }

bool ChildProcess::jobContains(unsigned long pid) const {
    if (pid == impl_->pid) return true;
    if (!impl_->job) return false;
    OwnedHandle other(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    BOOL inJob = FALSE;
    return other && IsProcessInJob(other.get(), impl_->job.get(), &inJob) && inJob;
}

}  // namespace vellumo
