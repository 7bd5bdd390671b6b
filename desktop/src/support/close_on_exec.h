#pragma once
// Every descriptor the program opens is close-on-exec from the moment it exists, so that no child the
// web engine starts (its web and network processes, bwrap, xdg-dbus-proxy) inherits one: not a
// connection, not a wake-up pair, not a file. The program's own calls ask for it (O_CLOEXEC,
// SOCK_CLOEXEC, accept4). What libraries open for the program is covered here:
// - libcurl's connection sockets, through its open-socket hook (open_socket_close_on_exec);
// - socket(), socketpair() and pipe() called from any library: the executable defines the three, so
//   the libraries' calls come to these, which add the flag. libcurl makes a wake-up socket pair for
//   every multi handle (the one curl_easy_perform makes too) and every name lookup, and probes IPv6
//   with a socket of its own, and has no option for either. Setting the flag afterwards would leave a
//   moment in which a child started by another thread inherits the descriptor. A library that hands a
//   descriptor to a child on purpose puts it in place in the child (dup2, or GLib's spawn, which clears
//   the flag of one kept under its own number), so nothing meant for a child is lost.
#include <curl/curl.h>

namespace zephra_desktop::support {

// CURLOPT_OPENSOCKETFUNCTION: the connection's socket, made close-on-exec.
curl_socket_t open_socket_close_on_exec(void* user, curlsocktype purpose, curl_sockaddr* address);

// Marks every descriptor above the standard streams close-on-exec: what the program's launcher left
// open passes to none of the program's children either. First thing in main, while one thread runs.
void mark_inherited_close_on_exec();

}  // namespace zephra_desktop::support
