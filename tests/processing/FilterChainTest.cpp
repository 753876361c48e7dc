#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <vector>

#include "DFilterMsg.h"
#include <nalto/DataTypes.h>
#include "Filter.h"
#include "FilterChain.h"
#include "FilterChainAllocator.h"
#include "ProcTestSupport.h"
#include <nalto/RawHwData.h>
#include "DataAllocators.h"
#include "TestWait.h"
#include "TraceCapture.h"

using namespace nalto;

namespace {

class FilterChainTest : public ::testing::Test {
 protected:
  FilterChain chain;
};

// The graph as the chain builds it, node by node.
TEST_F(FilterChainTest, BuildsTheProcessingGraph) {
  struct Row {
    const char* name;
    bool owns;
    std::uint32_t inS, inC, ref, outS, outC;
    std::int32_t parent;
    std::int32_t kind;
  };
  const Row rows[] = {
      {nullptr, false, 0, 0, 0, 0x1, 0, -1, 0},
      {"RawIgramCreator", true, 0x1, 0, 0, 0x2, 0, 0, FILTER_KIND_CREATOR},
      {"RawLaserCreator", true, 0x1, 0, 0, 0x4, 0, 0, FILTER_KIND_CREATOR},
      {"RawEncoderCreator", true, 0x1, 0, 0, 0x8, 0, 0, FILTER_KIND_CREATOR},
      {"IgramCreator", true, 0x1, 0, 0, 0x50, 0, 0, FILTER_KIND_CREATOR},
      {"SBeamCreator", true, 0x10, 0, 0, 0x100, 0, 4, FILTER_KIND_CREATOR},
      {"MiniSBeamCreator", true, 0x10, 0, 0, 0x200, 0, 4, FILTER_KIND_CREATOR},
      {"SpectrumCreator", true, 0x100, 0, 0x100, 0x400, 0, 5, FILTER_KIND_CREATOR},
      {"SpectralRejector", true, 0x400, 0, 0, 0, 0, 7, FILTER_KIND_REJECTOR},
      {"IgramCoadder", true, 0x10, 0, 0, 0, 0x10, 4, FILTER_KIND_COADDER},
      {"SBeamCreator", false, 0, 0x10, 0, 0, 0x100, 9, FILTER_KIND_CREATOR},
      {"MiniSBeamCreator", false, 0, 0x10, 0, 0, 0x200, 9, FILTER_KIND_CREATOR},
      {"SpectrumCreator", true, 0, 0x100, 0x100, 0, 0x400, 10, FILTER_KIND_CREATOR},
  };
  ASSERT_EQ(chain.GetNodeCount(), 13);
  for (int i = 0; i < 13; ++i) {
    SCOPED_TRACE(i);
    const FilterNode* n = chain.GetNode(i);
    ASSERT_NE(n, nullptr);
    const Row& r = rows[i];
    if (r.name) {
      ASSERT_NE(n->m_pFilter, nullptr);
      EXPECT_STREQ(n->m_pFilter->GetName(), r.name);
      EXPECT_EQ(n->m_pFilter->GetFilterKind(), r.kind);
      EXPECT_EQ(n->m_pFilter->GetState(), 2) << "every filter's task runs once the chain exists";
    } else {
      EXPECT_EQ(n->m_pFilter, nullptr);
    }
    EXPECT_EQ(n->m_bOwnsFilter, r.owns);
    EXPECT_EQ(n->m_nInS, r.inS);
    EXPECT_EQ(n->m_nInC, r.inC);
    EXPECT_EQ(n->m_nRefType, r.ref);
    EXPECT_EQ(n->m_nOutS, r.outS);
    EXPECT_EQ(n->m_nOutC, r.outC);
    EXPECT_EQ(n->m_nParent, r.parent);
    EXPECT_EQ(n->m_nParent2, -1);
  }
  // One task serves both single-beam nodes of each kind; the two spectrum
  // creators are separate.
  EXPECT_EQ(chain.GetFilter(5), chain.GetFilter(10));
  EXPECT_EQ(chain.GetFilter(6), chain.GetFilter(11));
  EXPECT_NE(chain.GetFilter(7), chain.GetFilter(12));
  EXPECT_EQ(chain.GetAllSingleTypes(), 0x75Fu);
  EXPECT_EQ(chain.GetAllCoaddTypes(), 0x710u);
  EXPECT_EQ(chain.GetAllTypes(), 0x75Fu | 0x710u);
  // Right after construction only the collector's data is required.
  EXPECT_EQ(chain.GetActiveNodes(), ProcNodes({0}));
}

TEST_F(FilterChainTest, FindFilterTakesTheFirstExactMatch) {
  EXPECT_EQ(chain.FindFilter("SpectrumCreator"), chain.GetFilter(7));
  EXPECT_EQ(chain.FindFilter("IgramCoadder"), chain.GetFilter(9));
  EXPECT_EQ(chain.FindFilter("spectrumcreator"), nullptr);
  EXPECT_EQ(chain.FindFilter("SpectrumCreato"), nullptr);
  EXPECT_EQ(chain.FindFilter(nullptr), nullptr);
  EXPECT_EQ(chain.GetFilter(0), nullptr);
  EXPECT_EQ(chain.GetFilter(13), nullptr);
  EXPECT_EQ(chain.GetFilter(-1), nullptr);
}

// Activation: the nodes that make what the host must compute and the nodes
// feeding them, up to the one whose output the instrument delivers.
TEST_F(FilterChainTest, SetRequiredActivatesNodesAndTheirFeeders) {
  struct Case {
    const char* what;
    std::uint32_t hostS, hostC, instS, instC;
    std::uint32_t active;
  };
  const Case cases[] = {
      {"Igram from raw data", 0x10, 0, 0x1, 0, ProcNodes({4})},
      {"single Spectrum", 0x400 | 0x10, 0, 0x1, 0, ProcNodes({4, 5, 7, 8})},
      {"coadd Spectrum", 0x10, 0x400, 0x1, 0, ProcNodes({4, 9, 10, 12})},
      {"single MiniSBeam", 0x200, 0, 0x1, 0, ProcNodes({4, 6})},
      {"coadd MiniSBeam", 0, 0x200, 0x1, 0, ProcNodes({4, 9, 11})},
      {"coadd Igram", 0, 0x10, 0x1, 0, ProcNodes({4, 9})},
      {"velocity curve", 0x40, 0, 0x1, 0, ProcNodes({4})},
      {"raw IR side branch", 0x2 | 0x10, 0, 0x1, 0, ProcNodes({1, 4})},
      {"all raw channels", 0xE, 0, 0x1, 0, ProcNodes({1, 2, 3})},
      {"everything the host makes", 0x75E, 0x710, 0x1, 0, ProcNodes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
      {"instrument coadds Igram", 0, 0x100, 0, 0x10, ProcNodes({10})},
      {"instrument delivers Igram and VelCurve", 0x100, 0, 0x50, 0, ProcNodes({5})},
      {"instrument delivers Igram alone", 0x100, 0, 0x10, 0, ProcNodes({0, 4, 5})},
      {"nothing delivered: root too", 0x10, 0, 0, 0, ProcNodes({0, 4})},
      {"nothing required", 0, 0, 0x1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    chain.ClearActive();
    chain.SetRequired(c.hostS, c.hostC, c.instS, c.instC);
    EXPECT_EQ(chain.GetActiveNodes(), c.active);
  }
}

// Walks a scan through the chain as the data manager does: each visited
// node adds what it makes (coadds as complete or partial).
std::vector<int> Walk(FilterChain& chain, std::uint32_t s, std::uint32_t c, std::uint32_t x,
                      bool coaddCompletes) {
  std::vector<int> visited;
  FilterQuery q;
  q.position = -1;
  q.presentS = s;
  q.presentC = c;
  q.presentX = x;
  for (int guard = 0; guard < 20; ++guard) {
    FilterQueryResult r;
    Filter* f = chain.FindNext(q, &r);
    if (!f) {
      EXPECT_EQ(r.position, 0);
      EXPECT_EQ(r.inS | r.inC | r.refType, 0u);
      break;
    }
    visited.push_back(r.position);
    const FilterNode* n = chain.GetNode(r.position);
    EXPECT_EQ(r.inS, n->m_nInS);
    EXPECT_EQ(r.inC, n->m_nInC);
    EXPECT_EQ(r.refType, n->m_nRefType);
    q.position = r.position;
    q.presentS |= n->m_nOutS;
    (coaddCompletes ? q.presentC : q.presentX) |= n->m_nOutC;
  }
  return visited;
}

TEST_F(FilterChainTest, FindNextVisitsNodesInTableOrder) {
  struct Case {
    const char* what;
    std::uint32_t hostS, hostC, instS, instC;
    std::uint32_t s, c, x;
    bool completes;
    std::vector<int> visits;
  };
  const Case cases[] = {
      {"raw scan, Igram only", 0x10, 0, 0x1, 0, 0x1, 0, 0, true, {4}},
      {"everything, coadd completes",
       0x75F,
       0x710,
       0x1,
       0,
       0x1,
       0,
       0,
       true,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      // A partial coadd feeds none of the coadd single-beam nodes.
      {"everything, coadd partial", 0x75F, 0x710, 0x1, 0, 0x1, 0, 0, false, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"network scan with a complete coadd Igram", 0, 0x100, 0, 0x10, 0, 0x10, 0, true, {10}},
      {"network scan with a partial coadd Igram", 0, 0x100, 0, 0x10, 0, 0, 0x10, true, {}},
      {"scan already holding the raw IR channel", 0x2 | 0x10, 0, 0x1, 0, 0x3, 0, 0, true, {4}},
      {"no source present", 0x75F, 0x710, 0x1, 0, 0, 0, 0, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    chain.ClearActive();
    chain.SetRequired(c.hostS, c.hostC, c.instS, c.instC);
    EXPECT_EQ(Walk(chain, c.s, c.c, c.x, c.completes), c.visits);
  }
}

TEST_F(FilterChainTest, FindNextStartPositions) {
  chain.ClearActive();
  chain.SetRequired(0x75F, 0x710, 0x1, 0);
  FilterQueryResult r;
  FilterQuery q;
  q.presentS = 0x1;
  q.position = 0;  // from the root: node 1
  ASSERT_NE(chain.FindNext(q, &r), nullptr);
  EXPECT_EQ(r.position, 1);
  q.position = 4;  // after the Igram node
  q.presentS = 0x5F;
  ASSERT_NE(chain.FindNext(q, &r), nullptr);
  EXPECT_EQ(r.position, 5);
  q.position = 12;  // past the end
  EXPECT_EQ(chain.FindNext(q, &r), nullptr);
  q.position = -7;  // not a position at all
  EXPECT_EQ(chain.FindNext(q, &r), nullptr);
  EXPECT_EQ(r.position, 0);
  // The spectrum node names its reference type.
  q.position = 6;
  q.presentS = 0x35F;
  ASSERT_EQ(chain.FindNext(q, &r), chain.GetFilter(7));
  EXPECT_EQ(r.refType, 0x100u);
  EXPECT_EQ(r.inS, 0x100u);
}

TEST(FilterChainStatics, AvailSubTypesAndNodeOutputKind) {
  const std::pair<std::uint32_t, std::uint32_t> sub[] = {
      {0x1, 0x1},   {0x2, 0x1},   {0x4, 0x1},     {0x8, 0x1}, {0x40, 0x1},
      {0x400, 0x1}, {0x10, 0x31}, {0x100, 0x301}, {0x200, 0}, {0x30, 0},
      {0x0, 0},     {0x8000, 0},  {0x4000, 0},    {0x11, 0},  {0x800, 0},
  };
  for (const auto& [type, expected] : sub)
    EXPECT_EQ(FilterChain::GetAvailSubTypes(type), expected) << std::hex << type;

  FilterChain chain;
  const std::pair<int, std::uint32_t> kind[] = {{0, 0x1},    {4, 0x1},    {8, 0},  {9, 0x330},
                                                {10, 0x330}, {12, 0x330}, {13, 0}, {-1, 0}};
  for (const auto& [pos, expected] : kind) EXPECT_EQ(chain.GetNodeOutputKind(pos), expected) << pos;
}

// Chains come back to their pool and are reused with their filters.
TEST(FilterChainPool, ReusesReturnedChains) {
  FilterChainAllocator& pool = FilterChainAllocator::Instance();
  FilterChain* a = pool.Alloc();
  ASSERT_NE(a, nullptr);
  Filter* first = a->GetFilter(1);
  const int count = pool.GetObjectCount();
  a->Release();
  FilterChain* b = pool.Alloc();
  EXPECT_EQ(b, a);
  EXPECT_EQ(b->GetFilter(1), first);
  EXPECT_EQ(pool.GetObjectCount(), count);
  b->Release();
  EXPECT_STREQ(pool.GetName(), "FilterChainAllocator");
}

// A filter task: requests handled one at a time in arrival order, every
// request answered once, foreign messages released.
class RecordingFilter : public Filter {
 public:
  RecordingFilter() : Filter("RecordingFilter") { StartFilter(); }
  ~RecordingFilter() override { StopFilter(); }
  std::int32_t NewConversion(DFilterMsg* msg) override {
    const int n = m_nSeen.fetch_add(1);
    // The status tells the order the requests were handled in.
    return Reply(msg, FILTER_MSG_DONE, n, nullptr);
  }
  std::atomic<int> m_nSeen{0};
};

TEST(FilterTask, RepliesToEveryRequestInArrivalOrder) {
  TraceCapture trace;
  DQueue replies;
  RawHwData* raw = RawHwDataAllocator::Instance().Alloc(4);
  ASSERT_NE(raw, nullptr);
  {
    RecordingFilter filter;
    EXPECT_EQ(filter.GetLastId(), -1);
    constexpr int kRequests = 50;
    std::vector<DFilterMsg*> sent;
    for (int i = 0; i < kRequests; ++i) {
      raw->AddRef();
      auto* m = new DFilterMsg(&replies, raw, nullptr, nullptr, nullptr, nullptr);
      sent.push_back(m);
      ASSERT_EQ(filter.PostMsg(m), 0);
    }
    // Not a request: released and traced, never answered.
    ASSERT_EQ(filter.PostMsg(new DMsg(0x1234, 0, &replies, nullptr, 0)), 0);
    for (int i = 0; i < kRequests; ++i) {
      DMsg* got = ProcTakeMsg(replies, 20000);
      ASSERT_NE(got, nullptr);
      auto* reply = dynamic_cast<DFilterMsg*>(got);
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(reply, sent[static_cast<size_t>(i)]);
      EXPECT_EQ(reply->m_nId, FILTER_MSG_DONE);
      EXPECT_EQ(reply->m_lParam, i);
      EXPECT_EQ(reply->m_pFilter, &filter);
      EXPECT_EQ(reply->m_pReplyQueue, filter.GetInputQueue());
      EXPECT_EQ(reply->m_pDestQueue, &replies);
      reply->Release();  // drops the source reference it carried
    }
    filter.Reset();
    EXPECT_EQ(filter.GetLastId(), -1);
    // A filter being destroyed releases what is still queued unhandled, so
    // the stray message is waited for here.
    EXPECT_TRUE(WaitUntil([&] { return trace.Count("Filter Msg: 0x1234\n") == 1; }));
  }
  EXPECT_EQ(ProcTakeMsg(replies, 100), nullptr);
  EXPECT_EQ(trace.Count("Filter Msg: 0x1234\n"), 1);
  EXPECT_EQ(raw->GetRefCount(), 1) << "every request's source reference went with its message";
  raw->Release();
}

// A filter whose requests record the thread they ran on, and whose first
// request waits at a gate until the test opens it.
class GatedFilter : public Filter {
 public:
  GatedFilter() : Filter("GatedFilter") { StartFilter(); }
  ~GatedFilter() override { StopFilter(); }
  std::int32_t NewConversion(DFilterMsg* msg) override {
    const int n = m_nSeen.fetch_add(1);
    {
      std::unique_lock<std::mutex> g(m_lock);
      m_threads.push_back(std::this_thread::get_id());
      m_bEntered = true;
      m_changed.notify_all();
      if (n == 0) m_changed.wait(g, [&] { return m_bOpen; });
    }
    return Reply(msg, FILTER_MSG_DONE, n, nullptr);
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> g(m_lock);
    m_changed.wait(g, [&] { return m_bEntered; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(m_lock);
    m_bOpen = true;
    m_changed.notify_all();
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_threads;
  }

 private:
  std::atomic<int> m_nSeen{0};
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_bEntered = false;
  bool m_bOpen = false;
  std::vector<std::thread::id> m_threads;
};

// A request is made on the caller's thread only while the filter's thread
// has nothing in hand or queued: a busy filter leaves it to the caller, and
// one made here never overtakes a request queued before it.
TEST(FilterTask, ConvertsHereOnlyWhenItsThreadIsIdle) {
  DQueue replies;
  GatedFilter filter;
  auto request = [&] { return new DFilterMsg(&replies, nullptr, nullptr, nullptr, nullptr, nullptr); };
  auto take = [&] {
    DMsg* got = ProcTakeMsg(replies, 20000);
    EXPECT_NE(got, nullptr);
    return static_cast<DFilterMsg*>(got);
  };
  ASSERT_EQ(filter.PostRequest(request()), 0);
  filter.WaitEntered();
  DFilterMsg* here = request();
  EXPECT_FALSE(filter.TryConvertHere(here)) << "the thread is handling a request";
  filter.Open();
  DFilterMsg* first = take();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->m_lParam, 0);
  first->Release();

  // Posted just before, a request is still queued or in hand while the
  // filter's thread wakes: the one tried here right after never overtakes
  // it, whether it is made here or has to be queued behind.
  int n = 1;
  for (int round = 0; round < 200; ++round, n += 2) {
    DFilterMsg* queued = request();
    ASSERT_EQ(filter.PostRequest(queued), 0);
    DFilterMsg* next = round == 0 ? here : request();
    if (!filter.TryConvertHere(next)) {
      ASSERT_EQ(filter.PostRequest(next), 0);
    }
    DFilterMsg* a = take();
    DFilterMsg* b = take();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a, queued) << round;
    EXPECT_EQ(a->m_lParam, n);
    EXPECT_EQ(b, next) << round;
    EXPECT_EQ(b->m_lParam, n + 1);
    EXPECT_EQ(b->m_pFilter, &filter) << "answered as the filter's thread would";
    a->Release();
    b->Release();
  }

  // A request posted directly (not counted) does not hold later ones back,
  // and one made here runs on the caller's thread.
  ASSERT_EQ(filter.PostMsg(request()), 0);
  DFilterMsg* direct = take();
  ASSERT_NE(direct, nullptr);
  direct->Release();
  DFilterMsg* last = request();
  EXPECT_TRUE(WaitUntil([&] { return filter.TryConvertHere(last); }));
  EXPECT_EQ(take(), last);
  last->Release();
  const std::vector<std::thread::id> threads = filter.Threads();
  ASSERT_FALSE(threads.empty());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  EXPECT_EQ(threads.back(), std::this_thread::get_id());
}

// A message dropped anywhere gives back what it holds; a reply without a
// reply queue is not lost either.
TEST(FilterMessage, OwnsItsObjectsUntilTakenOut) {
  RawHwData* src = RawHwDataAllocator::Instance().Alloc(2);
  RawHwData* ref = RawHwDataAllocator::Instance().Alloc(2);
  RawHwData* res = RawHwDataAllocator::Instance().Alloc(2);
  ASSERT_TRUE(src && ref && res);
  {
    auto* m = new DFilterMsg(nullptr, src, ref, nullptr, nullptr, nullptr);
    src->AddRef();  // ours, to watch the count
    EXPECT_EQ(ref->GetRefCount(), 2) << "the reference object is held while the message lives";
    res->AddRef();  // the message's
    m->SetResult(res);
    res->AddRef();
    m->SetResult(res);  // the same result again: no second hold
    EXPECT_EQ(res->GetRefCount(), 2);
    EXPECT_EQ(m->TakeSource(), src);
    src->Release();  // the message's reference, taken out
    RecordingFilter filter;
    EXPECT_EQ(filter.Reply(m, FILTER_MSG_DONE, 0, nullptr), -1) << "no queue to answer to";
  }
  EXPECT_EQ(src->GetRefCount(), 1);
  EXPECT_EQ(ref->GetRefCount(), 1);
  EXPECT_EQ(res->GetRefCount(), 1);
  src->Release();
  ref->Release();
  res->Release();
}

}  // namespace
