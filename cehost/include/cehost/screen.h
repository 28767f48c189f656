// The screen model: what each process has drawn, read back from the device folder. A window's
// frame (its pixels and display list) is published when painting ends, when a window DC is
// released and when a control changes; compose() puts the visible windows together top-down.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "../windows.h"

namespace cehost::screen {

enum class ItemKind : uint32_t { Text = 0, Bitmap = 1, Icon = 2, Control = 3, Picture = 4 };

// One entry of a display list, in the coordinates of its surface (screen coordinates once
// composed). `ink` is the box of the pixels the item inked (empty when it inked none).
struct Item {
  ItemKind kind = ItemKind::Text;
  RECT rect{};
  RECT ink{};
  uint32_t format = 0;  // DT_ flags of a text run
  COLORREF color = 0;
  int32_t height = 0;   // font height in pixels
  int32_t weight = 0;
  int32_t id = 0;       // resource id of a bitmap or icon, control id of a control
  std::u16string face;  // a text's font face; a control's class
  std::u16string text;  // a password edit's text is published as '*' only
  // Controls: check state or selected row (-1 none), focus, and a list box's rows.
  int32_t state = 0;
  bool focus = false;
  std::vector<std::u16string> rows;
};

struct Frame {
  HWND hwnd = 0;
  int cx = 0, cy = 0;
  std::vector<uint32_t> pixels;  // 0x00RRGGBB, row by row
  std::vector<Item> items;
};

struct Screen {
  std::vector<uint32_t> pixels;  // CEHOST_SCREEN_WIDTH x CEHOST_SCREEN_HEIGHT
  std::vector<Item> items;       // of the visible windows, topmost window first
  std::vector<HWND> windows;     // visible top-level windows, topmost first
  HWND foreground = 0;
  HWND focus = 0;
  HWND softKeyBar = 0;  // the current soft-key bar and its open pop-up (0 when none)
  HWND popup = 0;
  HWND messageBox = 0;  // the message box nearest the top, 0 when none is shown
};

// Draws a picture (0xAARRGGBB pixels, row by row) scaled into `destination` of a DC, blended
// by its alpha and clipped to the DC, and puts a picture item there; false when `dc` names no
// DC or the picture is empty.
bool draw_picture(HDC dc, const RECT& destination, uint32_t width, uint32_t height, const uint32_t* pixels);

// An icon of this process as 0xAARRGGBB pixels, row by row, with its resource id.
struct IconImage {
  int cx = 0, cy = 0;
  int id = 0;
  std::vector<uint32_t> pixels;
};
// false when `icon` names no icon of this process.
bool icon_image(HICON icon, IconImage* out);

// Path of a window's published frame.
std::string frame_path(HWND hwnd);
// A consistent copy of a window's published frame; false when it has none.
bool read_frame(HWND hwnd, Frame* frame);
// Composes the visible top-level windows of the device, bottom to top, onto the screen.
bool compose(Screen* screen);
// Waits until some item's text contains `text`; false after `timeoutMs`.
bool wait_for_text(const std::u16string& text, int timeoutMs, Screen* screen);
// Writes the composed screen as an RGB PNG file of 320 x 240 pixels, each `scale` times as
// wide and high (1 to 8), so that a person can read it.
bool write_png(const Screen& screen, const std::string& path, int scale = 1);
// Waits until every message posted to a window of another process has been taken (keys
// injected by this process have reached their windows); false after `timeoutMs`.
bool wait_input_idle(int timeoutMs);

// The message box shown last on the device ($CEHOST_ROOT/run/messagebox).
struct MessageBoxRecord {
  std::string caption, text;  // UTF-8; the text's line ends as "\n"
  std::vector<int> buttons;
  int result = -1;  // -1 while it is open
};
bool last_message_box(MessageBoxRecord* record);
// Answers the open message box nearest the top with button `id` (one of its buttons);
// false when no box is open or it has no such button.
bool answer_message_box(int id);

}  // namespace cehost::screen
