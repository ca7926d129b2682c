// The live outputs' own parts, in process: the ring between the host's cycle
// and an output's sender thread (every cycle once and in order, a full ring
// refused, a sleeping thread woken by the next cycle), the OSC bundles laid
// out once and filled each cycle, read back with liblo: none larger than one
// ethernet frame, every float and the time tag where it belongs; and an
// output whose receiver is not there, whose drops and their reason reach the
// summary, the table and the page.
#include <gtest/gtest.h>
#include <lo/lo.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZEV/core/byteorder.h"
#include "platform/udp.h"
#include "tools/channel-host/outputs/cycle_queue.h"
#include "tools/channel-host/outputs/osc_output.h"
#include "tools/channel-host/outputs/output_set.h"
#include "tools/channel-host/outputs/table_output.h"
#include "tools/channel-host/outputs/udp_pose_output.h"
#include "tools/channel-host/run_summary.h"
#include "tools/channel-host/web/live.h"
#include "tests/udp_support.h"

namespace {

using chnhost::CycleQueue;

class LiveQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { alarm(60); }  // watchdog: a hang ends the test program
  void TearDown() override { alarm(0); }
};

CycleQueue::Values cycleValues(float first) {
  CycleQueue::Values values(2, std::vector<DofRecord>(3));
  for (size_t d = 0; d < 2; ++d) {
    for (size_t i = 0; i < 3; ++i) values[d][i].value = first + static_cast<float>(10 * d + i);
  }
  return values;
}

// What the sender thread was given, in order.
struct Received {
  std::mutex lock;
  std::vector<int64_t> stamps;
  std::vector<float> lastValues;
  size_t count() {
    const std::lock_guard<std::mutex> hold(lock);
    return stamps.size();
  }
};

TEST_F(LiveQueueTest, EveryCycleIsSentOnceAndInOrderWithItsValues) {
  Received got;
  CycleQueue queue({3, 3}, [&](const CycleQueue::Values& values, int64_t stamp) {
    const std::lock_guard<std::mutex> hold(got.lock);
    got.stamps.push_back(stamp);
    EXPECT_EQ(values[0][0].value, static_cast<float>(stamp));
    EXPECT_EQ(values[1][2].value, static_cast<float>(stamp) + 12.0f);
  });
  queue.start();
  for (int64_t n = 0; n < 500; ++n) EXPECT_TRUE(queue.push(cycleValues(static_cast<float>(n)), n));
  queue.stop();
  ASSERT_EQ(got.stamps.size(), 500u);
  for (size_t n = 0; n < got.stamps.size(); ++n) EXPECT_EQ(got.stamps[n], static_cast<int64_t>(n));
}

TEST_F(LiveQueueTest, AFullRingRefusesTheCycleAndKeepsWhatItHolds) {
  std::atomic<bool> release{false};
  Received got;
  CycleQueue queue({3, 3}, [&](const CycleQueue::Values&, int64_t stamp) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::lock_guard<std::mutex> hold(got.lock);
    got.stamps.push_back(stamp);
  });
  queue.start();
  std::vector<int64_t> queued;
  int64_t n = 0;
  for (; n < 5000; ++n) {
    if (!queue.push(cycleValues(0.0f), n)) break;
    queued.push_back(n);
  }
  EXPECT_LT(n, 5000) << "the ring never filled";
  EXPECT_FALSE(queue.push(cycleValues(0.0f), n));
  release = true;
  queue.stop();
  EXPECT_EQ(got.stamps, queued);
}

TEST_F(LiveQueueTest, ACycleAfterAPauseWakesTheSleepingThread) {
  Received got;
  CycleQueue queue({3, 3}, [&](const CycleQueue::Values&, int64_t stamp) {
    const std::lock_guard<std::mutex> hold(got.lock);
    got.stamps.push_back(stamp);
  });
  queue.start();
  for (int64_t n = 0; n < 3; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // long enough for the thread to sleep
    ASSERT_TRUE(queue.push(cycleValues(0.0f), n));
    for (int wait = 0; wait < 2000 && got.count() <= static_cast<size_t>(n); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got.count(), static_cast<size_t>(n + 1)) << "cycle " << n << " not sent before the stop";
  }
  queue.stop();
}

// ---- OSC bundles

struct Message {
  std::string path;
  std::string types;
  std::vector<float> floats;
  std::string text;
};

