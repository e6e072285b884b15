// The Windows console services, on a real console: the key wait reads the
// console's own input events, whichever arrived before it was called, and
// switches echo, line input and Ctrl+C processing off for the wait only.
// Runs in a console of its own (under Wine: on a pseudo-terminal, see
// tests/windows/on_console.sh), so it is not one of the unit tests.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace tarvelo {
namespace {

HANDLE console_input() {
  return CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

INPUT_RECORD key(WORD virtual_key, char character, bool down = true) {
  INPUT_RECORD event = {};
  event.EventType = KEY_EVENT;
  event.Event.KeyEvent.bKeyDown = down;
  event.Event.KeyEvent.wRepeatCount = 1;
  event.Event.KeyEvent.wVirtualKeyCode = virtual_key;
  event.Event.KeyEvent.wVirtualScanCode = static_cast<WORD>(MapVirtualKeyA(virtual_key, 0));
  event.Event.KeyEvent.uChar.AsciiChar = character;
  return event;
}

INPUT_RECORD event_of_type(WORD type) {
  INPUT_RECORD event = {};
  event.EventType = type;
  if (type == FOCUS_EVENT) event.Event.FocusEvent.bSetFocus = TRUE;
  if (type == WINDOW_BUFFER_SIZE_EVENT) event.Event.WindowBufferSizeEvent.dwSize = {80, 25};
  if (type == MOUSE_EVENT) event.Event.MouseEvent.dwButtonState = FROM_LEFT_1ST_BUTTON_PRESSED;
  return event;
}

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = console_input();
    ASSERT_NE(input_, INVALID_HANDLE_VALUE) << "no console: run this test on one";
    ASSERT_TRUE(GetConsoleMode(input_, &original_mode_));
    FlushConsoleInputBuffer(input_);
  }
  void TearDown() override {
    if (input_ == INVALID_HANDLE_VALUE) return;
    SetConsoleMode(input_, original_mode_);
    CloseHandle(input_);
  }
  void write(const std::vector<INPUT_RECORD>& events) {
    DWORD written = 0;
    ASSERT_TRUE(WriteConsoleInputA(input_, events.data(), static_cast<DWORD>(events.size()), &written));
    ASSERT_EQ(written, events.size());
  }
  // The next event in the buffer, if there is one (reading from an empty
  // buffer would wait for ever).
  bool next_event(INPUT_RECORD& event) {
    DWORD pending = 0, read = 0;
    return GetNumberOfConsoleInputEvents(input_, &pending) && pending > 0 &&
           ReadConsoleInputA(input_, &event, 1, &read) && read == 1;
  }

  HANDLE input_ = INVALID_HANDLE_VALUE;
  DWORD original_mode_ = 0;
};

TEST_F(Console, KeyWaitEndsOnTheFirstKeyPressThatCounts) {
  // Releases, other events and the modifier and lock keys alone go by.
  const std::vector<INPUT_RECORD> passing = {
      key('Q', 'q', false),  event_of_type(MOUSE_EVENT),  event_of_type(FOCUS_EVENT),
      event_of_type(MENU_EVENT), event_of_type(WINDOW_BUFFER_SIZE_EVENT),
      key(VK_SHIFT, 0),      key(VK_CONTROL, 0),          key(VK_MENU, 0),
      key(VK_CAPITAL, 0),    key(VK_NUMLOCK, 0),          key(VK_SCROLL, 0),
      key(VK_LWIN, 0),       key(VK_SHIFT, 0, false),
  };
  struct Case {
    const char* what;
    INPUT_RECORD ending;
  };
  const Case cases[] = {
      {"a letter", key('A', 'a')},       {"Enter", key(VK_RETURN, '\r')},   {"Escape", key(VK_ESCAPE, 0x1B)},
      {"Ctrl+C", key('C', 0x03)},        {"F1", key(VK_F1, 0)},            {"F12", key(VK_F12, 0)},
      {"left arrow", key(VK_LEFT, 0)},   {"Home", key(VK_HOME, 0)},        {"Page Down", key(VK_NEXT, 0)},
      {"Insert", key(VK_INSERT, 0)},     {"Delete", key(VK_DELETE, 0)},
  };
  // With Ctrl+C processing on, writing Ctrl+C into the buffer would signal
  // it instead; the wait switches it off itself.
  ASSERT_TRUE(SetConsoleMode(input_, original_mode_ & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT)));
  for (const Case& c : cases) {
    FlushConsoleInputBuffer(input_);
    std::vector<INPUT_RECORD> events = passing;
    events.push_back(c.ending);
    events.push_back(key('Y', 'y'));  // still there after the wait: typed after the key that ended it
    write(events);
    wait_key();  // the keys were pressed before the call: they are not discarded
    INPUT_RECORD next;
    ASSERT_TRUE(next_event(next)) << c.what << ": the wait went past its key";
    EXPECT_EQ(next.EventType, KEY_EVENT) << c.what;
    EXPECT_EQ(next.Event.KeyEvent.wVirtualKeyCode, 'Y') << c.what << ": the wait ended before its key";
  }
}

TEST_F(Console, KeyWaitSwitchesEchoLineInputAndCtrlCOffForTheWaitOnly) {
  constexpr DWORD kCooked = ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  const DWORD before = original_mode_ | kCooked;
  ASSERT_TRUE(SetConsoleMode(input_, before));
  std::thread waiting(wait_key);
  DWORD during = before;
  for (int i = 0; i < 2000 && (during & kCooked) != 0; ++i) {
    Sleep(10);
    GetConsoleMode(input_, &during);
  }
  write({key('K', 'k')});  // lets the wait end in any case
  waiting.join();
  EXPECT_EQ(during & kCooked, 0u) << std::hex << during;
  EXPECT_EQ(during | kCooked, before) << "only those three switched off";
  DWORD after = 0;
  GetConsoleMode(input_, &after);
  EXPECT_EQ(after, before);
}

TEST_F(Console, TitleAndConsoleOutput) {
  set_console_title("tarvelo console test");
  char title[64] = {};
  GetConsoleTitleA(title, sizeof title);
  EXPECT_STREQ(title, "tarvelo console test");
  EXPECT_TRUE(prepare_console_output());
}

}  // namespace
}  // namespace tarvelo
