#pragma once
#include <cstdint>

#include <nalto/NaltoExport.h>

class DQueue;
class GenericData;

// Base of every message between tasks. A message is created with new by its
// sender; once posted it belongs to the receiver, which calls Release.
class NALTO_API DMsg {
 public:
  DMsg(std::uint32_t id, std::int32_t param, DQueue* replyQueue, DQueue* destQueue, std::int32_t extra);
  // Disposes of the message.
  virtual void Release();
  virtual ~DMsg();

  DMsg(const DMsg&) = delete;
  DMsg& operator=(const DMsg&) = delete;

  std::uint32_t m_nId;
  std::int32_t m_lParam;
  DQueue* m_pReplyQueue;
  DQueue* m_pDestQueue;
  std::int32_t m_lExtra;
  // Data object carried by filter messages; null in other messages.
  GenericData* m_pData = nullptr;
};
