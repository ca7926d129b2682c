// Sample queues and the buffered-data file, against a plain arena in memory.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "ZEV/hostlink/arena.h"
#include "ZEV/hostlink/attach.h"
#include "ZEV/hostlink/bufferfile.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/hostlink/bufferfile.h"
#include "ZEV/take/libfastq.h"
#include "tests/support/process.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Checks the per-DOF sample queues and the flush that writes them to the buffered-data file.
// Samples are appended to chains of blocks held in a FastqSet; the flush picks the DOFs whose flag
// is set in the arena, writes their samples and raises their flush counts there. The fixture puts
// arena, DOF range and file path into the global hostLink, which bufferMarkAll and bufferWriteFile
// work from, and clears it afterwards. The range starts at 10 so that a queue index taken for an
// arena index would show.
constexpr int kFirstDof = 10;
constexpr int kDofs = 3;

// The kit state a flush works on: an arena, the driver's DOF range, the
// buffer queues and the file path.
class QueueTest : public testing::Test {
 protected:
  // The new arena is zeroed, so no DOF is buffered and every flush count is 0 until a test sets
  // them. hostLink only borrows the arena and the characters of path_, so both must stay in place
  // until TearDown.
  void SetUp() override {
    arenaMemory_ = std::make_unique<ChannelArena>();
    hostLink.arena = arenaMemory_.get();
    hostLink.firstDof = kFirstDof;
    hostLink.dofCount = kDofs;
    path_ = dir_.file("buffer.dat");
    hostLink.bufferFilePath = path_.c_str();
  }
  // Only the blocks are freed: the heads are the member array queues_, which fastqSetFree must not
  // be given. hostLink is cleared so that no later test sees the dead arena; the QueueSet test
  // below relies on a DOF count of 0.
  void TearDown() override {
    fastqFreeAll(&set_);
    hostLink.arena = nullptr;
    hostLink.dofCount = 0;
    hostLink.firstDof = 0;
    hostLink.bufferFilePath = nullptr;
  }
  // Queues count from 0 but the arena counts over all drivers' DOFs: DOF 2 here is word 12.
  void setBuffered(int dof, int32_t flag) { hostLink.arena->bufferFlags[kFirstDof + dof] = flag; }
  int32_t flushCount(int dof) const { return hostLink.arena->flushCounts[kFirstDof + dof]; }

  std::unique_ptr<ChannelArena> arenaMemory_;
  FastqHead queues_[kDofs] = {};
  FastqSet set_{queues_, kDofs};
  TempDir dir_;
  std::string path_;
};

