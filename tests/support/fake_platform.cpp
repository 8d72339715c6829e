// SPDX-License-Identifier: MIT
#include "tests/support/fake_platform.h"

#include "switcher/switcher.h"
#include "tests/support/ini_texts.h"

#include <algorithm>
#include <csetjmp>

namespace fake {
namespace {

// Stands in for the system calls of the switcher with an in-memory Platform that the test owns.
// Run and RunPhase point current at it, empty the handle table and set the jump target, and only
// then may the Dos functions be called. File calls pass through Injected, which counts and logs
// them and decides whether this one fails; each function then acts out the failure in its own way.
// DosExit and a run over its call limit leave by longjmp, with the status kept in exitStatus.
Platform* current = nullptr;

// Holds the path and not the file, so each call looks the file up again and sees what other
// handles have written to it.
struct Handle {
    std::string path;
    bool writable;
    std::size_t position;
};
std::map<HFILE, Handle> handles;
// Goes on counting from run to run, so a handle number left over from an earlier run is not given
// out again.
HFILE nextHandle = 5;

// The switcher's frames hold nothing to destroy, so DosExit may jump
// straight back to the run that started them.
std::jmp_buf exitJump;
// Kept outside Run's frame so that its value survives the longjmp.
int exitStatus = 0;

// Counts a file call on path and logs it; true when this is the one to
// fail, and the fault is of a kind that applies to the operation.
bool Injected(const char* operation, const std::string& path, bool writable)
{
    Platform& p = *current;
    ++p.fileCalls;
    // With a limit of 100 the 101st call ends the run. It is counted in fileCalls but does not
    // reach fileCallLog.
    if (p.callLimit != 0 && p.fileCalls > p.callLimit) {
        p.runaway = true;
        exitStatus = -1;
        std::longjmp(exitJump, 1);
    }
    FileCall call{operation, path, writable, 0, false};
    std::string kind = operation;
    bool applies =
        p.fault == Fault::Error ||
        ((p.fault == Fault::ShortWrite || p.fault == Fault::Uncounted) && kind == "DosWrite") ||
        (p.fault == Fault::ShortRead && kind == "DosRead");
    // With failAt 3 and ShortWrite, a read as third call passes and, unless sticky is set, nothing
    // fails later either. With sticky, every write from the third call on fails.
    call.failed = applies && p.failAt != 0 && p.fileCalls >= p.failAt &&
                  (p.fileCalls == p.failAt || p.sticky);
    p.injected = p.injected || call.failed;
    p.fileCallLog.push_back(call);
    return call.failed;
}

// The call just counted moved this many bytes.
void LogBytes(std::size_t bytes)
{
    // Relies on Injected having just pushed the entry, so it must come before the next counted
    // call.
    current->fileCallLog.back().bytes = bytes;
}

// Feeds the readable list in calls, which is separate from fileCallLog: DosQFileInfo, for one, is
// counted there but leaves no text here.
void Record(const std::string& call)
{
    current->calls.push_back(call);
}

} // namespace

std::size_t OpenHandles()
{
    return handles.size();
}

Platform& Current()
{
    return *current;
}

FILESTATUS Stamped(USHORT date, USHORT time)
{
    FILESTATUS status{};
    status.fdateCreation = status.fdateLastAccess = status.fdateLastWrite = date;
    status.ftimeCreation = status.ftimeLastAccess = status.ftimeLastWrite = time;
    return status;
}

Platform Installation(BYTE mode)
{
    Platform platform;
    platform.mode = mode;
    File ini;
    ini.data = ini_texts::IniInDos;
    ini.status = Stamped(0x2A43, 0x20A3);
    platform.files["C:\\ENV\\SYSTEM.INI"] = ini;
    for (const char* name : {"gdi.exe", "user.exe", "mouse.drv"}) {
        for (const char* system : {"DOS", "OS2"}) {
            File file;
            file.data = std::string(system) + " " + name;
            // The two sets differ in stamp as well as in text, so a test can tell which set a
            // copied file came from by either.
            file.status = Stamped(system[0] == 'D' ? 0x1C21 : 0x1D42, 0x6000);
            platform.files["C:\\ENV\\SYSTEM\\" + std::string(system) + "\\" + name] = file;
        }
        // Copies the stamps along with the data, so the active file matches its DOS source in
        // full.
        platform.files["C:\\ENV\\SYSTEM\\" + std::string(name)] =
            platform.files["C:\\ENV\\SYSTEM\\DOS\\" + std::string(name)];
    }
    return platform;
}

// Renews only the pointer and the handle table. The call count, logs and output stay in platform,
// so a second run on the same one counts towards failAt from where the first stopped. Handles are
// dropped at the start and not at the end, which lets OpenHandles show what a finished run left
// open.
static void Reset(Platform& platform)
{
    current = &platform;
    handles.clear();
}

RunResult Run(Platform& platform, const std::vector<std::string>& arguments)
{
    Reset(platform);
    // The arguments are copied because main-style code takes writable char pointers; the copies
    // live until the run is over.
    std::vector<std::string> texts = arguments;
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    if (setjmp(exitJump) == 0)
        exitStatus = SwitcherMain(static_cast<int>(texts.size()), pointers.data());
    return {exitStatus, platform.output};
}

// A run stopped by callLimit also gives -1, so check runaway to tell it from a phase that
// returned.
int RunPhase(Platform& platform, void (*phase)())
{
    Reset(platform);
    if (setjmp(exitJump) != 0)
        return exitStatus;
    phase();
    return -1;
}

} // namespace fake

using fake::Current;
using fake::handles;

USHORT DosGetMachineMode(BYTE* mode)
{
    *mode = Current().mode;
    return NO_ERROR;
}

