/*
 * Puts an entry's bookkeeping back to free without wiping its data buffers.
 */
#include "AsyncRequestEntry.h"

namespace nalto {

void AsyncRequestEntry::Reset() {
  m_nId = 0;
  m_nState = kStateFree;
  m_nFlags = 0;
  m_szName[0] = '\0';
  m_nDataLength = 0;
  m_nResponseLength = 0;
}

}  // namespace nalto
