// SPDX-License-Identifier: MIT
// Sections: settings; the search path and the private folder; the server's
// options; the watcher and the server; the connection with its deadlines;
// starting and ending the server.
#include "platform/posix/qemu_nbd.h"

#include "platform/hosted/image_lines.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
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

// --- Settings ----------------------------------------------------------------

const char* SearchPath = nullptr;
const char* TemporaryFolder = nullptr;
ULONG MostDeadline = ~ULONG{0}; // the tests' cap on every deadline

// How long qemu-nbd may take to end once its client has gone.
constexpr int EndMilliseconds = 3000;
constexpr int PollMilliseconds = 5;
// How long the server has to end once this process has died.
constexpr int GraceSeconds = 2;

// The one server of a run.
pid_t ServerProcess = 0;

long long Now()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until descriptor is ready for events or the deadline (in Now()'s
// milliseconds) passes; false for the deadline (*late) or a failure.
bool Await(int descriptor, short events, long long deadline, bool* late)
{
    for (;;) {
        const long long left = deadline - Now();
        if (left <= 0) {
            *late = true;
            return false;
        }
        struct pollfd wait {
            descriptor, events, 0
        };
        const int ready = poll(&wait, 1, left < 60000 ? static_cast<int>(left) : 60000);
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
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

// --- The search path and the private folder ----------------------------------

// Finds qemu-nbd in the search path; false when it is in none of its
// folders. Only absolute folders count: an empty element (the current
// folder, for the shell) or a relative one would run whatever program the
// folder the run starts in holds. With no PATH, the system's default.
bool FindQemuNbd(char* into, size_t capacity)
{
    static const char Name[] = "qemu-nbd";
    const char* at = SearchPath != nullptr ? SearchPath : "/usr/local/bin:/usr/bin:/bin";
    while (at != nullptr) {
        const char* end = strchr(at, ':');
        const size_t length = end == nullptr ? strlen(at) : static_cast<size_t>(end - at);
        if (length > 0 && at[0] == '/' && length + sizeof Name + 1 <= capacity) {
            memcpy(into, at, length);
            into[length] = '/';
            memcpy(into + length + 1, Name, sizeof Name);
            struct stat status {};
            if (stat(into, &status) == 0 && S_ISREG(status.st_mode) && access(into, X_OK) == 0) {
                return true;
            }
        }
        at = end == nullptr ? nullptr : end + 1;
    }
    return false;
}

constexpr char FolderPattern[] = "/zorvelin-XXXXXX";
constexpr char SocketName[] = "/nbd";
constexpr size_t SocketPathBytes = sizeof(sockaddr_un::sun_path);

// Where the private folder goes: TMPDIR when it is a folder that only this
// user may write (another could replace what is made there), and short
// enough for the socket's address; else /tmp, whose sticky bit keeps
// others from the folder.
const char* TemporaryBase()
{
    struct stat status {};
    const char* base = TemporaryFolder;
    if (base != nullptr && base[0] == '/' &&
        strlen(base) + sizeof FolderPattern + sizeof SocketName <= SocketPathBytes &&
        stat(base, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
        (status.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return base;
    }
    return "/tmp";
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

// --- The server's options ------------------------------------------------------

struct QemuDriver {
    const char* refused; // DiskImage's name for the format
    const char* driver;  // qemu's
    bool backing;        // whether the driver can have a backing file
};
constexpr QemuDriver Drivers[] = {{"qcow2", "qcow2", true},
                                  {"VDI", "vdi", false},
                                  {"VMDK", "vmdk", true},
                                  {"VHDX", "vhdx", false}};

// qemu's options for the image, as a JSON file name: its driver, the file
// named as it is through the file protocol, QEMU's own locks, and, for a
// driver that could follow one, no backing file whatever the image says.
// (Only JSON can say "none": in the other syntax "backing=null" names a
// node called null.)
bool ImageOptions(const char* image, const char* format, char* into, size_t capacity)
{
    bool backing = false;
    for (const QemuDriver& driver : Drivers) {
        if (strcmp(driver.driver, format) == 0) {
            backing = driver.backing;
        }
    }
    size_t at = 0;
    auto put = [&](const char* text, size_t length) {
        if (at + length >= capacity) {
            return false;
        }
        memcpy(into + at, text, length);
        at += length;
        return true;
    };
    auto text = [&](const char* words) { return put(words, strlen(words)); };
    if (!text("json:{\"driver\":\"") || !text(format) ||
        !text("\",\"file\":{\"driver\":\"file\",\"filename\":\"")) {
        return false;
    }
    // The name as a JSON string: quotes, backslashes and control bytes
    // escaped, every other byte as it is.
    for (const char* c = image; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        char escaped[8] = {'\\', *c, '\0'};
        if (byte < 0x20) {
            snprintf(escaped, sizeof escaped, "\\u%04x", byte);
        }
        const bool plain = byte >= 0x20 && *c != '"' && *c != '\\';
        if (!(plain ? put(c, 1) : text(escaped))) {
            return false;
        }
    }
    if (!text("\",\"locking\":\"on\"}") || (backing && !text(",\"backing\":null")) || !text("}")) {
        return false;
    }
    into[at] = '\0';
    return true;
}

// --- The watcher and the server ----------------------------------------------

// The socket's folder, made and removed by the watcher.
char Folder[PATH_MAX];
char SocketPath[SocketPathBytes];
bool FolderStands = false;

void RemoveFolder()
{
    if (FolderStands) {
        unlink(SocketPath);
        rmdir(Folder);
        FolderStands = false;
    }
}

sockaddr_un SocketAddress(const char* path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, strnlen(path, sizeof address.sun_path - 1));
    return address;
}

// The private folder in base and the server's listening socket in it: -1
// when either cannot be made.
int Listen(const char* base)
{
    const int length = snprintf(Folder, sizeof Folder, "%s%s", base, FolderPattern);
    if (length < 0 || static_cast<size_t>(length) >= sizeof Folder || mkdtemp(Folder) == nullptr) {
        return -1;
    }
    FolderStands = true;
    const int socketLength = snprintf(SocketPath, sizeof SocketPath, "%s%s", Folder, SocketName);
    if (socketLength < 0 || static_cast<size_t>(socketLength) >= sizeof SocketPath) {
        return -1;
    }
    const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return -1;
    }
    const sockaddr_un address = SocketAddress(SocketPath);
    if (bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(descriptor, 1) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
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

// Keeps only standard input and output on /dev/null, standard error on the
// pipe this process reads the server's words from, and the listening
// socket as descriptor 3: the client's end must close when this process
// ends.
bool KeepOnlyListener(int listener, int errors)
{
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) != 0 || dup2(null, 1) != 1 || dup2(errors, 2) != 2) {
        return false;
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
// signals. It makes the private folder and the listening socket, tells
// this process the socket's path over control, and removes the folder once
// this process has connected, or has died: the folder never outlives the
// start, however this process ends. It then starts the server, and when
// this process dies (or asks with SIGTERM), passes the SIGTERM on, gives
// the server the time to write the image out and end, and ends itself,
// which kills a server still there. Ends as the server did.
[[noreturn]] void WatchServer(const char* program, char* const* arguments, pid_t parent,
                              int control, int errors, const char* base)
{
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, SIGCHLD);
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    setpgid(0, 0);
    if (getppid() != parent) {
        _exit(127);
    }
    const int listener = Listen(base);
    char connected = 0;
    const bool told = listener >= 0 && write(control, SocketPath, sizeof SocketPath) ==
                                           static_cast<ssize_t>(sizeof SocketPath);
    // An end of file: this process died, or gave up.
    const bool ready = told && read(control, &connected, 1) == 1;
    RemoveFolder();
    if (!ready || !KeepOnlyListener(listener, errors)) {
        _exit(127);
    }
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
        GraceSeconds, 0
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
    for (int waited = 0;; waited += PollMilliseconds) {
        const pid_t ended = waitpid(process, nullptr, WNOHANG);
        if (ended == process || (ended < 0 && errno == ECHILD)) {
            return true;
        }
        if (waited >= milliseconds) {
            return false;
        }
        Pause(PollMilliseconds);
    }
}

void EndServer(pid_t process, int milliseconds)
{
    if (!AwaitEnd(process, milliseconds)) {
        kill(process, SIGTERM);
        if (!AwaitEnd(process, EndMilliseconds)) {
            kill(process, SIGKILL);
            waitpid(process, nullptr, 0);
        }
    }
    ServerProcess = 0;
}

// The socket's path from the watcher, and a connection to it, which waits
// in the listener's queue until the server takes it: -1 when either fails.
int ConnectToWatchers(int control, long long deadline, bool* late)
{
    char path[SocketPathBytes];
    size_t got = 0;
    while (got < sizeof path) {
        if (!Await(control, POLLIN, deadline, late)) {
            return -1;
        }
        const ssize_t part = read(control, path + got, sizeof path - got);
        if (part < 0 && errno == EINTR) {
            continue;
        }
        if (part <= 0) {
            return -1;
        }
        got += static_cast<size_t>(part);
    }
    path[sizeof path - 1] = '\0';
    const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return -1;
    }
    const sockaddr_un address = SocketAddress(path);
    if (connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// The last line the server wrote to standard error, cut to fit and with
// control bytes shown as '?'; "" for none.
void LastLine(int errors, char* into, size_t capacity)
{
    static char Words[4096];
    size_t kept = 0;
    for (;;) {
        if (kept == sizeof Words) {
            // Only the end matters: the older half goes.
            memmove(Words, Words + sizeof Words / 2, sizeof Words / 2);
            kept = sizeof Words / 2;
        }
        const ssize_t got = read(errors, Words + kept, sizeof Words - kept);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        kept += static_cast<size_t>(got);
    }
    while (kept > 0 && (Words[kept - 1] == '\n' || Words[kept - 1] == '\r')) {
        --kept;
    }
    size_t first = kept;
    while (first > 0 && Words[first - 1] != '\n') {
        --first;
    }
    size_t at = 0;
    for (size_t i = first; i < kept && at + 1 < capacity; ++i) {
        const auto byte = static_cast<unsigned char>(Words[i]);
        into[at++] = byte < 0x20 || byte == 0x7F ? '?' : Words[i];
    }
    into[at] = '\0';
}

} // namespace

// --- The connection with its deadlines -------------------------------------------

void KeepServerSettings(const char* searchPath, const char* temporaryFolder)
{
    SearchPath = searchPath;
    TemporaryFolder = temporaryFolder;
}

void CapDeadlines(ULONG milliseconds)
{
    MostDeadline = milliseconds;
}

const char* QemuFormat(const char* refusedFormat)
{
    for (const QemuDriver& driver : Drivers) {
        if (strcmp(refusedFormat, driver.refused) == 0) {
            return driver.driver;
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
    case ServerStart::TooSlow:
        return "qemu-nbd did not answer within 5 seconds";
    case ServerStart::BadAnswers:
        return "qemu-nbd's answers are not the NBD protocol's";
    }
    return "";
}

// The deadline is the socket's own time-out for each call, set again only
// when it changes (one for the start, one for every request), or after a
// part of an answer came, when what is left of the deadline is less.
void ServedImage::Socket::SetDeadline(ULONG milliseconds)
{
    asked = milliseconds;
    const ULONG span = milliseconds < MostDeadline ? milliseconds : MostDeadline;
    deadline = Now() + span;
    if (span != timeOut) {
        TimeOut(span);
    }
}

void ServedImage::Socket::TimeOut(long long milliseconds)
{
    timeOut = milliseconds < 1 ? 1 : milliseconds;
    struct timeval wait {
        static_cast<time_t>(timeOut / 1000), static_cast<suseconds_t>(timeOut % 1000 * 1000)
    };
    setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

// Whether there is time left for one more call; a call after a part of
// an answer waits no longer than what is left.
bool ServedImage::Socket::TimeLeft(bool partly)
{
    const long long left = deadline - Now();
    if (left <= 0) {
        late = true;
        return false;
    }
    if (partly && left < timeOut) {
        TimeOut(left);
    }
    return true;
}

bool ServedImage::Socket::Send(const void* from, ULONG length)
{
    const char* at = static_cast<const char*>(from);
    for (bool partly = false; length > 0; partly = true) {
        if (!TimeLeft(partly)) {
            failed = true;
            return false;
        }
        const ssize_t sent = send(descriptor, at, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            late = late || errno == EAGAIN || errno == EWOULDBLOCK;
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
    for (bool partly = false; length > 0; partly = true) {
        if (!TimeLeft(partly)) {
            failed = true;
            return false;
        }
        const ssize_t got = recv(descriptor, at, length, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            late = late || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
            failed = true;
            return false;
        }
        at += got;
        length -= static_cast<ULONG>(got);
    }
    return true;
}

USHORT ServedImage::Checked(USHORT code)
{
    if (code == NO_ERROR || client_.Connected()) {
        return code;
    }
    if (!reported_) {
        reported_ = true;
        char what[64];
        if (socket_.late) {
            snprintf(what, sizeof what, "qemu-nbd did not answer within %lu seconds",
                     static_cast<unsigned long>(socket_.asked / 1000));
        } else {
            snprintf(what, sizeof what, "%s",
                     socket_.failed ? "qemu-nbd ended the connection"
                                    : "qemu-nbd's answers are not the NBD protocol's");
        }
        hosted::ReportImage(image_, what);
    }
    return ERROR_ALREADY_REPORTED;
}

// --- Starting and ending the server ------------------------------------------

ServerStart ServedImage::Open(const char* image, const char* format, bool readOnly)
{
    image_ = image;
    reported_ = false;
    detail_[0] = '\0';
    char program[PATH_MAX];
    if (!FindQemuNbd(program, sizeof program)) {
        return ServerStart::NoServer;
    }
    if (LockedByAnother(image, readOnly)) {
        return ServerStart::InUse;
    }
    static char Options[6 * PATH_MAX + 128];
    const char* base = TemporaryBase();
    int control[2] = {-1, -1};
    int errors[2] = {-1, -1};
    if (!ImageOptions(image, format, Options, sizeof Options) ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
        return ServerStart::DidNotStart;
    }
    if (pipe2(errors, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(control[0]);
        close(control[1]);
        return ServerStart::DidNotStart;
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        // This process's ends: the watcher sees an end of file on control
        // once this process has gone.
        close(control[0]);
        close(errors[0]);
        static char ProgramName[] = "qemu-nbd";
        static char ReadOnlyFlag[] = "--read-only";
        char* arguments[] = {ProgramName, Options, readOnly ? ReadOnlyFlag : nullptr, nullptr};
        WatchServer(program, arguments, parent, control[1], errors[1], base);
    }
    close(control[1]);
    close(errors[1]);
    errors_ = errors[0];
    socket_ = Socket{};
    bool late = false;
    if (child > 0) {
        ServerProcess = child;
        socket_.descriptor = ConnectToWatchers(control[0], Now() + nbd::StartMilliseconds, &late);
    }
    // Connected before the server starts: however this process ends from
    // here on, the server meets its one client gone and ends.
    const char go = 1;
    const bool started = socket_.descriptor >= 0 && write(control[0], &go, 1) == 1;
    close(control[0]);
    ServerStart result = ServerStart::Served;
    if (!started) {
        result = late ? ServerStart::TooSlow : ServerStart::DidNotStart;
        if (!late) {
            snprintf(detail_, sizeof detail_, "no private folder could be made in %s", base);
        }
    } else if (!client_.Connect()) {
        result = socket_.late     ? ServerStart::TooSlow
                 : socket_.failed ? ServerStart::DidNotStart
                                  : ServerStart::BadAnswers;
    }
    if (result == ServerStart::Served) {
        open_ = true;
        return result;
    }
    if (socket_.descriptor >= 0) {
        close(socket_.descriptor);
        socket_.descriptor = -1;
    }
    if (ServerProcess > 0) {
        kill(child, SIGTERM);
        EndServer(child, EndMilliseconds);
    }
    if (result == ServerStart::DidNotStart && started) {
        LastLine(errors_, detail_, sizeof detail_);
    }
    close(errors_);
    errors_ = -1;
    // qemu-nbd meets another user's lock at the start, or at the first
    // client's, and ends. QEMU's own locks are shared ones on a few bytes,
    // which only a probe for writing meets; with the server gone, any lock
    // left is another's.
    return LockedByAnother(image, false) ? ServerStart::InUse : result;
}

USHORT ServedImage::Close()
{
    if (!open_) {
        return NO_ERROR;
    }
    const USHORT flushed = Checked(client_.Flush());
    client_.Disconnect();
    close(socket_.descriptor);
    socket_.descriptor = -1;
    // Its one client gone, qemu-nbd closes the image and ends.
    EndServer(ServerProcess, EndMilliseconds);
    close(errors_);
    errors_ = -1;
    open_ = false;
    return flushed;
}

} // namespace posix