USHORT DosOpen(const char* fileName, HFILE* handle, USHORT* action, ULONG, USHORT, USHORT openFlags,
               USHORT openMode, ULONG)
{
    std::string path = fileName;
    fake::Record("DosOpen " + path);
    bool writing = (openMode & 7) != OPEN_ACCESS_READONLY;
    // The failure comes before the file table is touched, so a failed open neither creates nor
    // empties a file.
    if (fake::Injected("DosOpen", path, writing))
        return ERROR_ACCESS_DENIED;
    auto& files = Current().files;
    auto found = files.find(path);
    if (found == files.end()) {
        // The high four bits of openFlags say what to do when the file is missing, the low four
        // when it exists.
        if ((openFlags & 0xF0) != OPEN_ACTION_CREATE_IF_NEW)
            return ERROR_FILE_NOT_FOUND;
        found = files.emplace(path, fake::File{}).first;
    } else if (writing && found->second.readOnly) {
        return ERROR_ACCESS_DENIED;
    } else if ((openFlags & 0x0F) == OPEN_ACTION_REPLACE_IF_EXISTS) {
        found->second.data.clear();
    }
    *handle = fake::nextHandle++;
    *action = 1;
    handles[*handle] = {path, writing, 0};
    return NO_ERROR;
}

USHORT DosRead(HFILE handle, void* buffer, USHORT count, USHORT* bytesRead)
{
    *bytesRead = 0;
    fake::Handle& open = handles.at(handle);
    bool injected = fake::Injected("DosRead", open.path, open.writable);
    if (injected && Current().fault == fake::Fault::Error) {
        fake::Record("DosRead " + std::to_string(count) + " -> fault");
        return ERROR_READ_FAULT;
    }
    const std::string& data = Current().files.at(open.path).data;
    // The inner min keeps the subtraction from wrapping when the file was emptied through another
    // open: position 120 in a file of 100 bytes leaves 0 to read.
    std::size_t got =
        std::min<std::size_t>(count, data.size() - std::min(open.position, data.size()));
    fake::LogBytes(got);
    // Only ShortRead gets this far, as Error has returned above. Of 10 bytes 5 are delivered and
    // the position moves by 5, so a caller that reads again gets the rest.
    if (injected)
        got /= 2;
    std::copy_n(data.data() + open.position, got, static_cast<char*>(buffer));
    open.position += got;
    *bytesRead = static_cast<USHORT>(got);
    fake::Record("DosRead " + std::to_string(count) + " -> " + std::to_string(got));
    return NO_ERROR;
}

USHORT DosWrite(HFILE handle, const void* buffer, USHORT count, USHORT* bytesWritten)
{
    fake::Handle& open = handles.at(handle);
    USHORT put = count;
    USHORT code = NO_ERROR;
    bool injected = fake::Injected("DosWrite", open.path, open.writable);
    fake::LogBytes(count);
    if (injected) {
        // Half of the data lands whichever fault applies: a failed write of 10 bytes leaves 5 in
        // the file. The faults differ in the code and in the count reported below.
        put = count / 2;
        code = Current().fault == fake::Fault::ShortWrite ? NO_ERROR : ERROR_WRITE_FAULT;
    }
    std::string& data = Current().files.at(open.path).data;
    // Grows the file but never shrinks it, so bytes beyond the written stretch stay.
    data.resize(std::max(data.size(), open.position + put));
    data.replace(open.position, put, static_cast<const char*>(buffer), put);
    open.position += put;
    *bytesWritten = injected && Current().fault == fake::Fault::Uncounted ? 0 : put;
    fake::Record("DosWrite " + std::to_string(count) + " -> " + std::to_string(put));
    return code;
}

USHORT DosClose(HFILE handle)
{
    // A copy, because the erase below would leave a reference dangling. The handle is gone even
    // when the close reports a failure.
    const fake::Handle open = handles.at(handle);
    fake::Record("DosClose " + open.path);
    handles.erase(handle);
    return fake::Injected("DosClose", open.path, open.writable) ? ERROR_WRITE_FAULT : NO_ERROR;
}

USHORT DosQFileInfo(HFILE handle, USHORT level, FILESTATUS* info, USHORT size)
{
    const fake::Handle& open = handles.at(handle);
    if (fake::Injected("DosQFileInfo", open.path, open.writable) || level != FIL_STANDARD ||
        size != sizeof(FILESTATUS))
        return ERROR_INVALID_HANDLE;
    const fake::File& file = Current().files.at(open.path);
    *info = file.status;
    // The size comes from the data at the moment of the call, so a cbFile stored through
    // DosSetFileInfo has no effect.
    info->cbFile = static_cast<ULONG>(file.data.size());
    return NO_ERROR;
}

USHORT DosSetFileInfo(HFILE handle, USHORT level, const FILESTATUS* info, USHORT size)
{
    const fake::Handle& open = handles.at(handle);
    fake::Record("DosSetFileInfo " + open.path);
    if (fake::Injected("DosSetFileInfo", open.path, open.writable) || level != FIL_STANDARD ||
        size != sizeof(FILESTATUS) || !open.writable)
        return ERROR_ACCESS_DENIED;
    Current().files.at(open.path).status = *info;
    return NO_ERROR;
}

void DosExit(USHORT, USHORT result)
{
    // Keeps the low byte of the result, so 0x101 ends as 1.
    fake::exitStatus = result & 0xFF;
    std::longjmp(fake::exitJump, 1);
}

// Not a counted file call: it neither moves the countdown to failAt nor fails.
void WriteStandardOutput(const char* text, USHORT length)
{
    Current().output.append(text, length);
}
