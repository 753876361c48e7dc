#pragma once
#include <cstdint>

// Result codes of the queue services and the message code reserved by the
// task runtime.
constexpr std::uint8_t Q_NO_ERR = 0;
constexpr std::uint8_t Q_TIMEOUT = 10;
constexpr std::uint8_t Q_EMPTY = 31;
// PostOpt option bit: insert at the front (taken next).
constexpr std::uint8_t Q_POST_FRONT = 0x02;

// Message code that ends the receiving task.
constexpr std::uint32_t TASK_MSG_EXIT = 2;
