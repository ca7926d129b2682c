// The receivers of the live outputs and the datagrams sent to them.
#include "tools/channel-host/outputs/live_send.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/udp.h"

namespace chnhost {

namespace {

// Carries each cycle's values from the host's thread to a UDP receiver and counts what did not get
// there. cycle() stamps the values with the wall clock and pushes them into the queue; the queue's
// callback, on the sender thread, first applies a pending change of centre and then calls the
// derived send(). That turns the values into poses with stagePose() and hands the bytes to
// DatagramSender, whose counts sit under a mutex because the host's thread reads and adds to them
// too. open() has to succeed before cycle(), which uses the queue unchecked.
std::string lookUpFailure(const std::string& host, int why) {
  if (why == EAGAIN) return "the name " + host + " cannot be looked up now";
  if (why == ENOENT) return "the name " + host + " is not known";
  return "the name " + host + " cannot be looked up: " + std::strerror(why);
}

}  // namespace

bool hasPose(size_t dofCount, const PoseSetup& setup) {
  // The highest chosen index decides: if it is 5, the driver needs at least 6 DOFs.
  return static_cast<size_t>(*std::max_element(setup.dofs.begin(), setup.dofs.end())) < dofCount;
}

pose::Values poseDofValues(const std::vector<DofRecord>& records, const PoseSetup& setup) {
  pose::Values values{};
  for (size_t i = 0; i < values.size(); ++i) {
    // The index is not checked here, so hasPose() must have held for this driver.
    values[i] = static_cast<double>(records[static_cast<size_t>(setup.dofs[i])].value);
  }
  return values;
}

std::string dropReasons(const SendTally& tally) {
  std::string why;
  const auto add = [&why](int64_t count, const std::string& what) {
    if (count == 0) return;
    why += (why.empty() ? "" : ", ") + std::to_string(count) + " " + what;
  };
  add(tally.refused, "refused by the receiver");
  add(tally.noRoom, "no room to send");
  // One text stands for the whole count: after failures with different errors, all of them carry
  // the last one's.
  add(tally.failed, tally.lastError != 0 ? std::string(std::strerror(tally.lastError)) : "failed");
  add(tally.notFinite, "not finite");
  return why;
}

DatagramSender::~DatagramSender() {
  if (socket_ >= 0) platUdpClose(socket_);
}

bool DatagramSender::open(const LiveTarget& target, const std::string& option, std::string* error) {
  const std::string where = "cannot send to " + target.host + ":" + std::to_string(target.port) + " (" + option + "): ";
  uint32_t address = 0;
  size_t count = 0;
  // Room for one address only: a name with several is reached at the one handed back here.
  const bool found = platLookUpHostAddresses(target.host.c_str(), &address, 1, &count);
  if (!found || count == 0) {
    *error = where + lookUpFailure(target.host, found ? ENOENT : errno);
    return false;
  }
  socket_ = platUdpConnect(address, static_cast<uint16_t>(target.port));
  if (socket_ < 0) {
    *error = where + std::strerror(errno);
    return false;
  }
  return true;
}

bool DatagramSender::send(const unsigned char* data, size_t size) {
  const bool sent = platUdpSend(socket_, data, size);
  // Kept before the lock is taken, since locking may change errno.
  const int why = errno;
  const std::lock_guard<std::mutex> hold(lock_);
  if (sent) {
    ++tally_.sent;
    return true;
  }
  errno = why;
  // On a connected UDP socket this error reports an earlier datagram that came back as
  // undeliverable, so it tells of a missing listener rather than of these bytes.
  if (errno == ECONNREFUSED) {
    ++tally_.refused;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
    ++tally_.noRoom;
  } else {
    ++tally_.failed;
    tally_.lastError = errno;
  }
  return false;
}

void DatagramSender::countNotFinite() {
  const std::lock_guard<std::mutex> hold(lock_);
  ++tally_.notFinite;
}

void DatagramSender::countNoRoom(int64_t datagrams) {
  const std::lock_guard<std::mutex> hold(lock_);
  tally_.noRoom += datagrams;
}

SendTally DatagramSender::tally() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return tally_;
}

