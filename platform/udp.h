// UDP datagrams over IPv4 to one receiver, for outputs that must never hold
// up their sender: the socket is connected to the receiver (so a receiver
// that refuses shows as ECONNREFUSED on a later send) and never blocks.
// Sockets are close-on-exec; creators return -1 and calls false on failure,
// with errno set.
#pragma once

#include <cstddef>
#include <cstdint>

// The largest datagram that one ethernet frame carries without IP
// fragments: a 1500-byte frame less the IPv4 and UDP headers.
constexpr size_t PLAT_UDP_FRAME_PAYLOAD = 1472;

// A non-blocking UDP socket connected to address:port (host order); -1 on
// failure (e.g. ENETUNREACH, or EACCES for a broadcast address).
int32_t platUdpConnect(uint32_t address, uint16_t port);
// Sends one datagram at once or not at all: false with errno EAGAIN or
// ENOBUFS when the system has no room for it now, ECONNREFUSED when the
// receiver refused an earlier one, or another error. Interrupts are
// retried and a send never raises a signal.
bool platUdpSend(int32_t socket, const void* data, size_t size);
bool platUdpClose(int32_t socket);
