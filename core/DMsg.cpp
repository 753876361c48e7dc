/*
 * Builds a message that keeps only the low 16 bits of its id: 0x12345 is stored as 0x2345.
 */
#include <nalto/DMsg.h>

DMsg::DMsg(std::uint32_t id, std::int32_t param, DQueue* replyQueue, DQueue* destQueue, std::int32_t extra)
    : m_nId(id & 0xFFFFu),
      m_lParam(param),
      m_pReplyQueue(replyQueue),
      m_pDestQueue(destQueue),
      m_lExtra(extra) {}

// The message must come from new and must not be used after this call.
void DMsg::Release() { delete this; }

DMsg::~DMsg() = default;
