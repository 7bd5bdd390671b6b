// The executable's own definitions of the C library's calls that make a descriptor, each of which
// adds the close-on-exec flag to what the caller asked for. The link exports them
// (shell/CMakeLists.txt), so every library of the process, those loaded later included, reaches these
// in place of the C library's: libcurl's wake-up socket pairs and IPv6 probe, GLib's files (the mount
// table it watches while a file dialog is open: g_io_channel_new_file, open64 without the flag), the
// web engine's own. Setting the flag afterwards would leave a moment in which a child started by
// another thread inherits the descriptor, so it is set as the descriptor is made.
//
// A library that hands a descriptor to a child on purpose puts it in place in the child (dup2, which
// clears the flag of the copy, or GLib's spawn, which also clears it on one kept under its own
// number), so nothing meant for a child is lost.
//
// Only the program's executable holds these (no test program, tool or service does but the one that
// tests them), and not in the sanitizer builds: a definition here would take the place of the
// sanitizer's interceptor of the same name (ThreadSanitizer follows sockets, pipes and files through
// them). Those builds therefore leave what libraries open as the libraries ask; the program's own
// calls ask for the flag themselves, and their tests run in every build. What libraries open is
// checked in the default build: the test program that links this file, and the end-to-end test that
// compares the web engine's children with the real program descriptor by descriptor.
//
// The open calls are the system call itself: no state, nothing that is not async-signal-safe, so they
// may run anywhere the C library's would, in a child between fork and exec too (GLib's spawn opens
// /dev/null there). fopen() needs the C library's stream: it is the C library's own, reached past this
// executable (dlsym with RTLD_NEXT), with "e" in its mode.

// The headers' inline checking wrappers of open() and their redirection of open() to open64() would
// stand in the way of definitions of the same names.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// Whether open() reads a mode argument: a file may be made.
constexpr bool needs_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

int open_at(int folder, const char* path, int flags, mode_t mode) {
    return static_cast<int>(::syscall(SYS_openat, folder, path, flags | O_CLOEXEC, mode));
}

// The mode after the flags, read when the flags say there is one (as the C library reads it: an int).
mode_t mode_argument(int flags, va_list& rest) {
    return needs_mode(flags) ? static_cast<mode_t>(va_arg(rest, int)) : 0;
}

// The checking variants (_FORTIFY_SOURCE) are called without a mode: one that would make a file has
// none to give it, and the C library ends the program there.
void refuse_without_mode(int flags) {
    if (!needs_mode(flags))
        return;
    static constexpr char kMessage[] = "*** invalid open call: O_CREAT or O_TMPFILE without mode ***\n";
    (void)::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    std::abort();
}

// Whether the C library reads "e" (close-on-exec) in `mode`: among the six letters after the first,
// up to a ',' (what follows is ",ccs=" and a character set).
bool asks_close_on_exec(const char* mode) {
    for (std::size_t i = 1; i < 7 && mode[i] != '\0' && mode[i] != ','; ++i) {
        if (mode[i] == 'e')
            return true;
    }
    return false;
}

using FopenFn = FILE*(const char*, const char*);

FopenFn* c_library_call(const char* name) {
    return reinterpret_cast<FopenFn*>(::dlsym(RTLD_NEXT, name));
}

// The C library's call with "e" put after the mode's first letter.
FILE* open_stream(FopenFn* real, const char* path, const char* mode) {
    if (!real) {
        errno = ENOSYS;
        return nullptr;
    }
    if (!mode || !*mode || asks_close_on_exec(mode))
        return real(path, mode);
    const std::size_t length = std::strlen(mode);
    char small[32];
    char* with_e = length + 2 <= sizeof small ? small : static_cast<char*>(std::malloc(length + 2));
    if (!with_e) {
        errno = ENOMEM;
        return nullptr;
    }
    with_e[0] = mode[0];
    with_e[1] = 'e';
    std::memcpy(with_e + 2, mode + 1, length);  // the rest and its end
    FILE* stream = real(path, with_e);
    if (with_e != small) {
        const int error = errno;
        std::free(with_e);
        errno = error;
    }
    return stream;
}

}  // namespace

extern "C" {

int socket(int domain, int type, int protocol) noexcept {
    return static_cast<int>(::syscall(SYS_socket, domain, type | SOCK_CLOEXEC, protocol));
}

int socketpair(int domain, int type, int protocol, int fds[2]) noexcept {
    return static_cast<int>(::syscall(SYS_socketpair, domain, type | SOCK_CLOEXEC, protocol, fds));
}

int pipe(int fds[2]) noexcept {
    return ::pipe2(fds, O_CLOEXEC);
}

int open(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = mode_argument(flags, rest);
    va_end(rest);
    return open_at(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = mode_argument(flags, rest);
    va_end(rest);
    return open_at(AT_FDCWD, path, flags | O_LARGEFILE, mode);
}

int openat(int folder, const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = mode_argument(flags, rest);
    va_end(rest);
    return open_at(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = mode_argument(flags, rest);
    va_end(rest);
    return open_at(folder, path, flags | O_LARGEFILE, mode);
}

int __open_2(const char* path, int flags) {
    refuse_without_mode(flags);
    return open_at(AT_FDCWD, path, flags, 0);
}

int __open64_2(const char* path, int flags) {
    refuse_without_mode(flags);
    return open_at(AT_FDCWD, path, flags | O_LARGEFILE, 0);
}

int __openat_2(int folder, const char* path, int flags) {
    refuse_without_mode(flags);
    return open_at(folder, path, flags, 0);
}

int __openat64_2(int folder, const char* path, int flags) {
    refuse_without_mode(flags);
    return open_at(folder, path, flags | O_LARGEFILE, 0);
}

int creat(const char* path, mode_t mode) {
    return open_at(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int creat64(const char* path, mode_t mode) {
    return open_at(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, mode);
}

FILE* fopen(const char* path, const char* mode) {
    static FopenFn* const real = c_library_call("fopen");
    return open_stream(real, path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    static FopenFn* const real = c_library_call("fopen64");
    return open_stream(real, path, mode);
}

}  // extern "C"