std::vector<std::string> DatagramSender::takeNotes() {
  const std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> notes;
  const auto first = [&notes](int64_t now, int64_t before, const std::string& what) {
    // The counts only grow, so a kind passes here once: going from 0 to 4 gives a note, from 4 to
    // 9 none.
    if (now > 0 && before == 0) notes.push_back(what);
  };
  first(tally_.refused, noted_.refused, "the receiver refused a datagram: nothing listens there; counting on");
  first(tally_.noRoom, noted_.noRoom, "no room to send a datagram; counting on");
  first(tally_.failed, noted_.failed,
        std::string("a datagram could not be sent: ") + std::strerror(tally_.lastError) + "; counting on");
  first(tally_.notFinite, noted_.notFinite, "a pose with a value that is not finite is not sent; counting on");
  // Under the same lock as the comparison, so that a drop counted in between cannot be taken for
  // one already said.
  noted_ = tally_;
  return notes;
}

DatagramOutput::DatagramOutput(std::string name, LiveTarget target, std::string option, const PoseSetup& pose)
    : name_(std::move(name)), target_(std::move(target)), option_(std::move(option)), pose_(pose) {}

bool DatagramOutput::open(const std::vector<size_t>& dofCounts, const SayLine& say, std::string* error) {
  say_ = say;
  if (!sender_.open(target_, option_, error)) return false;
  // Filled before the queue starts, because the sender thread then indexes it without a lock.
  pipelines_.assign(dofCounts.size(), pose::Pipeline(pose_.pipeline));
  queue_ = std::make_unique<CycleQueue>(dofCounts, [this](const CycleQueue::Values& values, int64_t wallNs) {
    takeRecentre(wallNs);
    send(values, wallNs);
  });
  queue_->start();
  return true;
}

void DatagramOutput::cycle(const RunModel& model) {
  const int64_t wallNs = platWallClockNs();
  if (model.recentre.changes != recentreSeen_) {
    // This is the first cycle of the change: it applies from this cycle's time.
    recentreSeen_ = model.recentre.changes;
    // The state and the time are stored before the count, whose release store publishes them: a
    // sender thread that sees the new count sees both.
    recentreOn_.store(model.recentre.on);
    recentreFromNs_.store(wallNs);
    recentreChanges_.store(recentreSeen_, std::memory_order_release);
  }
  // A failed push loses the whole cycle, which counts as all its datagrams: 3 for a cycle of three
  // bundles.
  if (!queue_->push(model.values, wallNs)) sender_.countNoRoom(datagramsPerCycle());
  sayNotes();
}

void DatagramOutput::takeRecentre(int64_t wallNs) {
  const int64_t changes = recentreChanges_.load(std::memory_order_acquire);
  // Cycles queued before the change still go out with the old centre: for a change at time 500,
  // those stamped 480 and 490 return here and the one stamped 500 applies it.
  if (changes == recentreTaken_ || wallNs < recentreFromNs_.load()) return;
  recentreTaken_ = changes;
  const bool on = recentreOn_.load();
  for (pose::Pipeline& p : pipelines_) on ? p.recentre() : p.recentreOff();
}

std::optional<pose::StagePose> DatagramOutput::stagePose(size_t driver, const std::vector<DofRecord>& records,
                                                        int64_t wallNs) {
  const pose::Values values = poseDofValues(records, pose_);
  if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) return std::nullopt;
  if (firstWallNs_ < 0) firstWallNs_ = wallNs;
  // Subtracted as integers first: nanoseconds since 1970 are too large for a double to hold
  // exactly. All drivers share this zero, the time of the first finite pose.
  const double seconds = static_cast<double>(wallNs - firstWallNs_) / 1e9;
  return pipelines_[driver].step(values, seconds);
}

void DatagramOutput::flush(const RunModel&) {
  // The thread ends first, so that the drops of the last queued cycles are among the notes.
  stopSending();
  sayNotes();
}

void DatagramOutput::end(const RunModel& model) { flush(model); }

void DatagramOutput::stopSending() {
  // There is no queue when open() failed or was not called. flush(), end() and a derived
  // destructor can each come here, so stop() has to bear being called again.
  if (queue_) queue_->stop();
}

bool DatagramOutput::tally(OutputTally* tally) const {
  // One copy, so that the numbers and the reason belong to the same moment.
  const SendTally counts = sender_.tally();
  tally->name = name_;
  tally->sent = counts.sent;
  tally->dropped = counts.dropped();
  // Made again only when it changed: a tally is taken every cycle.
  if (counts.dropped() != whyOf_) {
    why_ = dropReasons(counts);
    whyOf_ = counts.dropped();
  }
  tally->why = why_;
  return true;
}

// The outputs' threads count what they could not send: each kind is said
// the first time it is seen.
void DatagramOutput::sayNotes() {
  for (const std::string& note : sender_.takeNotes()) say_("channel-host: " + name_ + ": " + note);
}

}  // namespace chnhost
