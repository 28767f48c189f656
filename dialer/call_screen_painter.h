// The 320 x 240 call screens: everything is drawn into an off-screen bitmap, which is then
// copied to the window at (0, 0). The painter keeps its bitmaps, font, texts and off-screen
// surface from Load to Free; one thread paints at a time (the call view's paint lock).
#pragma once
#include <string>

#include "imaging_ce.h"
#include "windows.h"

// The view's screen states.
enum VoipScreenState : int {
  SCREEN_NONE = 0,
  SCREEN_INCOMING = 1,
  SCREEN_TALKING = 2,
  SCREEN_DIALING = 3,
  SCREEN_ENDED = 4,
  SCREEN_DIAL_FAILED = 5,
  SCREEN_USER_BUSY = 6,
};

// What one paint shows.
struct CallScreenInput {
  int screenState = SCREEN_NONE;
  bool muted = false;
  bool weakSignal = false;      // "Weak WIFI" after the status while talking
  std::u16string callerText;    // name "\r\n" number " " label, or the number alone
  IImage* picture = nullptr;    // the contact's picture; held by the caller during the paint
  DWORD durationMs = 0;
  std::u16string dialBuffer;    // shown while talking
  SYSTEMTIME localTime{};
};

// Rectangles of the call screen (left, top, right, bottom).
constexpr RECT kPictureRect{238, 59, 312, 114};
constexpr RECT kOperatorRect{6, 6, 226, 106};
constexpr int kMuteX = 193, kMuteY = 4, kMuteWidth = 22, kMuteHeight = 20;
constexpr RECT kStatusRect{7, 31, 247, 231};
constexpr RECT kDurationRect{0, 32, 313, 62};
constexpr RECT kClockRect{0, 8, 313, 38};
constexpr RECT kDialBufferRect{5, 158, 305, 398};
constexpr RECT kCallerRect{5, 76, 325, 316};
// The animated screens centre the caller text within the top lines.
constexpr int kCallerBandHeight = 186;

class CallScreenPainter {
 public:
  CallScreenPainter() = default;
  ~CallScreenPainter() { Free(); }
  CallScreenPainter(const CallScreenPainter&) = delete;
  CallScreenPainter& operator=(const CallScreenPainter&) = delete;

  // Loads the bitmaps, the font and the texts of the language (English or Korean); false
  // when a resource is missing (what was loaded stays until Free).
  bool Load(bool english);
  void Free();
  bool Loaded() const { return m_offscreen != 0; }

  // Paints the screen state's screen on `dc`; state 0 paints nothing. Each paint of an
  // animated screen shows its next frame.
  void Paint(HDC dc, const CallScreenInput& input);

  // "1:02:05" from an hour on, else "01:05".
  static std::u16string FormatDuration(DWORD ms);
  // "PM 0:05" ("오후 0:05" in Korean).
  std::u16string FormatClock(const SYSTEMTIME& time) const;
  // The status line of a call screen; empty for the others.
  std::u16string StatusText(int screenState, bool weakSignal) const;

 private:
  void Blit(HBITMAP bitmap, int x, int y, int width, int height);
  void DrawPicture(IImage* picture);
  void DrawCenteredCaller(const std::u16string& text);
  void DrawCallScreen(const CallScreenInput& input);
  void DrawRun(const std::u16string& text, RECT rect, UINT format);

  bool m_english = false;
  HBITMAP m_background = 0;
  HBITMAP m_incoming[5] = {};
  HBITMAP m_dialing[5] = {};
  HBITMAP m_mute = 0;
  HFONT m_font = 0;
  HDC m_offscreen = 0;
  HBITMAP m_surface = 0;
  HDC m_source = 0;  // selects the bitmaps to copy from
  // The last picture, scaled onto its part of the background once (the caller keeps the
  // picture alive while it is the last one painted).
  HDC m_pictureDc = 0;
  HBITMAP m_pictureBitmap = 0;
  IImage* m_cachedPicture = nullptr;
  int m_incomingFrame = 0;
  int m_dialingFrame = 0;
  std::u16string m_operator;
  std::u16string m_texts[8];  // TEXT_CONNECTED .. TEXT_CALL_STATUS of the language
};
