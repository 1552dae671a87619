#include <windows.h>

#include <memory>

#include "common/handle_windows.h"
#include "common/wide.h"
#include "vesk-updater/platform/cmdline.h"
#include "vesk-updater/platform/exec.h"

namespace platform {
namespace {

using vesk::ScopedHandle;

vesk::Error StartError(const std::string& path) { return vesk::LastOsError("fork/exec", path); }

// Only the three standard handles go to the child, even if other code in this process
// has left inheritable handles open (a file of the package, say). Where the list cannot be
// set up, the child inherits every inheritable handle, which is all ours would need.
struct HandleList {
  std::unique_ptr<char[]> buf;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  HANDLE handles[3];

  bool Init(HANDLE in, HANDLE out, HANDLE err) {
    handles[0] = in;
    handles[1] = out;
    handles[2] = err;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return false;
    buf = std::make_unique<char[]>(size);
    auto* l = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.get());
    if (!InitializeProcThreadAttributeList(l, 1, 0, &size)) return false;
    list = l;
    return UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                     nullptr) != 0;
  }
  ~HandleList() {
    if (list) DeleteProcThreadAttributeList(list);
  }
};

void Drain(HANDLE h) {
  char buf[65536];
  DWORD n = 0;
  // Ends with ERROR_BROKEN_PIPE once every write end is closed.
  while (ReadFile(h, buf, sizeof buf, &n, nullptr)) {
  }
}

}  // namespace

vesk::Status RunAndWait(const std::string& path, const std::vector<std::string>& argv) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ScopedHandle nulIn(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                 0, nullptr));
  if (!nulIn) return vesk::Fail(StartError(path));
  ScopedHandle nulErr(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                  0, nullptr));
  if (!nulErr) return vesk::Fail(StartError(path));
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 0)) return vesk::Fail(StartError(path));
  ScopedHandle readEnd(r), writeEnd(w);
  if (!SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0)) return vesk::Fail(StartError(path));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nulIn.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = nulErr.get();
  HandleList handles;
  DWORD flags = 0;
  if (handles.Init(nulIn.get(), writeEnd.get(), nulErr.get())) {
    si.lpAttributeList = handles.list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  } else {
    si.StartupInfo.cb = sizeof si.StartupInfo;
  }

  const std::wstring app = vesk::Wide(path);
  std::wstring cmd = vesk::Wide(CommandLine(argv));
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr,
                      nullptr, &si.StartupInfo, &pi))
    return vesk::Fail(StartError(path));
  ScopedHandle process(pi.hProcess), thread(pi.hThread);
  thread.reset();
  // The child holds its own copies now; with ours closed, the pipe reports its end when
  // the child (and anything it handed its output to) is done.
  writeEnd.reset();
  nulIn.reset();
  nulErr.reset();
  Drain(readEnd.get());

  if (WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED)
    return vesk::Fail(vesk::LastOsError("wait", path));
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return vesk::Fail(vesk::LastOsError("wait", path));
  if (code == 0) return {};
  return vesk::Fail("exit status " + std::to_string(static_cast<unsigned long>(code)));
}

const char kListSeparator = ';';
const char kDirSeparator = '\\';

bool IsNonDirectory(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(vesk::Wide(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace platform
