// The status stream's state, settings and writes.
#include "ZEV/net/status.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZEV/net/netlink.h"
#include "platform/clock.h"
#include "platform/spawn.h"

// Writes JSON event lines to a descriptor named in the environment, with the state shared in one
// global. Until driverStatusStart accepts a descriptor, fd stays -1 and driverStatusWrite returns
// at once. That function pastes its members in unescaped, so text in them needs driverJsonText
// first.
NetStatus netStatus;

namespace {
constexpr int64_t NS_PER_S = 1000000000;
constexpr size_t STATUS_LINE_SIZE = 2048;
constexpr long MS_PER_S = 1000;
}  // namespace

void netStatusReset() { netStatus = NetStatus{}; }

void driverStatusStart() {
  netStatusReset();
  netStatus.printEveryMs = netLinkReadSetting("OV_DRIVER_BROADCAST_STATUS_S", MS_PER_S, 0);
  const char* setting = std::getenv("OV_DRIVER_STATUS_FD");
  if (setting == nullptr) return;
  // The descriptor is this process's alone: a program it starts (a remote
  // half, a shell) must not take the number for one of its own.
  const std::string kept(setting);
  // Removing the variable may invalidate getenv's pointer, so the parse and the message below use
  // the copy.
  platUnsetEnv("OV_DRIVER_STATUS_FD");
  const char* text = kept.c_str();
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(text, &end, 10);
  // "7x" fails because parsing stops at the x; an overflowing number shows only in errno, hence
  // its clearing above.
  if (end == text || *end != '\0' || errno != 0 || fd < 0 || fd > INT32_MAX ||
      !platOpenStream(static_cast<int32_t>(fd))) {
    std::fprintf(stderr, "OV_DRIVER_STATUS_FD=\"%s\" is not a descriptor open for writing - no status written\n", text);
    return;
  }
  netStatus.fd = static_cast<int32_t>(fd);
}

bool driverStatusOn() { return netStatus.fd >= 0; }

void driverStatusWrite(const char* event, const char* members) {
  if (netStatus.fd < 0) return;
  char line[STATUS_LINE_SIZE];
  int length = 0;
  // After two refused lines the third carries "lost":2; if that is refused too, the count becomes
  // 3.
  if (netStatus.lost > 0) {
    length = std::snprintf(line, sizeof line, "{\"event\":\"%s\"%s,\"lost\":%ld}\n", event, members, netStatus.lost);
  } else {
    length = std::snprintf(line, sizeof line, "{\"event\":\"%s\"%s}\n", event, members);
  }
  // A line cut short would be broken JSON, so it is not sent.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof line) return;
  const long written = platWriteNow(netStatus.fd, line, static_cast<size_t>(length));
  if (written == length) {
    netStatus.lost = 0;
  } else {
    ++netStatus.lost;
  }
}

bool driverStatusTick() {
  const int64_t now = platMonotonicNs();
  if (now - netStatus.lastTickNs < NS_PER_S) return false;
  // Counting from now, not from the missed second, makes a late call yield one round, not several.
  netStatus.lastTickNs = now;
  return true;
}

void driverJsonText(const char* text, char* out, size_t size) {
  size_t at = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    char piece[8];
    // Unsigned, so that UTF-8 bytes above 0x7f don't compare as negative and get escaped.
    const auto byte = static_cast<unsigned char>(*c);
    if (byte == '"' || byte == '\\') {
      std::snprintf(piece, sizeof piece, "\\%c", *c);
    } else if (byte < 0x20) {
      std::snprintf(piece, sizeof piece, "\\u%04x", byte);
    } else {
      piece[0] = *c;
      piece[1] = '\0';
    }
    const size_t length = std::strlen(piece);
    // Never splits an escape: with size 8 and at 2, a six-character piece stops the loop, leaving
    // room for the terminator.
    if (at + length >= size) break;
    std::memcpy(out + at, piece, length);
    at += length;
  }
  if (size > 0) out[at] = '\0';
}

double driverStatusNow() { return static_cast<double>(platWallClockNs()) / 1e9; }
