/*
 * Posts numbered messages from one thread and takes them out on another to check order and
 * completeness, then checks how message names map to numbers.
 */
#include <gtest/gtest.h>

#include <thread>

#include <nalto/NotificationWindow.h>

namespace {

TEST(NotificationWindowTest, PostedMessagesArriveInOrderAcrossThreads) {
  NotificationWindow wnd;
  NotificationWindow::Message m{};
  // With a wait of 0 an empty queue reports false at once.
  EXPECT_FALSE(wnd.GetMessage(&m, 0));
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) wnd.PostMessage(0xC001, static_cast<std::uintptr_t>(i), -i);
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(wnd.GetMessage(&m, 2000));
    EXPECT_EQ(m.msg, 0xC001u);
    EXPECT_EQ(m.wParam, static_cast<std::uintptr_t>(i));
    EXPECT_EQ(m.lParam, -i);
  }
  poster.join();
  EXPECT_EQ(wnd.Pending(), 0u);
}

TEST(NotificationWindowTest, RegisteredNamesMapToStableNumbersFrom0xC000) {
  std::uint32_t a = RegisterWindowMessageA("WM_TEST_A");
  std::uint32_t b = RegisterWindowMessageA("WM_TEST_B");
  EXPECT_GE(a, 0xC000u);
  EXPECT_NE(a, b);
  // Asking again for a known name must return its first number, not a new one.
  EXPECT_EQ(RegisterWindowMessageA("WM_TEST_A"), a);
  EXPECT_EQ(RegisterWindowMessageA(""), 0u);
  EXPECT_EQ(RegisterWindowMessageA(nullptr), 0u);
}

}  // namespace
