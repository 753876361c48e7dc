#pragma once
#include <cstdint>

namespace nalto {

class Filter;

// One entry of the processing graph: which filter runs, what it takes and
// makes (type masks of single objects S and of coadd objects C), the
// reference object it needs, and the node whose output feeds it.
struct FilterNode {
  FilterNode(Filter* filter, bool ownsFilter, std::uint32_t inS, std::uint32_t inC, std::uint32_t refType,
             std::uint32_t outS, std::uint32_t outC, std::int32_t parent, std::int32_t parent2 = -1)
      : m_pFilter(filter),
        m_bOwnsFilter(ownsFilter),
        m_nInS(inS),
        m_nInC(inC),
        m_nRefType(refType),
        m_nOutS(outS),
        m_nOutC(outC),
        m_nParent(parent),
        m_nParent2(parent2) {}

  Filter* m_pFilter;         // null for the root (the collector's data)
  bool m_bActive = false;    // needed by the current requirements
  bool m_bOwnsFilter;        // the chain deletes the filter with the node
  std::uint32_t m_nInS;      // single types taken as source
  std::uint32_t m_nInC;      // complete-coadd types taken as source
  std::uint32_t m_nRefType;  // type of the reference object needed; 0 none
  std::uint32_t m_nOutS;     // single types made
  std::uint32_t m_nOutC;     // coadd types made
  std::int32_t m_nParent;    // node feeding this one; -1 none
  std::int32_t m_nParent2;   // second feeding node; -1 none
};

}  // namespace nalto
