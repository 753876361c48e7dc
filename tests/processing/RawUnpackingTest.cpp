#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "DFilterMsg.h"
#include <nalto/DQueue.h>
#include "DataObjTestSupport.h"
#include <nalto/DataTypes.h>
#include "EmulatorBlocks.h"
#include "IgcSyntheticScan.h"
#include "InstrumentModel.h"
#include "ProcTestSupport.h"
#include <nalto/RawEncoder.h>
#include "RawEncoderCreator.h"
#include <nalto/RawHwData.h>
#include "DataAllocators.h"
#include <nalto/RawIgram.h>
#include "RawIgramCreator.h"
#include <nalto/RawLaser.h>
#include "RawLaserCreator.h"
#include "TraceCapture.h"

using namespace nalto;

namespace {

// A block from words, with the given channel positions.
RawHwData* MakeRaw(const std::vector<std::int32_t>& words, std::int32_t first = 0, std::int32_t second = 1) {
  RawHwData* raw = RawHwDataAllocator::Instance().Alloc(static_cast<std::int32_t>(words.size()));
  if (!raw) return nullptr;
  raw->SetChannelPositions(first, second);
  if (!words.empty()) raw->SetFromWords(words.data(), static_cast<std::uint32_t>(words.size()));
  return raw;
}

class RawUnpackingTest : public ::testing::Test {
 protected:
  RawIgramCreator igramCreator;
  RawLaserCreator laserCreator;
  RawEncoderCreator encoderCreator;
  TraceCapture trace;
};

// The channels by their positions in each word pair; the sample is the word
// shifted right arithmetically, whatever its low byte holds.
TEST_F(RawUnpackingTest, ChannelsFollowTheChannelPositions) {
  const std::vector<std::int32_t> words = {
      static_cast<std::int32_t>(0xFFFFFF8Fu),  // -1 with flag bits
      0x00000100 | 0x7F,                       // 1
      static_cast<std::int32_t>(0x80000000u),  // most negative 24-bit value
      0x7FFFFF00,                              // most positive
      0x00001234,                              // 0x12
  };                                           // odd count: the last word has no partner
  struct Case {
    std::int32_t first, second;
    std::vector<std::int32_t> laser, ir;
  };
  const Case cases[] = {
      {0, 1, {-1, -8388608}, {1, 8388607}},
      {1, 0, {1, 8388607}, {-1, -8388608}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    RawHwData* raw = MakeRaw(words, c.first, c.second);
    ASSERT_NE(raw, nullptr);
    RawIgram* ir = igramCreator.CreateRawIgram(raw);
    RawLaser* las = laserCreator.CreateRawLaser(raw);
    ASSERT_TRUE(ir && las);
    EXPECT_EQ(DataObjValues<std::int32_t>(*ir), c.ir);
    EXPECT_EQ(DataObjValues<std::int32_t>(*las), c.laser);
    EXPECT_EQ(ir->GetDataState(), DATASTATE_VALID);
    EXPECT_EQ(las->GetDataState(), DATASTATE_VALID);
    ir->Release();
    las->Release();
    raw->Release();
  }
  EXPECT_EQ(trace.Count("*** Zero Buffer\n"), 0);
}

TEST_F(RawUnpackingTest, ZeroBuffers) {
  // An empty block: nothing to unpack, the zero-buffer trace, no points.
  RawHwData* empty = MakeRaw({});
  ASSERT_NE(empty, nullptr);
  RawIgram* ir = igramCreator.CreateRawIgram(empty);
  RawLaser* las = laserCreator.CreateRawLaser(empty);
  RawEncoder* enc = encoderCreator.CreateRawEncoder(empty);
  ASSERT_TRUE(ir && las && enc);
  EXPECT_EQ(ir->GetSize(), 0u);
  EXPECT_EQ(las->GetSize(), 0u);
  EXPECT_EQ(enc->GetSize(), 0u);
  EXPECT_EQ(enc->GetStartCount(), 0);
  EXPECT_EQ(trace.Count("*** Zero Buffer\n"), 1);
  EXPECT_EQ(trace.Count("ExtractEncoder(): Pts = 0, Carry Bits = 0, Carries = 0\n"), 1);
  ir->Release();
  las->Release();
  enc->Release();
  empty->Release();

  // IR words below 0x100 give zero samples; a laser sample does not count.
  trace.Clear();
  RawHwData* raw = MakeRaw({0x12345600, 0x7F, 0x100, 0xFF, 0x200, 0x08});
  ir = igramCreator.CreateRawIgram(raw);
  ASSERT_NE(ir, nullptr);
  EXPECT_EQ(DataObjValues<std::int32_t>(*ir), (std::vector<std::int32_t>{0, 0, 0}));
  EXPECT_EQ(trace.Count("*** Zero Buffer\n"), 1);
  ir->Release();
  raw->Release();
}

TEST_F(RawUnpackingTest, RawIgramTooSmallForTheBlockStaysEmpty) {
  RawHwData* raw = MakeRaw(std::vector<std::int32_t>(10, 0x100));
  RawIgram* small = RawIgramAllocator::Instance().Alloc(4);
  ASSERT_TRUE(raw && small);
  EXPECT_EQ(igramCreator.ConvertRawIgram(raw, small), -2);
  EXPECT_EQ(small->GetSize(), 0u);
  EXPECT_EQ(igramCreator.ConvertRawIgram(nullptr, small), -1);
  small->Release();
  raw->Release();
}

// Encoder stream A = 100, B = 103, then 5, 5, 4: the half count of the first
// difference completes with the first 5.
TEST_F(RawUnpackingTest, EncoderPositionsWithHalfCounts) {
  // Samples of 7 throughout; room of four words after the last value, no
  // marker in them.
  const std::vector<std::int32_t> w = IgcStreamWords({100, 103, 5, 5, 4}, 4, 7);
  RawHwData* raw = MakeRaw(w);
  RawEncoder* enc = encoderCreator.CreateRawEncoder(raw);
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc->GetCapacity(), w.size() / 4);
  EXPECT_EQ(DataObjValues<std::int32_t>(*enc), (std::vector<std::int32_t>{1, 4, 6, 8}));
  EXPECT_EQ(enc->GetStartCount(), 100);
  EXPECT_EQ(trace.Count("ExtractEncoder(): Pts = 4, Carry Bits = 2, Carries = 1\n"), 1);
  enc->Release();

  raw->Release();

  // The stream cut short after three values: the positions so far.
  const std::vector<std::int32_t> cut = IgcStreamWords({100, 103, 5}, 8);
  raw = MakeRaw(cut);
  enc = encoderCreator.CreateRawEncoder(raw);
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(DataObjValues<std::int32_t>(*enc), (std::vector<std::int32_t>{1, 4}));
  enc->Release();
  raw->Release();
}

// Each filter answers every request with status 0: a result when it could
// convert, none (or, for the raw IR filter, its empty object) otherwise.
TEST_F(RawUnpackingTest, FiltersAnswerEveryRequest) {
  DQueue replies;
  std::vector<std::int32_t> words(8, 0x300);
  RawHwData* raw = MakeRaw(words);
  RawIgram* notRaw = RawIgramAllocator::Instance().Alloc(6);
  ASSERT_TRUE(raw && notRaw);
  {
    void* p = nullptr;
    notRaw->LockForWrite(&p);
    notRaw->UnlockWithSize(DATASTATE_VALID, 6);
  }
  struct Case {
    const char* what;
    Filter* filter;
    GenericData* source;
    std::uint32_t resultType;  // 0: no result
    std::uint32_t resultSize;
    const char* traced;
  };
  const Case cases[] = {
      {"IR from raw", &igramCreator, raw, DATATYPE_RAWIGRAM, 4, nullptr},
      {"IR without source", &igramCreator, nullptr, 0, 0, "RawIgramCreator: Bad pointer\n"},
      {"IR from a RawIgram", &igramCreator, notRaw, DATATYPE_RAWIGRAM, 0,
       "RawIgramCreator: Bad data type (source)\n"},
      {"laser from raw", &laserCreator, raw, DATATYPE_RAWLASER, 4, nullptr},
      {"laser without source", &laserCreator, nullptr, 0, 0, "RawLaserCreator: Bad pointer\n"},
      {"laser from a RawIgram", &laserCreator, notRaw, 0, 0, "RawLaserCreator: Bad data type (source)\n"},
      {"encoder from raw", &encoderCreator, raw, DATATYPE_RAWENCODER, 0,
       "RawEncoderCreator::NewConversion()\n"},
      {"encoder without source", &encoderCreator, nullptr, 0, 0, "RawEncoderCreator: Bad pointer\n"},
      {"encoder from a RawIgram", &encoderCreator, notRaw, 0, 0,
       "RawEncoderCreator: Bad data type (source)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trace.Clear();
    if (c.source) c.source->AddRef();
    ASSERT_EQ(c.filter->PostMsg(new DFilterMsg(&replies, c.source, nullptr, nullptr, nullptr, nullptr)), 0);
    DMsg* got = ProcTakeMsg(replies, 20000);
    ASSERT_NE(got, nullptr);
    auto* reply = dynamic_cast<DFilterMsg*>(got);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->m_nId, FILTER_MSG_DONE);
    EXPECT_EQ(reply->m_lParam, FILTER_STATUS_OK);
    EXPECT_EQ(reply->m_pFilter, c.filter);
    GenericData* result = reply->GetResult();
    if (c.resultType) {
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(result->GetType(), c.resultType);
      EXPECT_EQ(result->GetSize(), c.resultSize);
    } else {
      EXPECT_EQ(result, nullptr);
    }
    if (c.traced) {
      EXPECT_EQ(trace.Count(c.traced), 1);
    }
    reply->Release();
  }
  // The empty RawIgram answering the RawIgram source was sized from it.
  EXPECT_EQ(raw->GetRefCount(), 1);
  EXPECT_EQ(notRaw->GetRefCount(), 1);
  raw->Release();
  notRaw->Release();
}

// The emulator's recorded blocks unpack into what the instrument model put
// into them: the IR and laser channels word for word, the side channel into
// the model's laser crossings, and the IR centerburst where the mirror
// passes zero path difference.
TEST_F(RawUnpackingTest, EmulatorBlocksMatchTheInstrumentModel) {
  for (std::int32_t b = 0; b < EmulatorBlocks::kBlockCount; ++b) {
    SCOPED_TRACE(b);
    const auto words = EmulatorBlocks::Block(b);
    ASSERT_EQ(words.size(), EmulatorBlocks::kWordCount);
    InstrumentModel model(EmulatorBlocks::BlockConfig(b));
    ASSERT_EQ(model.Status(), 0);
    ASSERT_TRUE(std::equal(words.begin(), words.end(), model.Words().begin()));

    // The emulated collector's channel positions: laser odd, IR even.
    RawHwData* raw = MakeRaw(std::vector<std::int32_t>(words.begin(), words.end()), 1, 0);
    ASSERT_NE(raw, nullptr);
    RawIgram* ir = igramCreator.CreateRawIgram(raw);
    RawLaser* las = laserCreator.CreateRawLaser(raw);
    RawEncoder* enc = encoderCreator.CreateRawEncoder(raw);
    ASSERT_TRUE(ir && las && enc);
    const std::size_t half = words.size() / 2;
    const auto irs = DataObjValues<std::int32_t>(*ir);
    const auto lasers = DataObjValues<std::int32_t>(*las);
    ASSERT_EQ(irs.size(), half);
    ASSERT_EQ(lasers.size(), half);
    for (std::size_t i = 0; i < half; ++i) {
      ASSERT_EQ(irs[i], words[2 * i] >> 8) << i;
      ASSERT_EQ(lasers[i], words[2 * i + 1] >> 8) << i;
    }

    // Encoder positions: each crossing's fine position relative to the
    // first, the start count the first crossing's raw count.
    const auto& crossings = model.CrossingPositions();
    const auto points = DataObjValues<std::int32_t>(*enc);
    ASSERT_EQ(points.size(), crossings.size());
    for (std::size_t j = 0; j < points.size(); ++j) ASSERT_EQ(points[j], crossings[j] - crossings[0]) << j;
    EXPECT_EQ(enc->GetStartCount(), crossings[0] + model.Phases() - model.LaserOffset());

    // The largest IR excursion from the converter's offset lies at the
    // model's zero path difference.
    std::size_t peak = 0;
    double best = -1;
    for (std::size_t i = 0; i < half; ++i) {
      const double d = std::fabs(irs[i] - model.DcLevel());
      if (d > best) {
        best = d;
        peak = i;
      }
    }
    EXPECT_NEAR(static_cast<double>(peak), model.ZpdTime(), 2.0);
    ir->Release();
    las->Release();
    enc->Release();
    raw->Release();
  }
}

}  // namespace
