#pragma once
#include <cstdint>
#include <vector>

#include <nalto/DMutex.h>
#include "FilterNode.h"
#include <nalto/ManagedData.h>

namespace nalto {

class Filter;

// Node indices of the processing graph as the chain builds it.
enum FilterChainNode : std::int32_t {
  FCN_ROOT = 0,               // the collector's data (RawHwData)
  FCN_RAW_IGRAM = 1,          // RawIgramCreator
  FCN_RAW_LASER = 2,          // RawLaserCreator
  FCN_RAW_ENCODER = 3,        // RawEncoderCreator
  FCN_IGRAM = 4,              // IgramCreator: Igram and VelCurve
  FCN_SBEAM = 5,              // SBeamCreator (instance A)
  FCN_MINI_SBEAM = 6,         // MiniSBeamCreator (instance B)
  FCN_SPECTRUM = 7,           // SpectrumCreator
  FCN_REJECTOR = 8,           // SpectralRejector
  FCN_COADDER = 9,            // IgramCoadder
  FCN_COADD_SBEAM = 10,       // instance A again
  FCN_COADD_MINI_SBEAM = 11,  // instance B again
  FCN_COADD_SPECTRUM = 12,    // second SpectrumCreator
  FCN_NODE_COUNT = 13
};

// A search for the next node a scan visits: the node the scan is at (-1 at
// the start) and the types it holds as singles (S), complete coadds (C) and
// partial coadds (X).
struct FilterQuery {
  std::int32_t position = -1;
  std::uint32_t presentS = 0;
  std::uint32_t presentC = 0;
  std::uint32_t presentX = 0;
};

// The answer: the node's filter (null when none), its index and its source
// and reference masks.
struct FilterQueryResult {
  Filter* filter = nullptr;
  std::int32_t position = 0;
  std::uint32_t inS = 0;
  std::uint32_t inC = 0;
  std::uint32_t refType = 0;
};

// All filters of the system as the nodes of one fixed processing graph. The
// chain knows which node makes which types from which, decides which nodes
// a set of requirements activates and which node a scan visits next. Nodes
// are only searched forward, so the node order is the processing order.
//
// Constructing a chain creates every filter, each starting its task at
// once; the chain owns them (the two single-beam filters serve two nodes
// each and are owned by their first node). Chains are pooled
// (FilterChainAllocator) and reference counted.
//
// Activation and searches run under the chain's mutex: activation comes
// from an application thread (through the data manager), searches from the
// data manager's thread.
class FilterChain : public ManagedData {
 public:
  FilterChain();
  ~FilterChain() override;

  // Deletes every node and every filter the chain owns (ending their
  // tasks), empties the node sequence and zeroes both type masks.
  virtual void Clear();

  // Appends a node (the chain takes it over) and ORs its outputs into the
  // masks. Its index, or -1 when the node is null or could not be stored
  // (it is then deleted with its filter, if it owns one).
  std::int32_t AddNode(FilterNode* node);
  std::int32_t GetNodeCount();
  // The node's filter, or null (root, or an index out of range).
  Filter* GetFilter(std::int32_t index);
  // The filter of the first node whose task name equals `name` (exact,
  // case-sensitive), or null.
  Filter* FindFilter(const char* name);

  void ClearActive();
  // Activates the nodes that make what the host must compute (hostS single
  // types, hostC coadd types), switching on each one's feeding nodes up to
  // the one whose output the instrument delivers itself (instS, instC).
  void SetRequired(std::uint32_t hostS, std::uint32_t hostC, std::uint32_t instS, std::uint32_t instC);
  // Marks node `index` active and its feeding nodes, as SetRequired does.
  void Activate(std::int32_t index, std::uint32_t instS, std::uint32_t instC);
  bool IsActive(std::int32_t index);
  // Bit i set for each active node i below 32; for diagnostics and tests.
  std::uint32_t GetActiveNodes();

  // The next node after query.position that is active, makes nothing the
  // scan already holds and has a source present. Returns the filter (null
  // when none; the answer then has position 0 and zero masks).
  Filter* FindNext(const FilterQuery& query, FilterQueryResult* answer);

  // SUBTYPE_SINGLET when the node makes single types, SUBTYPE_ANY_COADD
  // when it makes only coadd types, 0 otherwise.
  std::uint32_t GetNodeOutputKind(std::int32_t position);
  // OR of every node's outputs.
  std::uint32_t GetAllTypes();
  std::uint32_t GetAllSingleTypes();
  std::uint32_t GetAllCoaddTypes();
  // The node, for inspection; null for an index out of range. The pointer
  // stays valid until Clear.
  const FilterNode* GetNode(std::int32_t index);

  // The subtypes the chain can deliver for one type bit.
  static std::uint32_t GetAvailSubTypes(std::uint32_t type);

 private:
  void Build();
  void ActivateLocked(std::int32_t index, std::uint32_t instS, std::uint32_t instC, std::int32_t depth);
  void SetRequiredLocked(std::uint32_t hostS, std::uint32_t hostC, std::uint32_t instS, std::uint32_t instC);
  static void DeleteNode(FilterNode* node);

  std::vector<FilterNode*> m_Nodes;
  std::uint32_t m_nAllS = 0;
  std::uint32_t m_nAllC = 0;
  DMutex m_Lock;
};

}  // namespace nalto
