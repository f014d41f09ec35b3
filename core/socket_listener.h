// Listener records of the local sockets (shared by the socket set-up and
// its tests).
#pragma once

#include <atomic>

#include <pthread.h>

struct SocketListener {
    const char *path;      // fixed system path, resolved under the root
    const char *name;      // for logs: "control_socket", ...
    int serverFd;
    int clientFd;          // single-client sockets: the current client, -1 none
    void (*onAccept)(int fd);
    int singleClient;      // a new client replaces (closes) the previous one
    pthread_mutex_t lock;  // around send, replace and close of clientFd
    pthread_t thread;
    int threadStarted;
};

extern std::atomic<int> g_socketRun;   // run flag of every listener

// Send timeout of every accepted client: a client that stops reading can
// hold a writer (and the record's lock) at most this long.
enum { SOCKET_CLIENT_SEND_TIMEOUT_MS = 1000 };

void *socket_listener(void *arg);
void socket_client_set_timeout(int fd);
