/*
 * Builds the processing graph as a flat vector of nodes and answers, from their type masks, which
 * nodes must run and which one a scan goes to next. Building fills the vector in processing order;
 * requirements then set active flags, walking from each maker back through its parents, and
 * searches read those flags going forward through the same vector. The vector, the flags and the
 * two output masks are shared between threads, so the public calls that touch them take m_Lock,
 * while functions ending in Locked expect it to be held already.
 */
#include "FilterChain.h"

#include <cstring>
#include <mutex>
#include <new>

#include <nalto/DataTypes.h>
#include "Filter.h"
#include "IgramCoadder.h"
#include "IgramCreator.h"
#include "MiniSBeamCreator.h"
#include "RawEncoderCreator.h"
#include "RawIgramCreator.h"
#include "RawLaserCreator.h"
#include "SBeamCreator.h"
#include "SpectralRejector.h"
#include "SpectrumCreator.h"

namespace nalto {

FilterChain::FilterChain() { Build(); }

FilterChain::~FilterChain() { FilterChain::Clear(); }

// Deleting an owned filter ends its task. A shared filter is deleted once, by the node created
// with the owning flag. Clear goes in index order, so a borrowing node may by then hold a dangling
// pointer; it must not be followed here.
void FilterChain::DeleteNode(FilterNode* node) {
  if (!node) return;
  if (node->m_bOwnsFilter) delete node->m_pFilter;
  delete node;
}

void FilterChain::Clear() {
  std::lock_guard<DMutex> g(m_Lock);
  for (FilterNode* node : m_Nodes) DeleteNode(node);
  m_Nodes.clear();
  m_nAllS = 0;
  m_nAllC = 0;
}

std::int32_t FilterChain::AddNode(FilterNode* node) {
  if (!node) return -1;
  std::lock_guard<DMutex> g(m_Lock);
  try {
    m_Nodes.push_back(node);
  } catch (const std::bad_alloc&) {
    DeleteNode(node);
    return -1;
  }
  // The masks grow only after the push has succeeded, so a node deleted above leaves no types
  // behind in them.
  m_nAllS |= node->m_nOutS;
  m_nAllC |= node->m_nOutC;
  return static_cast<std::int32_t>(m_Nodes.size() - 1);
}

// A filter that cannot be made gets no node and later nodes move up one index. Parents are
// therefore passed as the indices returned by add, not as FCN constants, which match only when
// every step succeeds.
void FilterChain::Build() {
  try {
    m_Nodes.reserve(FCN_NODE_COUNT);
  } catch (const std::bad_alloc&) {
    // AddNode copes with a failed growth node by node.
  }
  // A node for `filter`; -1 (nothing added) when the filter could not be
  // made. A node that could not be stored takes an owned filter with it.
  auto add = [this](Filter* filter, bool owns, std::uint32_t inS, std::uint32_t inC, std::uint32_t ref,
                    std::uint32_t outS, std::uint32_t outC, std::int32_t parent) -> std::int32_t {
    if (!filter) return -1;
    FilterNode* node = new (std::nothrow) FilterNode(filter, owns, inS, inC, ref, outS, outC, parent);
    if (!node) {
      if (owns) delete filter;
      return -1;
    }
    return AddNode(node);
  };

  // The root has no filter, and the helper above refuses a null one, so this node goes straight to
  // AddNode.
  std::int32_t root =
      AddNode(new (std::nothrow) FilterNode(nullptr, false, 0, 0, 0, DATATYPE_RAWHWDATA, 0, -1));
  SetRequired(DATATYPE_RAWHWDATA, DATATYPE_RAWHWDATA, 0, 0);

  add(new (std::nothrow) RawIgramCreator, true, DATATYPE_RAWHWDATA, 0, 0, DATATYPE_RAWIGRAM, 0, root);
  add(new (std::nothrow) RawLaserCreator, true, DATATYPE_RAWHWDATA, 0, 0, DATATYPE_RAWLASER, 0, root);
  add(new (std::nothrow) RawEncoderCreator, true, DATATYPE_RAWHWDATA, 0, 0, DATATYPE_RAWENCODER, 0, root);
  std::int32_t igram = add(new (std::nothrow) IgramCreator, true, DATATYPE_RAWHWDATA, 0, 0,
                           DATATYPE_IGRAM | DATATYPE_VELCURVE, 0, root);

  // The single-beam filters serve the single path here and the coadd path
  // below, through one queue each.
  SBeamCreator* sbeam = new (std::nothrow) SBeamCreator;
  std::int32_t sbeamNode = add(sbeam, true, DATATYPE_IGRAM, 0, 0, DATATYPE_SBEAM, 0, igram);
  if (sbeamNode < 0) sbeam = nullptr;  // gone with its node
  MiniSBeamCreator* mini = new (std::nothrow) MiniSBeamCreator;
  std::int32_t miniNode = add(mini, true, DATATYPE_IGRAM, 0, 0, DATATYPE_MINISBEAM, 0, igram);
  // With a null pointer the second add for this filter, further down, returns -1, so no node is
  // left holding a deleted filter.
  if (miniNode < 0) mini = nullptr;

  if (sbeamNode > 0) {
    std::int32_t spectrum = add(new (std::nothrow) SpectrumCreator, true, DATATYPE_SBEAM, 0, DATATYPE_SBEAM,
                                DATATYPE_SPECTRUM, 0, sbeamNode);
    if (spectrum > 0) add(new (std::nothrow) SpectralRejector, true, DATATYPE_SPECTRUM, 0, 0, 0, 0, spectrum);
  }

  // Igram is both source and output here but in different masks: singles go in (inS), coadds come
  // out (outC). The nodes below name Igram in inC, so only a complete coadd leads on to them.
  std::int32_t coadder =
      add(new (std::nothrow) IgramCoadder, true, DATATYPE_IGRAM, 0, 0, 0, DATATYPE_IGRAM, igram);
  if (coadder > 0) {
    std::int32_t coaddSbeam = add(sbeam, false, 0, DATATYPE_IGRAM, 0, 0, DATATYPE_SBEAM, coadder);
    add(mini, false, 0, DATATYPE_IGRAM, 0, 0, DATATYPE_MINISBEAM, coadder);
    add(new (std::nothrow) SpectrumCreator, true, 0, DATATYPE_SBEAM, DATATYPE_SBEAM, 0, DATATYPE_SPECTRUM,
        coaddSbeam);
  }
}

std::int32_t FilterChain::GetNodeCount() {
  std::lock_guard<DMutex> g(m_Lock);
  return static_cast<std::int32_t>(m_Nodes.size());
}

// The lock covers the lookup only. The returned filter still belongs to the chain and is gone
// after Clear.
Filter* FilterChain::GetFilter(std::int32_t index) {
  std::lock_guard<DMutex> g(m_Lock);
  if (index < 0 || static_cast<std::size_t>(index) >= m_Nodes.size()) return nullptr;
  return m_Nodes[static_cast<std::size_t>(index)]->m_pFilter;
}

const FilterNode* FilterChain::GetNode(std::int32_t index) {
  std::lock_guard<DMutex> g(m_Lock);
  if (index < 0 || static_cast<std::size_t>(index) >= m_Nodes.size()) return nullptr;
  return m_Nodes[static_cast<std::size_t>(index)];
}

Filter* FilterChain::FindFilter(const char* name) {
  if (!name) return nullptr;
  std::lock_guard<DMutex> g(m_Lock);
  for (FilterNode* node : m_Nodes) {
    if (node->m_pFilter && std::strcmp(node->m_pFilter->GetName(), name) == 0) return node->m_pFilter;
  }
  return nullptr;
}

void FilterChain::ClearActive() {
  std::lock_guard<DMutex> g(m_Lock);
  for (FilterNode* node : m_Nodes) node->m_bActive = false;
}

bool FilterChain::IsActive(std::int32_t index) {
  std::lock_guard<DMutex> g(m_Lock);
  if (index < 0 || static_cast<std::size_t>(index) >= m_Nodes.size()) return false;
  return m_Nodes[static_cast<std::size_t>(index)]->m_bActive;
}

std::uint32_t FilterChain::GetActiveNodes() {
  std::lock_guard<DMutex> g(m_Lock);
  std::uint32_t mask = 0;
  // Shifting a 32-bit value by 32 or more is undefined, hence the bound. Nodes 0, 4 and 5 active
  // give 0x31.
  for (std::size_t i = 0; i < m_Nodes.size() && i < 32; ++i)
    if (m_Nodes[i]->m_bActive) mask |= 1u << i;
  return mask;
}

void FilterChain::Activate(std::int32_t index, std::uint32_t instS, std::uint32_t instC) {
  std::lock_guard<DMutex> g(m_Lock);
  ActivateLocked(index, instS, instC, 0);
}

void FilterChain::ActivateLocked(std::int32_t index, std::uint32_t instS, std::uint32_t instC,
                                 std::int32_t depth) {
  const auto count = static_cast<std::int32_t>(m_Nodes.size());
  // A graph built with a cycle in its parents cannot recurse for ever.
  if (index < 0 || index >= count || depth > count) return;
  FilterNode* node = m_Nodes[static_cast<std::size_t>(index)];
  node->m_bActive = true;
  // Switch on the feeding nodes up to one whose output the instrument
  // already delivers.
  auto feeds = [&](std::int32_t p) {
    if (p < 0 || p >= count || p == index) return false;
    const FilterNode* parent = m_Nodes[static_cast<std::size_t>(p)];
    // A parent is needed while at least one of its output types is missing from the instrument's
    // masks. The Igram node also makes VelCurve, so the walk stops before it only if the
    // instrument delivers both as singles.
    return (parent->m_nOutS & ~instS) != 0 || (parent->m_nOutC & ~instC) != 0;
  };
  if (feeds(node->m_nParent)) ActivateLocked(node->m_nParent, instS, instC, depth + 1);
  if (feeds(node->m_nParent2)) ActivateLocked(node->m_nParent2, instS, instC, depth + 1);
}

// Only adds active flags. Those set by earlier calls stay until ClearActive, so replacing a set of
// requirements starts there.
void FilterChain::SetRequired(std::uint32_t hostS, std::uint32_t hostC, std::uint32_t instS,
                              std::uint32_t instC) {
  std::lock_guard<DMutex> g(m_Lock);
  SetRequiredLocked(hostS, hostC, instS, instC);
}

void FilterChain::SetRequiredLocked(std::uint32_t hostS, std::uint32_t hostC, std::uint32_t instS,
                                    std::uint32_t instC) {
  const auto count = static_cast<std::int32_t>(m_Nodes.size());
  for (int bit = 0; bit < 32; ++bit) {
    const std::uint32_t b = 1u << bit;
    if (hostS & b) {
      for (std::int32_t i = 0; i < count; ++i)
        if (m_Nodes[static_cast<std::size_t>(i)]->m_nOutS & b) ActivateLocked(i, instS, instC, 0);
    }
    if (hostC & b) {
      for (std::int32_t i = 0; i < count; ++i)
        if (m_Nodes[static_cast<std::size_t>(i)]->m_nOutC & b) ActivateLocked(i, instS, instC, 0);
    }
  }
  // A single spectrum also passes the check point right after its maker.
  if (hostS & DATATYPE_SPECTRUM) {
    // The rejector has empty output masks, so no requested type can select it; it is found by
    // position, as node 8 after node 7 in a full graph. Another node inserted between the two in
    // Build would be activated in its place.
    for (std::int32_t i = 0; i < count; ++i) {
      if (m_Nodes[static_cast<std::size_t>(i)]->m_nOutS & DATATYPE_SPECTRUM) {
        if (i + 1 < count) ActivateLocked(i + 1, instS, instC, 0);
        break;
      }
    }
  }
}

// With all nodes active, a scan at node 9 that holds only a partial Igram coadd besides its
// singles gets null, since nodes 10 to 12 need a complete coadd as source. If the coadd is
// complete, node 10 is the answer.
Filter* FilterChain::FindNext(const FilterQuery& query, FilterQueryResult* answer) {
  FilterQueryResult none;
  std::lock_guard<DMutex> g(m_Lock);
  const auto count = static_cast<std::int32_t>(m_Nodes.size());
  const std::uint32_t S = query.presentS, C = query.presentC, X = query.presentX;

  std::int32_t start;
  if (query.position == -1) {
    // Skip the leading nodes whose output the scan already holds.
    start = 0;
    while (start < count) {
      const FilterNode* n = m_Nodes[static_cast<std::size_t>(start)];
      if ((n->m_nOutS & S) == 0 && (n->m_nOutC & C) == 0 && (n->m_nOutC & X) == 0) break;
      ++start;
    }
    // The root is never an answer, as it has no filter. A scan that arrives with an Igram but no
    // raw data stops the skipping at node 0 and so starts at 1.
    if (start == 0 || count == 0) start = 1;
  } else if (query.position == 0) {
    start = 1;
  } else if (query.position < 0) {
    start = count;  // not a position: nothing follows
  } else {
    start = query.position + 1;
  }

  for (std::int32_t i = start; i < count; ++i) {
    const FilterNode* n = m_Nodes[static_cast<std::size_t>(i)];
    if (!n->m_bActive) continue;
    // One held output is enough to pass a node over. The rejector makes nothing, so these two
    // tests never exclude it; the caller has to move query.position on to it, or the search would
    // return it again.
    if ((n->m_nOutS & S) != 0) continue;
    if ((n->m_nOutC & (C | X)) != 0) continue;
    // Partial coadds are never a source.
    if ((n->m_nInS & S) == 0 && (n->m_nInC & C) == 0) continue;
    if (answer) {
      answer->filter = n->m_pFilter;
      answer->position = i;
      answer->inS = n->m_nInS;
      answer->inC = n->m_nInC;
      answer->refType = n->m_nRefType;
    }
    return n->m_pFilter;
  }
  if (answer) *answer = none;
  return nullptr;
}

std::uint32_t FilterChain::GetNodeOutputKind(std::int32_t position) {
  std::lock_guard<DMutex> g(m_Lock);
  if (position < 0 || static_cast<std::size_t>(position) >= m_Nodes.size()) return 0;
  const FilterNode* n = m_Nodes[static_cast<std::size_t>(position)];
  // Singles are tested first, so a node making both kinds would count as single. The rejector,
  // with no outputs, gives 0.
  if (n->m_nOutS != 0) return SUBTYPE_SINGLET;
  if (n->m_nOutC != 0) return SUBTYPE_ANY_COADD;
  return 0;
}

std::uint32_t FilterChain::GetAllTypes() {
  std::lock_guard<DMutex> g(m_Lock);
  return m_nAllS | m_nAllC;
}

std::uint32_t FilterChain::GetAllSingleTypes() {
  std::lock_guard<DMutex> g(m_Lock);
  return m_nAllS;
}

std::uint32_t FilterChain::GetAllCoaddTypes() {
  std::lock_guard<DMutex> g(m_Lock);
  return m_nAllC;
}

// Expects exactly one type bit; a combination such as Igram and SBeam matches no case and gives 0.
// The table is fixed and does not look at the nodes, so a change to what Build adds has to be
// carried over here by hand.
std::uint32_t FilterChain::GetAvailSubTypes(std::uint32_t type) {
  switch (type) {
    case DATATYPE_RAWHWDATA:
    case DATATYPE_RAWIGRAM:
    case DATATYPE_RAWLASER:
    case DATATYPE_RAWENCODER:
    case DATATYPE_VELCURVE:
    case DATATYPE_SPECTRUM:
      return SUBTYPE_SINGLET;
    case DATATYPE_IGRAM:
      return SUBTYPE_SINGLET | SUBTYPE_PARTIAL_COADD | SUBTYPE_COMPLETE_COADD;
    case DATATYPE_SBEAM:
      return SUBTYPE_SINGLET | SUBTYPE_PARTIAL_DESC_COADD | SUBTYPE_COMPLETE_DESC_COADD;
    default:
      return 0;
  }
}

}  // namespace nalto
