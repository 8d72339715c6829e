#include "platform/posix/qemu_nbd.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace posix {
namespace {

const char* SearchPath = nullptr;
const char* TemporaryFolder = nullptr;

// How long qemu-nbd may take to answer on its socket, and to end once its
// client has gone.
constexpr int START_MILLISECONDS = 5000;
constexpr int END_MILLISECONDS = 3000;
constexpr int POLL_MILLISECONDS = 5;
// A server that leaves a request unanswered this long is taken as gone.
constexpr int ANSWER_SECONDS = 60;

// The one server of a run, for the signal handler: it ends the server and
// removes the folder before the signal ends this process.
volatile pid_t ServerProcess = 0;
char Folder[PATH_MAX];
char SocketPath[sizeof(sockaddr_un::sun_path)];
volatile sig_atomic_t FolderStands = 0;
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction OldActions[3];

void RemoveFolder()
{
    if (FolderStands != 0) {
        unlink(SocketPath);
        rmdir(Folder);
        FolderStands = 0;
    }
}

// The signal then ends this process as it would have without the handler.
void EndServerOnSignal(int signal)
{
    if (ServerProcess > 0) {
        kill(ServerProcess, SIGTERM);
    }
    RemoveFolder();
    ::signal(signal, SIG_DFL);
    raise(signal);
}

void CatchEndingSignals()
{
    struct sigaction action {};
    action.sa_handler = EndServerOnSignal;
    sigemptyset(&action.sa_mask);
    for (unsigned i = 0; i < 3; ++i) {
        sigaction(ENDING_SIGNALS[i], &action, &OldActions[i]);
    }
}

void RestoreEndingSignals()
{
    for (unsigned i = 0; i < 3; ++i) {
        sigaction(ENDING_SIGNALS[i], &OldActions[i], nullptr);
    }
}

void Pause(int milliseconds)
{
    struct timespec pause {
        0, static_cast<long>(milliseconds) * 1000000L
    };
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Finds qemu-nbd in the search path; false when it is in none of its
// folders. An empty element is the current folder, as for the shell.
bool FindQemuNbd(char* into, size_t capacity)
{
    static const char Name[] = "qemu-nbd";
    const char* at = SearchPath;
    while (at != nullptr) {
        const char* end = strchr(at, ':');
        const size_t length = end == nullptr ? strlen(at) : static_cast<size_t>(end - at);
        const char* folder = length == 0 ? "." : at;
        const size_t folderLength = length == 0 ? 1 : length;
        if (folderLength + sizeof Name + 1 <= capacity) {
            memcpy(into, folder, folderLength);
            into[folderLength] = '/';
            memcpy(into + folderLength + 1, Name, sizeof Name);
            struct stat status {};
            if (stat(into, &status) == 0 && S_ISREG(status.st_mode) && access(into, X_OK) == 0) {
                return true;
            }
        }
        at = end == nullptr ? nullptr : end + 1;
    }
    return false;
}

// Whether another open file description holds a lock on the image that a
// user of it for writing (or reading) would meet: QEMU locks bytes of every
// image it has open.
bool LockedByAnother(const char* image, bool readOnly)
{
    const int descriptor = open(image, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    struct flock lock {};
    lock.l_type = readOnly ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool locked = fcntl(descriptor, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    close(descriptor);
    return locked;
}

// qemu's options for the image: its format and the file named as it is,
// with no protocol prefix read into it (a comma is doubled there).
bool ImageOptions(const char* image, const char* format, char* into, size_t capacity)
{
    static const char Driver[] = "driver=";
    static const char File[] = ",file.driver=file,file.filename=";
    size_t at = 0;
    auto put = [&](const char* text, size_t length) {
        if (at + length >= capacity) {
            return false;
        }
        memcpy(into + at, text, length);
        at += length;
        return true;
    };
    if (!put(Driver, sizeof Driver - 1) || !put(format, strlen(format)) ||
        !put(File, sizeof File - 1)) {
        return false;
    }
    for (const char* c = image; *c != '\0'; ++c) {
        if (!put(c, 1) || (*c == ',' && !put(c, 1))) {
            return false;
        }
    }
    into[at] = '\0';
    return true;
}

// In the child, before the exec: it ends when this process does (the
// parent may already have gone), stays out of the terminal's signals, and
// has only the standard descriptors, on /dev/null.
[[noreturn]] void RunServer(const char* program, char* const* arguments, pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) {
        _exit(127);
    }
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
#endif
    {
        for (int descriptor = 3; descriptor < 1024; ++descriptor) {
            close(descriptor);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    char* const noEnvironment[] = {nullptr};
    execve(program, arguments, noEnvironment);
    _exit(127);
}

// Waits up to milliseconds for the server to end; true when it has.
bool AwaitEnd(pid_t process, int milliseconds)
{
    for (int waited = 0;; waited += POLL_MILLISECONDS) {
        const pid_t ended = waitpid(process, nullptr, WNOHANG);
        if (ended == process || (ended < 0 && errno == ECHILD)) {
            return true;
        }
        if (waited >= milliseconds) {
            return false;
        }
        Pause(POLL_MILLISECONDS);
    }
}

void EndServer(pid_t process, int milliseconds)
{
    if (!AwaitEnd(process, milliseconds)) {
        kill(process, SIGTERM);
        if (!AwaitEnd(process, END_MILLISECONDS)) {
            kill(process, SIGKILL);
            waitpid(process, nullptr, 0);
        }
    }
    ServerProcess = 0;
}

void SetAnswerTime(int descriptor, int seconds)
{
    struct timeval answer {
        seconds, 0
    };
    setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &answer, sizeof answer);
    setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &answer, sizeof answer);
}

int ConnectTo(const char* path)
{
    const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, strlen(path) + 1);
    if (connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(descriptor);
        return -1;
    }
    // The handshake is due as soon as the server listens.
    SetAnswerTime(descriptor, START_MILLISECONDS / 1000);
    return descriptor;
}

// Connects once the server listens; -1 when it ended first or did not
// listen in time.
int AwaitSocket(pid_t process)
{
    for (int waited = 0; waited < START_MILLISECONDS; waited += POLL_MILLISECONDS) {
        const int descriptor = ConnectTo(SocketPath);
        if (descriptor >= 0) {
            return descriptor;
        }
        if (waitpid(process, nullptr, WNOHANG) == process) {
            ServerProcess = 0;
            return -1;
        }
        Pause(POLL_MILLISECONDS);
    }
    return -1;
}

bool MakeFolder()
{
    static const char Pattern[] = "/zorvelin-XXXXXX";
    static const char SocketName[] = "/nbd";
    const char* base =
        TemporaryFolder != nullptr && TemporaryFolder[0] == '/' ? TemporaryFolder : "/tmp";
    // The socket's path must fit its address.
    if (strlen(base) + sizeof Pattern + sizeof SocketName > sizeof SocketPath) {
        base = "/tmp";
    }
    const int length = snprintf(Folder, sizeof Folder, "%s%s", base, Pattern);
    if (length < 0 || static_cast<size_t>(length) >= sizeof Folder || mkdtemp(Folder) == nullptr) {
        return false;
    }
    FolderStands = 1;
    const int socketLength = snprintf(SocketPath, sizeof SocketPath, "%s%s", Folder, SocketName);
    if (socketLength < 0 || static_cast<size_t>(socketLength) >= sizeof SocketPath) {
        RemoveFolder();
        return false;
    }
    return true;
}

} // namespace

void KeepServerSettings(const char* searchPath, const char* temporaryFolder)
{
    SearchPath = searchPath;
    TemporaryFolder = temporaryFolder;
}

const char* QemuFormat(const char* refusedFormat)
{
    static const char* const Names[][2] = {
        {"qcow2", "qcow2"}, {"VDI", "vdi"}, {"VMDK", "vmdk"}, {"VHDX", "vhdx"}};
    for (const auto& name : Names) {
        if (strcmp(refusedFormat, name[0]) == 0) {
            return name[1];
        }
    }
    return nullptr;
}

bool HaveQemuNbd()
{
    char program[PATH_MAX];
    return FindQemuNbd(program, sizeof program);
}

const char* StartProblem(ServerStart start)
{
    switch (start) {
    case ServerStart::Served:
        return "";
    case ServerStart::NoServer:
        return "qemu-nbd is not installed";
    case ServerStart::InUse:
        return "is in use";
    case ServerStart::DidNotStart:
        return "qemu-nbd did not start";
    case ServerStart::BadAnswers:
        return "qemu-nbd's answers are not the NBD protocol's";
    }
    return "";
}

bool ServedImage::Socket::Send(const void* from, ULONG length)
{
    const char* at = static_cast<const char*>(from);
    while (length > 0) {
        const ssize_t sent = send(descriptor, at, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        at += sent;
        length -= static_cast<ULONG>(sent);
    }
    return true;
}

bool ServedImage::Socket::Receive(void* into, ULONG length)
{
    char* at = static_cast<char*>(into);
    while (length > 0) {
        const ssize_t got = recv(descriptor, at, length, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        at += got;
        length -= static_cast<ULONG>(got);
    }
    return true;
}

ServerStart ServedImage::Open(const char* image, const char* format, bool readOnly)
{
    char program[PATH_MAX];
    if (!FindQemuNbd(program, sizeof program)) {
        return ServerStart::NoServer;
    }
    if (LockedByAnother(image, readOnly)) {
        return ServerStart::InUse;
    }
    static char Options[2 * PATH_MAX + 64];
    if (!ImageOptions(image, format, Options, sizeof Options)) {
        return ServerStart::DidNotStart;
    }
    CatchEndingSignals();
    if (!MakeFolder()) {
        RestoreEndingSignals();
        return ServerStart::DidNotStart;
    }
    static char ProgramName[] = "qemu-nbd";
    static char ImageOptionsFlag[] = "--image-opts";
    static char SocketFlag[] = "--socket";
    static char ReadOnlyFlag[] = "--read-only";
    char* arguments[] = {ProgramName, SocketFlag,   SocketPath, ImageOptionsFlag,
                         Options,     ReadOnlyFlag, nullptr};
    if (!readOnly) {
        arguments[5] = nullptr;
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        RunServer(program, arguments, parent);
    }
    if (child < 0) {
        RemoveFolder();
        RestoreEndingSignals();
        return ServerStart::DidNotStart;
    }
    ServerProcess = child;
    socket_.descriptor = AwaitSocket(child);
    // Connected or not, the folder has done its work.
    RemoveFolder();
    ServerStart result = ServerStart::Served;
    if (socket_.descriptor < 0) {
        result = ServerStart::DidNotStart;
    } else if (!client_.Connect()) {
        result = ServerStart::BadAnswers;
    }
    if (result != ServerStart::Served) {
        if (socket_.descriptor >= 0) {
            close(socket_.descriptor);
            socket_.descriptor = -1;
        }
        if (ServerProcess > 0) {
            kill(child, SIGTERM);
            EndServer(child, END_MILLISECONDS);
        }
        RestoreEndingSignals();
        // qemu-nbd meets another user's lock at the start, or at the
        // first client's, and ends. QEMU's own locks are shared ones on a
        // few bytes, which only a probe for writing meets; with the
        // server gone, any lock left is another's.
        return LockedByAnother(image, false) ? ServerStart::InUse : result;
    }
    SetAnswerTime(socket_.descriptor, ANSWER_SECONDS);
    open_ = true;
    return ServerStart::Served;
}

USHORT ServedImage::Close()
{
    if (!open_) {
        return NO_ERROR;
    }
    const USHORT flushed = client_.Flush();
    client_.Disconnect();
    close(socket_.descriptor);
    socket_.descriptor = -1;
    // Its one client gone, qemu-nbd closes the image and ends.
    EndServer(ServerProcess, END_MILLISECONDS);
    RestoreEndingSignals();
    open_ = false;
    return flushed;
}

} // namespace posix