// The messages of one bundle, read with liblo; its time tag in *tag.
std::vector<Message> readBundle(const std::vector<unsigned char>& bytes, uint64_t* tag) {
  std::vector<Message> messages;
  EXPECT_EQ(std::memcmp(bytes.data(), "#bundle", 8), 0);
  *tag = (static_cast<uint64_t>(get32be(bytes.data() + 8)) << 32) | get32be(bytes.data() + 12);
  for (size_t at = 16; at + 4 <= bytes.size();) {
    const size_t size = get32be(bytes.data() + at);
    std::vector<unsigned char> element(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(at + 4 + size));
    int result = 0;
    lo_message m = lo_message_deserialise(element.data(), element.size(), &result);
    EXPECT_NE(m, nullptr) << "liblo error " << result;
    if (m == nullptr) break;
    Message out;
    out.path = reinterpret_cast<const char*>(element.data());
    out.types = lo_message_get_types(m);
    lo_arg** args = lo_message_get_argv(m);
    for (size_t i = 0; i < out.types.size(); ++i) {
      // liblo's arguments point into the message at OSC's 4-byte alignment,
      // less than its union asks for: copied out, never read in place.
      if (out.types[i] == 'f') {
        float f = 0.0f;
        std::memcpy(&f, args[i], sizeof f);
        out.floats.push_back(f);
      }
      if (out.types[i] == 's') out.text = reinterpret_cast<const char*>(args[i]);
    }
    lo_message_free(m);
    messages.push_back(out);
    at += 4 + size;
  }
  return messages;
}

// Each driver's pose through a pipeline that changes nothing; none for a
// driver without six DOFs.
chnhost::DriverPoses untouchedPoses(const std::vector<std::vector<DofRecord>>& values) {
  chnhost::DriverPoses poses;
  for (const std::vector<DofRecord>& v : values) {
    if (v.size() < 6) {
      poses.emplace_back();
      continue;
    }
    pose::Pipeline pipeline{pose::PipelineSettings{}};
    poses.push_back(pipeline.step({v[0].value, v[1].value, v[2].value, v[3].value, v[4].value, v[5].value}, 0.0));
  }
  return poses;
}

TEST_F(LiveQueueTest, OscBundlesHoldEveryFloatWithinOneFrameAndCarryTheTimeTag) {
  using namespace chnhost;
  // Drivers of 1000, 6 and 3 DOFs: many parts, one bundle's worth, no pose.
  const std::vector<size_t> dofCounts{1000, 6, 3};
  const std::vector<OscElement> elements = oscElements(OscFormat::Raw, dofCounts, PoseSetup{}, PLAT_UDP_FRAME_PAYLOAD);
  OscBundleSet set;
  ASSERT_TRUE(set.build(elements, PLAT_UDP_FRAME_PAYLOAD));
  std::vector<std::vector<DofRecord>> values;
  for (size_t d = 0; d < dofCounts.size(); ++d) {
    values.emplace_back(dofCounts[d]);
    for (size_t i = 0; i < dofCounts[d]; ++i) values[d][i].value = static_cast<float>(d * 10000 + i) + 0.25f;
  }
  std::vector<float> floats;
  oscFloats(OscSetup{}, PoseSetup{}, values, untouchedPoses(values), 0.0, &floats);
  const int64_t wallNs = 1767225600LL * 1000000000 + 500000000;  // 2026-01-01, half a second in
  set.fill(floats, wallNs);
  std::vector<std::vector<float>> got(dofCounts.size());
  std::vector<std::vector<float>> poses(dofCounts.size());
  for (size_t b = 0; b < set.bundleCount(); ++b) {
    EXPECT_LE(set.bundle(b).size(), PLAT_UDP_FRAME_PAYLOAD);
    uint64_t tag = 0;
    for (const Message& m : readBundle(set.bundle(b), &tag)) {
      const size_t d = static_cast<size_t>(m.path[8] - '0');
      EXPECT_EQ(m.types, std::string(m.floats.size(), 'f'));
      EXPECT_LE(m.floats.size(), 286u);
      auto& into = m.path.ends_with("/values") ? got[d] : poses[d];
      into.insert(into.end(), m.floats.begin(), m.floats.end());
    }
    EXPECT_EQ(tag, ((1767225600ULL + 2208988800ULL) << 32) | 0x80000000ULL);
  }
  for (size_t d = 0; d < dofCounts.size(); ++d) {
    SCOPED_TRACE("driver " + std::to_string(d));
    ASSERT_EQ(got[d].size(), dofCounts[d]);
    for (size_t i = 0; i < dofCounts[d]; ++i) EXPECT_EQ(got[d][i], values[d][i].value);
    const std::vector<float> pose(got[d].begin(), got[d].begin() + (dofCounts[d] >= 6 ? 6 : 0));
    EXPECT_EQ(poses[d], pose);
  }
  // 1000 values are parts of 286, 286, 286 and 142: the last part shares its
  // bundle with the pose and the two small drivers.
  EXPECT_EQ(set.bundleCount(), 4u);
}

