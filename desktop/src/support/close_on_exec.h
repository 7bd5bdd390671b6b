#pragma once
// Every descriptor the program opens is close-on-exec from the moment it exists, so that no child the
// web engine starts (its web and network processes, bwrap, xdg-dbus-proxy) inherits one: not a
// connection, not a wake-up pair, not a file. The program's own calls ask for it (O_CLOEXEC,
// SOCK_CLOEXEC, accept4). What libraries open for the program is covered here:
// - libcurl's connection sockets, through its open-socket hook (open_socket_close_on_exec);
// - every call of the C library that makes a descriptor (socket(), socketpair(), pipe(), open() and
//   its kin, fopen()) as any library calls it: the executable defines them (shell/close_on_exec_calls.cpp),
//   adding the flag as the descriptor is made. libcurl makes a wake-up socket pair for every multi
//   handle and every name lookup and probes IPv6 with a socket of its own, GLib opens the mount table
//   it watches while a file dialog is open, and neither has an option for it. (Not in the sanitizer
//   builds, whose interceptors of the same names stay: see there.)
#include <curl/curl.h>

namespace zephra_desktop::support {

// CURLOPT_OPENSOCKETFUNCTION: the connection's socket, made close-on-exec.
curl_socket_t open_socket_close_on_exec(void* user, curlsocktype purpose, curl_sockaddr* address);

// Marks every descriptor above the standard streams close-on-exec: what the program's launcher left
// open passes to none of the program's children either. First thing in main, while one thread runs.
void mark_inherited_close_on_exec();

}  // namespace zephra_desktop::support