// The indexes -1 and 3 lie just outside either end of the range 0 to 2. Refusals are told by the
// return value alone, so the captured text must stay empty.
TEST_F(QueueTest, RefusesNullArraysAndIndexesOutsideTheDriversRange) {
  float value = 0, time = 0;
  int32_t counter = 0;
  CaptureStderr();
  for (int dof : {-1, kDofs}) {
    EXPECT_EQ(fastqAppend(&set_, dof, 1, 1), 0) << dof;
    EXPECT_EQ(fastqSetLast(&set_, dof, 1, 1), 0) << dof;
    EXPECT_EQ(fastqGetLast(&set_, dof, &value, &time, &counter), 0) << dof;
    EXPECT_EQ(fastqFreeDof(&set_, dof), 0) << dof;
    EXPECT_EQ(bufferIsDofBuffered(&set_, dof), 0) << dof;
  }
  EXPECT_EQ(fastqAppend(nullptr, 0, 1, 1), 0);
  EXPECT_EQ(fastqGetLast(nullptr, 0, &value, &time, &counter), 0);
  EXPECT_EQ(fastqFreeAll(nullptr), 0);
  EXPECT_EQ(bufferWriteFile(nullptr), 0);
  // An empty queue has no last sample, and says nothing about it.
  EXPECT_EQ(fastqGetLast(&set_, 0, &value, &time, &counter), 0);
  EXPECT_EQ(fastqSetLast(&set_, 0, 1, 1), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
}

// A sample takes the head's counter as it stands when it is stored. Setting the last sample
// overwrites it in place, counter included: 6 becomes 9, while the count stays 2 and the earlier
// sample keeps its 5.
TEST_F(QueueTest, LastSampleIsReadAndRewrittenWithTheHeadsCounter) {
  queues_[1].counter = 5;
  ASSERT_EQ(fastqAppend(&set_, 1, 1.5f, 0.25f), 1);
  queues_[1].counter = 6;
  ASSERT_EQ(fastqAppend(&set_, 1, 2.5f, 0.5f), 1);
  float value = 0, time = 0;
  int32_t counter = 0;
  ASSERT_EQ(fastqGetLast(&set_, 1, &value, &time, &counter), 1);
  EXPECT_EQ(value, 2.5f);
  EXPECT_EQ(time, 0.5f);
  EXPECT_EQ(counter, 6);

  queues_[1].counter = 9;
  ASSERT_EQ(fastqSetLast(&set_, 1, 7.0f, 0.75f), 1);
  ASSERT_EQ(fastqGetLast(&set_, 1, &value, &time, &counter), 1);
  EXPECT_EQ(value, 7.0f);
  EXPECT_EQ(time, 0.75f);
  EXPECT_EQ(counter, 9);
  EXPECT_EQ(queues_[1].count, 2);
  // The first sample is left as it was.
  EXPECT_EQ(queues_[1].first->entries[0].value, 1.5f);
  EXPECT_EQ(queues_[1].first->entries[0].counter, 5);

  ASSERT_EQ(fastqFreeDof(&set_, 1), 1);
  EXPECT_EQ(queues_[1].first, nullptr);
  EXPECT_EQ(queues_[1].fillBlock, nullptr);
  EXPECT_EQ(queues_[1].lastBlock, nullptr);
  EXPECT_EQ(queues_[1].count, 0);
  EXPECT_EQ(queues_[1].counter, 0);
}

// fillBlock is where the next append goes, lastBlock holds the newest sample. They differ only
// just after a block fills: the new block is still empty, so the last sample must be read from the
// old one.
TEST_F(QueueTest, TheBlockBoundaryKeepsTheLastSampleReachable) {
  for (int i = 1; i <= FASTQ_BLOCK_SAMPLES; ++i) {
    ASSERT_EQ(fastqAppend(&set_, 0, static_cast<float>(i), 0.0f), 1) << i;
  }
  FastqHead& head = queues_[0];
  FastqBlock* first = head.first;
  // The 1024th append allocated the second block at once.
  ASSERT_NE(first->next, nullptr);
  EXPECT_EQ(head.fillBlock, first->next);
  EXPECT_EQ(head.lastBlock, first);
  EXPECT_EQ(first->next->fill, 0);
  float value = 0, time = 0;
  int32_t counter = 0;
  ASSERT_EQ(fastqGetLast(&set_, 0, &value, &time, &counter), 1);
  EXPECT_EQ(value, 1024.0f);

  // The first sample in the new block brings lastBlock up to fillBlock again.
  ASSERT_EQ(fastqAppend(&set_, 0, 1025.0f, 0.0f), 1);
  EXPECT_EQ(head.lastBlock, first->next);
  EXPECT_EQ(first->next->fill, 1);
  EXPECT_EQ(first->next->entries[0].value, 1025.0f);
  EXPECT_EQ(first->fill, FASTQ_BLOCK_SAMPLES);
  EXPECT_EQ(head.count, 1025);
}

TEST_F(QueueTest, AFullFillBlockLeftByAFailedAllocationIsGrownOnTheNextAppend) {
  // The state a failed allocation of the next block leaves behind.
  FastqBlock* full = fastqNewBlock();
  ASSERT_NE(full, nullptr);
  full->fill = FASTQ_BLOCK_SAMPLES;
  // First, fill and last block are all the full one. The append must notice that before storing,
  // or it would write past the last entry; it adds a block instead.
  queues_[2] = FastqHead{full, full, full, FASTQ_BLOCK_SAMPLES, 0};

  ASSERT_EQ(fastqAppend(&set_, 2, 4.0f, 1.0f), 1);
  EXPECT_EQ(full->fill, FASTQ_BLOCK_SAMPLES);
  ASSERT_NE(full->next, nullptr);
  EXPECT_EQ(full->next->fill, 1);
  EXPECT_EQ(full->next->entries[0].value, 4.0f);
  EXPECT_EQ(queues_[2].lastBlock, full->next);
}

// Blocks exist but hold nothing, so the last index would be 0 - 1. Unlike a queue without blocks,
// which is refused silently, this state is reported on stderr.
TEST_F(QueueTest, ALastBlockWithoutEntriesIsReportedNotRead) {
  FastqBlock* empty = fastqNewBlock();
  ASSERT_NE(empty, nullptr);
  queues_[0] = FastqHead{empty, empty, empty, 0, 0};
  float value = 0, time = 0;
  int32_t counter = 0;
  CaptureStderr();
  EXPECT_EQ(fastqSetLast(&set_, 0, 1, 1), 0);
  EXPECT_EQ(fastqGetLast(&set_, 0, &value, &time, &counter), 0);
  EXPECT_EQ(GetCapturedStderr(),
            "\n\n\ndriver: wanted to modify a negative block...\n\n"
            "\n\n\ndriver: wanted to get a negative block...\n\n");
}

TEST_F(QueueTest, TwoBufferingPeriodsGiveTwoMarkersPerDof) {
  setBuffered(0, 1);
  setBuffered(2, 2);  // as ZEV_driverBuffer marks it
  // Each buffering period begins with a marker, a sample with -123.456 as value and time, in every
  // DOF flagged at that moment. Any flag other than 0 counts.
  bufferMarkAll(&set_);
  fastqAppend(&set_, 0, 1.5f, 0.25f);
  fastqAppend(&set_, 2, 2.0f, 0.25f);
  bufferMarkAll(&set_);
  fastqAppend(&set_, 0, 3.0f, 0.5f);
  EXPECT_EQ(queues_[1].first, nullptr) << "an unbuffered DOF gets no marker";

  // The file starts with the number of buffered DOFs. Each DOF line gives the driver's own index,
  // not the arena's, and a count that includes the markers: 2 samples and 2 markers make 4 for DOF
  // 0.
  ASSERT_EQ(bufferWriteFile(&set_), 1);
  EXPECT_EQ(readFile(path_),
            "2\n"
            "DOF 0 4\n"
            "-123.456 -123.456\n"
            "1.5 0.25\n"
            "-123.456 -123.456\n"
            "3 0.5\n"
            "DOF 2 3\n"
            "-123.456 -123.456\n"
            "2 0.25\n"
            "-123.456 -123.456\n");
  EXPECT_EQ(flushCount(0), 1);
  EXPECT_EQ(flushCount(1), 0);
  EXPECT_EQ(flushCount(2), 1);
  // The words beside the driver's range are not touched.
  EXPECT_EQ(hostLink.arena->flushCounts[kFirstDof - 1], 0);
  EXPECT_EQ(hostLink.arena->flushCounts[kFirstDof + kDofs], 0);
}

// The flag at the time of the flush decides which DOFs are written. DOF 1 has an empty queue but
// still gets its line and its flush count, so the number on the first line agrees with the DOF
// lines.
TEST_F(QueueTest, ABufferedDofWithoutSamplesIsWrittenWithCountZero) {
  setBuffered(0, 1);
  bufferMarkAll(&set_);
  fastqAppend(&set_, 0, -0.5f, 1.0f);
  setBuffered(1, 1);  // marked after the period began: no marker
  ASSERT_EQ(bufferWriteFile(&set_), 1);
  EXPECT_EQ(readFile(path_),
            "2\n"
            "DOF 0 2\n"
            "-123.456 -123.456\n"
            "-0.5 1\n"
            "DOF 1 0\n");
  EXPECT_EQ(flushCount(1), 1);
}

TEST_F(QueueTest, AFlushOfBlockSpanningQueuesWritesEverySampleInOrder) {
  setBuffered(1, 1);
  // 2 * 1024 + 3 = 2051 samples fill two blocks and start a third, so the flush has to follow the
  // chain across two boundaries.
  const int samples = FASTQ_BLOCK_SAMPLES * 2 + 3;
  for (int i = 0; i < samples; ++i) fastqAppend(&set_, 1, static_cast<float>(i), 0.0f);
  ASSERT_EQ(bufferWriteFile(&set_), 1);
  std::string expected = "1\nDOF 1 " + std::to_string(samples) + "\n";
  for (int i = 0; i < samples; ++i) expected += std::to_string(i) + " 0\n";
  EXPECT_EQ(readFile(path_), expected);
}

// Adding 1 to INT32_MAX in a signed type is undefined in C++, so the step has to wrap to INT32_MIN
// by other means.
TEST_F(QueueTest, AFlushCountAtTheLargestInt32WrapsAround) {
  // The host owns the words; one it left at the top must not overflow.
  setBuffered(0, 1);
  hostLink.arena->flushCounts[kFirstDof] = INT32_MAX;
  ASSERT_EQ(bufferWriteFile(&set_), 1);
  EXPECT_EQ(flushCount(0), INT32_MIN);
}

// A queued sample alone does not cause a flush. The file must not even be opened for writing,
// since that would empty it.
TEST_F(QueueTest, NoBufferedDofLeavesAnExistingFileAlone) {
  writeFile(path_, "earlier flush\n");
  fastqAppend(&set_, 0, 1.0f, 1.0f);
  EXPECT_EQ(bufferWriteFile(&set_), 0);
  EXPECT_EQ(readFile(path_), "earlier flush\n");
  for (int dof = 0; dof < kDofs; ++dof) EXPECT_EQ(flushCount(dof), 0);
}

TEST_F(QueueTest, AnUnopenableFileIsReportedAndCountsNothing) {
  setBuffered(0, 1);
  const std::string missing = dir_.file("no-such-dir/buffer.dat");
  hostLink.bufferFilePath = missing.c_str();
  CaptureStderr();
  EXPECT_EQ(bufferWriteFile(&set_), 0);
  EXPECT_EQ(GetCapturedStderr(), "driver: Error opening file '" + missing + "' for buffered data: No such file or directory\n");
  EXPECT_EQ(flushCount(0), 0);
}

// The samples come to over 43,000 bytes, more than a usual stdio buffer, so writes fail during the
// flush and not just at the close. Linux's /dev/full opens normally and refuses each write. The
// flush count stays 0, as it counts only files written whole.
TEST_F(QueueTest, AFullDiskIsReportedAndCountsNothing) {
  setBuffered(0, 1);
  for (int i = 0; i < 5000; ++i) fastqAppend(&set_, 0, static_cast<float>(i), 0.5f);
  hostLink.bufferFilePath = "/dev/full";
  CaptureStderr();
  EXPECT_EQ(bufferWriteFile(&set_), 0);
  EXPECT_EQ(GetCapturedStderr(), "driver: Error writing buffered data to '/dev/full': No space left on device\n");
  EXPECT_EQ(flushCount(0), 0);
}

}  // namespace