TEST_F(LiveQueueTest, OscVmcTrackerTurnsAQuarterTurnAboutUpAsTheReceiversFrameDoes) {
  using namespace chnhost;
  std::vector<std::vector<DofRecord>> values(1, std::vector<DofRecord>(6));
  // x 1, y 2, z 3, a quarter turn about z (up).
  const float six[6] = {1, 2, 3, 90, 0, 0};
  for (size_t i = 0; i < 6; ++i) values[0][i].value = six[i];
  OscBundleSet set;
  ASSERT_TRUE(set.build(oscElements(OscFormat::Vmc, {6}, PoseSetup{}, PLAT_UDP_FRAME_PAYLOAD), PLAT_UDP_FRAME_PAYLOAD));
  std::vector<float> floats;
  OscSetup vmc;
  vmc.format = OscFormat::Vmc;
  oscFloats(vmc, PoseSetup{}, values, untouchedPoses(values), 1.5, &floats);
  set.fill(floats, 0);
  ASSERT_EQ(set.bundleCount(), 1u);
  uint64_t tag = 0;
  const std::vector<Message> messages = readBundle(set.bundle(0), &tag);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].path, "/VMC/Ext/T");
  EXPECT_EQ(messages[0].floats, std::vector<float>{1.5f});
  EXPECT_EQ(messages[1].path, "/VMC/Ext/Tra/Pos");
  EXPECT_EQ(messages[1].types, "sfffffff");
  EXPECT_EQ(messages[1].text, "driver0");
  // y up: (x, z, y); the turn about up, seen in a left-handed frame, is
  // the other way round: a quaternion about y of -90 degrees.
  const float h = static_cast<float>(std::sqrt(0.5));
  const std::vector<float> want{1, 3, 2, 0, -h, 0, h};
  ASSERT_EQ(messages[1].floats.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(messages[1].floats[i], want[i], 1e-6) << i;
}

// ---- an output of the run

TEST_F(LiveQueueTest, WhatAnAbsentReceiverRefusedIsCountedWithItsReasonInTheSummaryTableAndPage) {
  using namespace chnhost;
  uint16_t port = 0;
  {
    udptest::UdpReceiver gone;  // free a moment ago, closed now
    port = gone.port();
  }
  const std::string name = "udp 127.0.0.1:" + std::to_string(port);
  std::vector<std::unique_ptr<RunOutput>> list;
  list.push_back(std::make_unique<UdpPoseOutput>(LiveTarget{"127.0.0.1", port}, PoseSetup{}));
  OutputSet outputs(std::move(list));
  RunModel model({{0, 0, 6}}, {}, {});
  std::vector<std::string> said;
  std::string error;
  ASSERT_TRUE(outputs.start(model, [&](const std::string& line) { said.push_back(line); }, &error)) << error;
  for (int n = 0; n < 20; ++n) {
    model.completeCycle(HOST_CMD_RUN, 0.1);
    outputs.cycle(model);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the refusal comes back between sends
  }
  model.endRun(1.0);
  outputs.flush(model);
  outputs.tally(&model.tallies);
  ASSERT_EQ(model.tallies.size(), 1u);
  const OutputTally& t = model.tallies[0];
  EXPECT_EQ(t.name, name);
  EXPECT_EQ(t.sent + t.dropped, 20);
  EXPECT_GT(t.dropped, 0);
  const std::string why = std::to_string(t.dropped) + " refused by the receiver";
  EXPECT_EQ(t.why, why);
  EXPECT_EQ(said, std::vector<std::string>{"channel-host: " + name +
                                           ": the receiver refused a datagram: nothing listens there; counting on"});
  const std::string line = name + ": sent " + std::to_string(t.sent) + ", dropped " + std::to_string(t.dropped) + " (" +
                           why + ")\n";
  RunSummary summary;
  summary.tallies = model.tallies;
  EXPECT_NE(formatSummary(summary).find("\n  " + line), std::string::npos) << formatSummary(summary);
  EXPECT_NE(formatTable(model).find("\n" + line), std::string::npos) << formatTable(model);
  LiveView view(model.dofs);
  view.publishStatus(model);
  LiveUpdate update;
  ASSERT_TRUE(view.take(&update));
  EXPECT_NE(formatLiveUpdate(update)
                .find("\"outputs\":[{\"name\":\"" + name + "\",\"sent\":" + std::to_string(t.sent) +
                      ",\"dropped\":" + std::to_string(t.dropped) + ",\"why\":\"" + why + "\"}]"),
            std::string::npos)
      << formatLiveUpdate(update);
  outputs.end(model);
}

}  // namespace
