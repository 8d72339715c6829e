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
// How long the server has to end once this process has died.
constexpr int GRACE_SECONDS = 2;
// A server that leaves a request unanswered this long is taken as gone.
constexpr int ANSWER_SECONDS = 60;

// The one server of a run, and its socket's folder, which the signal
// handler removes before a signal ends this process.
pid_t ServerProcess = 0;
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
// No signal is sent to the server: one that comes while it starts is lost
// (it then waits for a client forever); the end of this process closes its
// connection, which ends it.
void RemoveFolderOnSignal(int signal)
{
    RemoveFolder();
    ::signal(signal, SIG_DFL);
    raise(signal);
}

void CatchEndingSignals()
{
    struct sigaction action {};
    action.sa_handler = RemoveFolderOnSignal;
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

// The server itself, in the watcher's child: it dies with the watcher, and
// has the standard descriptors and the listening socket as descriptor 3,
// handed over as a service manager does.
[[noreturn]] void RunServer(const char* program, char* const* arguments, pid_t watcher)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != watcher) {
        _exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    static char Descriptors[] = "LISTEN_FDS=1";
    char process[32];
    snprintf(process, sizeof process, "LISTEN_PID=%ld", static_cast<long>(getpid()));
    char* const environment[] = {Descriptors, process, nullptr};
    execve(program, arguments, environment);
    _exit(127);
}

// Keeps only the standard descriptors, on /dev/null, and the listening
// socket as descriptor 3: the client's end must close when this process
// ends.
bool KeepOnlyListener(int listener)
{
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    if (listener == 3) {
        fcntl(3, F_SETFD, 0);
    } else if (dup2(listener, 3) != 3) {
        return false;
    }
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
#endif
    {
        for (int descriptor = 4; descriptor < 1024; ++descriptor) {
            close(descriptor);
        }
    }
    return true;
}

// The watcher, between this process and qemu-nbd, out of the terminal's
// signals: when this process dies (or asks with SIGTERM), it passes the
// SIGTERM on, gives the server the time to write the image out and end,
// and ends itself, which kills a server still there. Ends as the server
// did.
[[noreturn]] void WatchServer(const char* program, char* const* arguments, pid_t parent,
                              int listener)
{
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, SIGCHLD);
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent || !KeepOnlyListener(listener)) {
        _exit(127);
    }
    setpgid(0, 0);
    const pid_t watcher = getpid();
    const pid_t server = fork();
    if (server == 0) {
        RunServer(program, arguments, watcher);
    }
    if (server < 0) {
        _exit(127);
    }
    close(3);
    struct timespec grace {
        GRACE_SECONDS, 0
    };
    bool ending = false;
    for (;;) {
        const int got =
            ending ? sigtimedwait(&watched, nullptr, &grace) : sigwaitinfo(&watched, nullptr);
        int status = 0;
        if (waitpid(server, &status, WNOHANG) == server) {
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
        }
        if (got == SIGTERM && !ending) {
            kill(server, SIGTERM);
            ending = true;
        } else if (got < 0 && errno == EAGAIN) {
            _exit(126); // the server dies with this process
        }
    }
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

sockaddr_un SocketAddress()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, SocketPath, strlen(SocketPath) + 1);
    return address;
}

// The server's listening socket, made here so that this process is its
// client before the server runs: -1 when it cannot be made.
int Listen()
{
    const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return -1;
    }
    const sockaddr_un address = SocketAddress();
    if (bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(descriptor, 1) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// The connection waits in the listener's queue until the server takes it.
int ConnectToListener()
{
    const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return -1;
    }
    const sockaddr_un address = SocketAddress();
    if (connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(descriptor);
        return -1;
    }
    // The server's handshake is due as soon as it runs.
    SetAnswerTime(descriptor, START_MILLISECONDS / 1000);
    return descriptor;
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
            failed = true;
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
            failed = true;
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
    socket_.failed = false;
    CatchEndingSignals();
    if (!MakeFolder()) {
        RestoreEndingSignals();
        return ServerStart::DidNotStart;
    }
    // Connected before the server starts: however this process ends from
    // here on, the server meets its one client gone and ends, even where
    // the end came too early for its signal handling.
    const int listener = Listen();
    socket_.descriptor = listener < 0 ? -1 : ConnectToListener();
    // The socket's name has done its work.
    RemoveFolder();
    RestoreEndingSignals();
    pid_t child = -1;
    if (socket_.descriptor >= 0) {
        static char ProgramName[] = "qemu-nbd";
        static char ImageOptionsFlag[] = "--image-opts";
        static char ReadOnlyFlag[] = "--read-only";
        char* arguments[] = {ProgramName, ImageOptionsFlag, Options, ReadOnlyFlag, nullptr};
        if (!readOnly) {
            arguments[3] = nullptr;
        }
        const pid_t parent = getpid();
        child = fork();
        if (child == 0) {
            WatchServer(program, arguments, parent, listener);
        }
    }
    if (listener >= 0) {
        close(listener); // the server's alone: it ends, and the connection fails
    }
    ServerStart result = ServerStart::Served;
    if (child < 0) {
        result = ServerStart::DidNotStart;
    } else {
        ServerProcess = child;
        if (!client_.Connect()) {
            result = socket_.failed ? ServerStart::DidNotStart : ServerStart::BadAnswers;
        }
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
    open_ = false;
    return flushed;
}

} // namespace posix