namespace {

// A queue set carries its own count: no host link is needed to bound it.
TEST(QueueSet, IsBoundedByItsOwnCountAndFreedWhole) {
  // Makes sure the bounds below come from the set and not from a range left in hostLink.
  ASSERT_EQ(hostLink.dofCount, 0);
  FastqSet set;
  ASSERT_TRUE(fastqSetAllocate(&set, 2));
  EXPECT_EQ(set.count, 2);
  EXPECT_EQ(fastqAppend(&set, 1, 1.5f, 0.5f), 1);
  EXPECT_EQ(fastqAppend(&set, 2, 1.5f, 0.5f), 0) << "outside the set";
  float value = 0, time = 0;
  int32_t counter = 0;
  ASSERT_EQ(fastqGetLast(&set, 1, &value, &time, &counter), 1);
  EXPECT_EQ(value, 1.5f);
  fastqSetFree(&set);
  EXPECT_EQ(set.heads, nullptr);
  EXPECT_EQ(set.count, 0);
  EXPECT_EQ(fastqAppend(&set, 0, 1.0f, 0.0f), 0) << "a freed set holds nothing";
  // An empty set still has a heads pointer, which sets it apart from a freed one; both refuse
  // index 0.
  ASSERT_TRUE(fastqSetAllocate(&set, 0));
  EXPECT_NE(set.heads, nullptr) << "a set of none still has its heads";
  EXPECT_EQ(fastqAppend(&set, 0, 1.0f, 0.0f), 0);
  fastqSetFree(&set);
}

}  // namespace
