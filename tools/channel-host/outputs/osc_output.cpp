// The OSC output: bundles laid out with liblo, filled and sent each cycle.
#include "tools/channel-host/outputs/osc_output.h"

#include <lo/lo.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "ZEV/core/byteorder.h"
#include "platform/udp.h"

namespace chnhost {

namespace {

// Turns a cycle's values into OSC datagrams by writing numbers into bundles serialised beforehand.
// start() lists the messages with oscElements(), lets OscBundleSet::build() lay them out, sizes
// the buffers and opens the socket last, as that starts the sender thread. On that thread send()
// takes each cycle through stagePose(), oscFloats() and fill() and passes the bundles on. Numbers
// find their message by position alone, so oscElements() and oscFloats() must walk the drivers in
// the same order and agree on the floats of each.
constexpr size_t kBundleHeader = 16;   // "#bundle\0" and the time tag
constexpr size_t kElementSize = 4;     // each message's length before it
constexpr size_t kTimeTagAt = 8;
constexpr uint32_t kNtpFromUnix = 2208988800U;  // seconds from 1900 to 1970

// Rounds up to the multiple of 4 that OSC aligns its strings to: 5 becomes 8, 8 stays 8.
size_t padded(size_t bytes) { return (bytes + 3) & ~size_t{3}; }

// A message of the element's form with zeros for its floats.
using MessagePtr = std::unique_ptr<std::remove_pointer_t<lo_message>, void (*)(lo_message)>;
MessagePtr messageOf(const OscElement& e) {
  MessagePtr m(lo_message_new(), lo_message_free);
  if (!e.text.empty()) lo_message_add_string(m.get(), e.text.c_str());
  for (size_t i = 0; i < e.floats; ++i) lo_message_add_float(m.get(), 0.0f);
  return m;
}

// The OSC time tag of a wall-clock time: seconds since 1900 and the
// fraction in 1/2^32 s.
void putTimeTag(unsigned char* out, int64_t wallNs) {
  const int64_t seconds = wallNs / 1000000000;
  const auto nanos = static_cast<uint64_t>(wallNs % 1000000000);
  // The unsigned sum wraps at 32 bits, as the seconds field of an NTP time does.
  put32be(out, static_cast<uint32_t>(seconds) + kNtpFromUnix);
  // The shifted value stays below 2^62, so it fits. Half a second, 500000000 ns, gives 0x80000000.
  put32be(out + 4, static_cast<uint32_t>((nanos << 32) / 1000000000));
}


// The virtual-motion-capture tracker's seven floats of a pose: the position
// and the unit quaternion x, y, z, w in that frame.
void putVmcTracker(const pose::StagePose& stage, std::vector<float>* floats) {
  const pose::VmcPose vmc = pose::vmcPose(pose::poseOfStage(stage));
  const pose::Quaternion& q = vmc.rotation;
  for (double v : {vmc.position[0], vmc.position[1], vmc.position[2], q.x, q.y, q.z, q.w}) {
    floats->push_back(static_cast<float>(v));
  }
}

bool allFinite(const std::vector<float>& floats, size_t first, size_t end) {
  for (size_t i = first; i < end && i < floats.size(); ++i) {
    if (!std::isfinite(floats[i])) return false;
  }
  return true;
}

}  // namespace

size_t oscFloatsThatFit(const std::string& path, size_t limit) {
  // The limit must exceed the header, the length and the padded address together, as the
  // subtraction is unsigned.
  const size_t room = limit - kBundleHeader - kElementSize - padded(path.size() + 1);
  // A float costs 4 bytes and one type tag, so this is the upper bound before padding. With 100
  // bytes of room it gives 20, which needs 24 + 80 = 104; the loop then settles on 19, 24 + 76 =
  // 100.
  size_t n = room / 5;
  while (n > 0 && padded(n + 2) + 4 * n > room) --n;  // type tags ",f...f\0", then the floats
  return n;
}

bool OscBundleSet::build(const std::vector<OscElement>& elements, size_t limit) {
  bundles_.clear();
  slots_.clear();
  lo_timetag zero{0, 0};
  lo_bundle open = nullptr;
  size_t openLength = 0;
  size_t floatsSoFar = 0;
  std::vector<std::vector<size_t>> floatsAt;  // per bundle: offsets of its floats
  const auto close = [&] {
    if (open == nullptr) return;
    Bundle b;
    size_t size = 0;
    b.bytes.resize(lo_bundle_length(open));
    lo_bundle_serialise(open, b.bytes.data(), &size);
    b.bytes.resize(size);
    // The ranges join without gaps: each bundle starts at the float where the one before it ended.
    b.firstFloat = bundles_.empty() ? 0 : bundles_.back().endFloat;
    b.endFloat = floatsSoFar;
    // Frees the messages as well, which the bundle took over when they were added.
    lo_bundle_free_recursive(open);
    open = nullptr;
    bundles_.push_back(std::move(b));
  };
  for (const OscElement& e : elements) {
    MessagePtr m = messageOf(e);
    const size_t length = lo_message_length(m.get(), e.path.c_str());
    // Too large even for a bundle of its own. close() is still called, as it frees the bundle in
    // progress.
    if (kBundleHeader + kElementSize + length > limit) {
      close();
      return false;
    }
    // Closed before this message's floats are added to floatsSoFar, so they fall to the next
    // bundle. With a limit of 100 and 60 bytes used, a message of 40 needs 104 and starts a new
    // one.
    if (open != nullptr && openLength + kElementSize + length > limit) close();
    if (open == nullptr) {
      open = lo_bundle_new(zero);
      openLength = kBundleHeader;
    }
    // The floats are the message's last bytes.
    const size_t end = openLength + kElementSize + length;
    // bundles_.size() is the index the open bundle gets when it is closed. For a message of 3
    // floats ending at byte 100 the offsets are 88, 92 and 96.
    for (size_t i = 0; i < e.floats; ++i) slots_.push_back({bundles_.size(), end - 4 * (e.floats - i)});
    // Released to the bundle, or the message would be freed twice.
    lo_bundle_add_message(open, e.path.c_str(), m.release());
    openLength = end;
    floatsSoFar += e.floats;
  }
  close();
  return true;
}

void OscBundleSet::fill(const std::vector<float>& floats, int64_t wallNs) {
  // Slots beyond the given floats keep the numbers they had.
  for (size_t i = 0; i < slots_.size() && i < floats.size(); ++i) {
    putFloatBe(bundles_[slots_[i].first].bytes.data() + slots_[i].second, floats[i]);
  }
  for (Bundle& b : bundles_) putTimeTag(b.bytes.data() + kTimeTagAt, wallNs);
}

std::vector<OscElement> oscElements(OscFormat format, const std::vector<size_t>& dofCounts, const PoseSetup& pose,
                                    size_t limit) {
  std::vector<OscElement> elements;
  if (format == OscFormat::Vmc) elements.push_back({"/VMC/Ext/T", "", 1});
  for (size_t d = 0; d < dofCounts.size(); ++d) {
    const std::string driver = "/driver/" + std::to_string(d);
    if (format == OscFormat::Raw) {
      const std::string path = driver + "/values";
      const size_t most = oscFloatsThatFit(path, limit);
      // Steps by `most`, which must be above zero: 700 DOFs at 286 a message make 286, 286 and
      // 128.
      for (size_t first = 0; first < dofCounts[d]; first += most) {
        elements.push_back({path, "", std::min(most, dofCounts[d] - first)});
      }
      if (hasPose(dofCounts[d], pose)) elements.push_back({driver + "/pose", "", 6});
    } else if (hasPose(dofCounts[d], pose)) {
      elements.push_back({"/VMC/Ext/Tra/Pos", "driver" + std::to_string(d), 7});
    }
  }
  return elements;
}

void oscFloats(const OscSetup& setup, const PoseSetup& pose, const std::vector<std::vector<DofRecord>>& values,
               const DriverPoses& poses, double runSeconds, std::vector<float>* floats) {
  floats->clear();
  const bool vmc = setup.format == OscFormat::Vmc;
  if (vmc) floats->push_back(static_cast<float>(runSeconds));
  for (size_t d = 0; d < values.size(); ++d) {
    if (!vmc) {
      for (const DofRecord& r : values[d]) floats->push_back(r.value);
    }
    // The same test as in oscElements(): a driver without a pose message must add no floats.
    if (!hasPose(values[d].size(), pose)) continue;
    // The message is laid out all the same, so its 6 or 7 places are filled; otherwise the numbers
    // of later drivers would slide into it.
    if (d >= poses.size() || !poses[d]) {
      // Not-a-number marks a pose that is not one.
      floats->insert(floats->end(), vmc ? 7 : 6, std::numeric_limits<float>::quiet_NaN());
      continue;
    }
    if (vmc) {
      putVmcTracker(*poses[d], floats);
      continue;
    }
    const std::array<double, 6> numbers = setup.pose.preset == PosePreset::Headtrack
                                              ? pose::headtrackNumbers(*poses[d])
                                              : pose::conventionNumbers(*poses[d]);
    for (double v : numbers) floats->push_back(static_cast<float>(v));
  }
}

OscOutput::OscOutput(const OscSetup& setup, const PoseSetup& pose)
    : DatagramOutput(oscOutputName(setup), setup.target, "--osc", pose), setup_(setup) {}

// The thread uses bundles_, poses_ and floats_, which are destroyed before the base class gets its
// turn.
OscOutput::~OscOutput() { stopSending(); }

bool OscOutput::start(const RunModel& model, const SayLine& say, std::string* error) {
  std::vector<size_t> dofCounts;
  for (const DriverRange& range : model.ranges) dofCounts.push_back(static_cast<size_t>(range.dofCount));
  const std::vector<OscElement> elements = oscElements(setup_.format, dofCounts, poseSetup(), PLAT_UDP_FRAME_PAYLOAD);
  if (!bundles_.build(elements, PLAT_UDP_FRAME_PAYLOAD)) {
    *error = "cannot lay out the OSC bundles for " + oscOutputName(setup_);
    return false;
  }
  size_t floats = 0;
  for (const OscElement& e : elements) floats += e.floats;
  floats_.reserve(floats);
  // Sized before open(), because send() indexes it as soon as the thread runs.
  poses_.resize(dofCounts.size());
  return open(dofCounts, say, error);
}

void OscOutput::send(const CycleQueue::Values& values, int64_t wallNs) {
  // Counts from the first cycle of all, while the pipelines' time starts at the first finite pose.
  if (firstWallNs_ < 0) firstWallNs_ = wallNs;
  // Only drivers with the pose's DOFs have a pose message.
  for (size_t d = 0; d < values.size(); ++d) {
    poses_[d] = hasPose(values[d].size(), poseSetup()) ? stagePose(d, values[d], wallNs) : std::nullopt;
  }
  oscFloats(setup_, poseSetup(), values, poses_, static_cast<double>(wallNs - firstWallNs_) / 1e9, &floats_);
  bundles_.fill(floats_, wallNs);
  for (size_t i = 0; i < bundles_.bundleCount(); ++i) {
    // A receiver cannot place a tracker at a pose that is not a number;
    // the raw format passes every value on as it came.
    if (setup_.format == OscFormat::Vmc && !allFinite(floats_, bundles_.firstFloat(i), bundles_.endFloat(i))) {
      // Only this bundle is held back, with every tracker in it; the cycle's other bundles still
      // go.
      sender().countNotFinite();
      continue;
    }
    const std::vector<unsigned char>& b = bundles_.bundle(i);
    sender().send(b.data(), b.size());
  }
}

}  // namespace chnhost
