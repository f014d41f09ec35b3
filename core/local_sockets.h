// UNIX-domain stream sockets offered to other head-unit processes: music
// stream control lines, decoded A2DP PCM, the SPP socket bridge (ten
// clients) and, in link mode 2, the projection bridge socket.
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"

enum {
    SPP_BRIDGE_SLOTS = 10,
    SPP_BRIDGE_READ_MAX = 250,
    SPP_INSTANCE_NONE = 255,
};

int dovra_socket_start();
void dovra_socket_stop();
int create_socket(const char *path);

int dovra_socket_control_write(const void *bytes, int length);
int dovra_socket_data_write(const void *bytes, int length);

int socket_audio_open(int rate, int channels, int bits);
int socket_audio_play();
int socket_audio_stop();
int socket_audio_pause();

void on_zj_socket_connected(int fd);
int get_zj_socket_fd();
// Writes to the bridge socket's client under its record's lock (the
// descriptor cannot be closed and reused meanwhile); length or -1.
int socket_zj_write(const void *bytes, int length);
// Reads what the bridge socket's client has sent, without waiting, under the
// same lock: bytes read, 0 when nothing is there, -1 without a client (a
// client that left is forgotten).
int socket_zj_read(void *buf, int size);

// SPP bridge.
int spp_socket_init();
void on_spp_socket_connected(int fd);
void socket_on_spp_data(int instance, const uint8_t *bytes, int length);
void sokcet_on_spp_connected(int instance, const BdAddr *addr);
void socket_on_spp_disconnected(int instance);
void handle_pipe(int sig);
