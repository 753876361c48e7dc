#include "DataMsg.h"

DataMsg::DataMsg(std::uint32_t id, std::int32_t param, DQueue* replyQueue, GenericData* object,
                 GenericData* object2, std::int32_t value, std::int32_t value2)
    : DMsg(id, param, replyQueue, nullptr, 0),
      m_pObject(object),
      m_lValue(value),
      m_pObject2(object2),
      m_lValue2(value2) {}

DataMsg::~DataMsg() = default;
