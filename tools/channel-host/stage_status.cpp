// The status stream's lines, read and applied.
#include "tools/channel-host/stage_status.h"

#include <algorithm>
#include <cstdlib>

#include "platform/spawn.h"

namespace chnhost {

namespace {

// Turns the bytes a driver writes to its status pipe into the listeners, link and counts of a
// StageShown. StageStream::open() makes the pipe before the spawn, spawned() gives up the host's
// write end after it, and pull() cuts what has come into lines for applyStatusLine(). That
// function finds its members by text search instead of parsing the whole object, and a missing
// member reads as empty or zero.
constexpr size_t READ_SIZE = 4096;

// The position just after "key": in the line, or npos.
size_t after(const std::string& line, const char* key) {
  // The colon must directly follow the key's closing quote. The same key quoted inside a string
  // value does not match, since a backslash stands before its closing quote there.
  const std::string quoted = std::string("\"") + key + "\":";
  const size_t at = line.find(quoted);
  return at == std::string::npos ? at : at + quoted.size();
}

// A string member, its escapes undone (\uXXXX below 0x80 only).
std::string text(const std::string& line, const char* key) {
  size_t at = after(line, key);
  std::string out;
  if (at == std::string::npos || at >= line.size() || line[at] != '"') return out;
  for (++at; at < line.size() && line[at] != '"'; ++at) {
    if (line[at] != '\\' || at + 1 >= line.size()) {
      out += line[at];
    } else if (line[at + 1] == 'u' && at + 5 < line.size()) {
      out += static_cast<char>(std::strtol(line.substr(at + 2, 4).c_str(), nullptr, 16) & 0x7f);
      at += 5;
    } else {
      out += line[++at];
    }
  }
  return out;
}

double number(const std::string& line, const char* key) {
  const size_t at = after(line, key);
  return at == std::string::npos ? 0.0 : std::strtod(line.c_str() + at, nullptr);
}

// Read through a double, so integers are exact up to 2^53.
int64_t whole(const std::string& line, const char* key) { return static_cast<int64_t>(number(line, key)); }

// The listener the line names, added when new.
ListenerShown& listenerOf(const std::string& line, StageShown* stage) {
  const std::string address = text(line, "address");
  const int64_t port = whole(line, "port");
  for (ListenerShown& l : stage->listeners) {
    if (l.address == address && l.port == port) return l;
  }
  stage->listeners.push_back(ListenerShown{text(line, "name"), address, port, 0.0, 0, -1.0, 0, 0});
  // A client that returns on another port is a new listener, but takes over the count kept for its
  // address.
  for (const auto& [from, count] : stage->dropsFrom) {
    if (from == address) stage->listeners.back().drops = count;
  }
  stage->most = std::max(stage->most, stage->listeners.size());
  return stage->listeners.back();
}

void count(const std::string& key, std::vector<std::pair<std::string, int64_t>>* counts);

void forget(const std::string& line, StageShown* stage) {
  const std::string address = text(line, "address");
  const int64_t port = whole(line, "port");
  std::erase_if(stage->listeners, [&](const ListenerShown& l) { return l.address == address && l.port == port; });
  // Both counts go up even when no listener matched the address and port.
  count(address, &stage->dropsFrom);
  count(text(line, "why"), &stage->drops);
}

// One more of the key.
void count(const std::string& key, std::vector<std::pair<std::string, int64_t>>* counts) {
  for (auto& [known, n] : *counts) {
    if (known == key) {
      ++n;
      return;
    }
  }
  counts->emplace_back(key, 1);
}


}  // namespace

void applyStatusLine(const std::string& line, StageShown* stage) {
  const std::string event = text(line, "event");
  if (event == "joined") {
    stage->broadcasting = true;
    ++stage->joins;
    listenerOf(line, stage);
  } else if (event == "left" || event == "dropped") {
    stage->broadcasting = true;
    forget(line, stage);
  } else if (event == "listener") {
    stage->broadcasting = true;
    // A listener first heard of here is added too, without counting as a join.
    ListenerShown& l = listenerOf(line, stage);
    l.name = text(line, "name");
    l.since = number(line, "since");
    l.cycles = whole(line, "cycles");
    l.pingMs = number(line, "ping_ms");
    l.unsent = whole(line, "unsent");
  } else if (event == "link") {
    stage->link = LinkShown{true, text(line, "peer"), text(line, "state"), number(line, "since"),
                            whole(line, "reconnects")};
  }
}

StageStream::~StageStream() {
  platCloseDescriptor(read_);
  platCloseDescriptor(write_);
}

bool StageStream::open(std::vector<std::string>* env) {
  if (!platMakeStatusPipe(&read_, &write_)) return false;
  env->push_back("OV_DRIVER_STATUS_FD=" + std::to_string(write_));
  return true;
}

void StageStream::spawned() {
  platCloseDescriptor(write_);
  // Without the -1 the destructor would close this number again, by then perhaps another open
  // file's.
  write_ = -1;
}

void StageStream::pull(StageShown* stage) {
  if (read_ < 0) return;
  char buffer[READ_SIZE];
  long got = 0;
  while ((got = platReadSome(read_, buffer, sizeof buffer)) > 0) {
    pending_.append(buffer, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', start)) {
      applyStatusLine(pending_.substr(start, end - start), stage);
      start = end + 1;
    }
    // An unfinished line waits for the next read: of "{a}\n{b" the first line is applied and "{b"
    // stays.
    pending_.erase(0, start);
  }
}

}  // namespace chnhost
