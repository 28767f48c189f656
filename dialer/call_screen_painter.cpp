#include "call_screen_painter.h"

#include "dialhub_ids.h"

namespace {

constexpr COLORREF kTextColor = RGB(255, 255, 255);
constexpr int kScreenWidth = 320, kScreenHeight = 240;

// The screen font: "굴림체", 18 high, bold, Hangul, antialiased.
HFONT make_screen_font() {
  LOGFONTW font{};
  font.lfHeight = 18;
  font.lfWeight = FW_BOLD;
  font.lfCharSet = 129;
  font.lfQuality = 4;
  const char16_t face[] = u"굴림체";
  for (size_t i = 0; face[i] && i < LF_FACESIZE - 1; ++i) font.lfFaceName[i] = face[i];
  return CreateFontIndirectW(&font);
}

std::u16string load_text(int id) {
  WCHAR text[256];
  const int length = LoadStringW(0, static_cast<UINT>(id), text, 256);
  return std::u16string(text, length > 0 ? static_cast<size_t>(length) : 0);
}

HBITMAP load_bitmap(int id) { return LoadBitmapW(0, MAKEINTRESOURCEW(id)); }

void free_bitmap(HBITMAP* bitmap) {
  if (*bitmap) DeleteObject(*bitmap);
  *bitmap = 0;
}

}  // namespace

bool CallScreenPainter::Load(bool english) {
  Free();
  m_english = english;
  bool complete = true;
  m_background = load_bitmap(IDB_CALL_BACKGROUND);
  complete = complete && m_background;
  for (int i = 0; i < kAnimationFrames; ++i) {
    m_incoming[i] = load_bitmap(IDB_INCOMING_FIRST + i);
    m_dialing[i] = load_bitmap(IDB_DIALING_FIRST + i);
    complete = complete && m_incoming[i] && m_dialing[i];
  }
  m_mute = load_bitmap(IDB_MUTE);
  m_font = make_screen_font();
  m_operator = load_text(IDS_OPERATOR);
  for (int i = 0; i < 8; ++i) {
    m_texts[i] = load_text(TEXT_CONNECTED + i + (english ? 0 : kKoreanTextOffset));
    complete = complete && !m_texts[i].empty();
  }
  m_offscreen = CreateCompatibleDC(0);
  m_surface = CreateCompatibleBitmap(m_offscreen, kScreenWidth, kScreenHeight);
  m_source = CreateCompatibleDC(0);
  m_pictureDc = CreateCompatibleDC(0);
  m_pictureBitmap = CreateCompatibleBitmap(m_pictureDc, kPictureRect.right - kPictureRect.left,
                                           kPictureRect.bottom - kPictureRect.top);
  if (m_pictureDc && m_pictureBitmap) SelectObject(m_pictureDc, m_pictureBitmap);
  if (m_offscreen && m_surface) SelectObject(m_offscreen, m_surface);
  if (m_offscreen && m_font) SelectObject(m_offscreen, m_font);
  if (m_offscreen) {
    SetTextColor(m_offscreen, kTextColor);
    SetBkMode(m_offscreen, TRANSPARENT);
  }
  return complete && m_mute && m_font && m_offscreen && m_surface && m_source && m_pictureDc && m_pictureBitmap &&
         !m_operator.empty();
}

void CallScreenPainter::Free() {
  if (m_offscreen) DeleteDC(m_offscreen);
  if (m_source) DeleteDC(m_source);
  if (m_pictureDc) DeleteDC(m_pictureDc);
  m_offscreen = m_source = m_pictureDc = 0;
  m_cachedPicture = nullptr;
  free_bitmap(&m_surface);
  free_bitmap(&m_pictureBitmap);
  free_bitmap(&m_background);
  for (int i = 0; i < kAnimationFrames; ++i) {
    free_bitmap(&m_incoming[i]);
    free_bitmap(&m_dialing[i]);
  }
  free_bitmap(&m_mute);
  if (m_font) DeleteObject(m_font);
  m_font = 0;
  m_incomingFrame = m_dialingFrame = 0;
}

std::u16string CallScreenPainter::FormatDuration(DWORD ms) {
  const DWORD seconds = ms / 1000;
  WCHAR text[32];
  if (seconds >= 3600)
    StringCchPrintfW(text, 32, u"%d:%02d:%02d", static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                     static_cast<int>(seconds % 60));
  else
    StringCchPrintfW(text, 32, u"%02d:%02d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
  return text;
}

std::u16string CallScreenPainter::FormatClock(const SYSTEMTIME& time) const {
  const bool morning = time.wHour < 12;
  const std::u16string& half = m_texts[(morning ? TEXT_AM : TEXT_PM) - TEXT_CONNECTED];
  WCHAR text[48];
  StringCchPrintfW(text, 48, u"%s %d:%02d", half.c_str(), morning ? time.wHour : time.wHour - 12,
                   static_cast<int>(time.wMinute));
  return text;
}

std::u16string CallScreenPainter::StatusText(int screenState, bool weakSignal) const {
  switch (screenState) {
    case SCREEN_TALKING: return m_texts[(weakSignal ? TEXT_CONNECTED_WEAK : TEXT_CONNECTED) - TEXT_CONNECTED];
    case SCREEN_ENDED: return m_texts[TEXT_CALL_ENDED - TEXT_CONNECTED];
    case SCREEN_DIAL_FAILED: return m_texts[TEXT_CALL_FAILED - TEXT_CONNECTED];
    case SCREEN_USER_BUSY: return m_texts[TEXT_USER_BUSY - TEXT_CONNECTED];
    default: return std::u16string();
  }
}

void CallScreenPainter::Blit(HBITMAP bitmap, int x, int y, int width, int height) {
  if (!bitmap) return;
  const HGDIOBJ old = SelectObject(m_source, bitmap);
  BitBlt(m_offscreen, x, y, width, height, m_source, 0, 0, SRCCOPY);
  SelectObject(m_source, old);
}

void CallScreenPainter::DrawPicture(IImage* picture) {
  const int width = kPictureRect.right - kPictureRect.left, height = kPictureRect.bottom - kPictureRect.top;
  if (picture != m_cachedPicture) {
    // Scaled and blended over the background once; every later paint copies it.
    const HGDIOBJ old = SelectObject(m_source, m_background);
    BitBlt(m_pictureDc, 0, 0, width, height, m_source, kPictureRect.left, kPictureRect.top, SRCCOPY);
    SelectObject(m_source, old);
    RECT where{0, 0, width, height};
    picture->Draw(m_pictureDc, &where, nullptr);
    m_cachedPicture = picture;
  }
  BitBlt(m_offscreen, kPictureRect.left, kPictureRect.top, width, height, m_pictureDc, 0, 0, SRCCOPY);
}

void CallScreenPainter::DrawRun(const std::u16string& text, RECT rect, UINT format) {
  DrawTextW(m_offscreen, text.c_str(), static_cast<int>(text.size()), &rect, format);
}

void CallScreenPainter::DrawCenteredCaller(const std::u16string& text) {
  RECT measure{0, 0, kScreenWidth, kScreenHeight};
  DrawTextW(m_offscreen, text.c_str(), static_cast<int>(text.size()), &measure, DT_CENTER | DT_CALCRECT);
  const LONG height = measure.bottom - measure.top;
  const LONG top = (kCallerBandHeight - height) / 2;
  DrawRun(text, RECT{0, top, kScreenWidth, top + height}, DT_CENTER);
}

void CallScreenPainter::DrawCallScreen(const CallScreenInput& input) {
  Blit(m_background, 0, 0, kScreenWidth, kScreenHeight);
  if (input.picture) DrawPicture(input.picture);
  DrawRun(m_operator, kOperatorRect, DT_LEFT);
  if (input.muted) Blit(m_mute, kMuteX, kMuteY, kMuteWidth, kMuteHeight);
  DrawRun(StatusText(input.screenState, input.weakSignal), kStatusRect, DT_LEFT);
  DrawRun(FormatDuration(input.durationMs), kDurationRect, DT_RIGHT);
  DrawRun(FormatClock(input.localTime), kClockRect, DT_RIGHT);
  if (input.screenState == SCREEN_TALKING && !input.dialBuffer.empty())
    DrawRun(input.dialBuffer, kDialBufferRect, DT_RIGHT);
  DrawRun(input.callerText, kCallerRect, DT_LEFT);
}

void CallScreenPainter::Paint(HDC dc, const CallScreenInput& input) {
  if (!m_offscreen || input.screenState == SCREEN_NONE) return;
  switch (input.screenState) {
    case SCREEN_INCOMING:
      Blit(m_incoming[m_incomingFrame], 0, 0, kScreenWidth, kScreenHeight);
      m_incomingFrame = (m_incomingFrame + 1) % kAnimationFrames;
      DrawCenteredCaller(input.callerText);
      break;
    case SCREEN_DIALING:
      Blit(m_dialing[m_dialingFrame], 0, 0, kScreenWidth, kScreenHeight);
      m_dialingFrame = (m_dialingFrame + 1) % kAnimationFrames;
      DrawCenteredCaller(input.callerText);
      break;
    case SCREEN_TALKING:
    case SCREEN_ENDED:
    case SCREEN_DIAL_FAILED:
    case SCREEN_USER_BUSY:
      DrawCallScreen(input);
      break;
    default:
      return;
  }
  BitBlt(dc, 0, 0, kScreenWidth, kScreenHeight, m_offscreen, 0, 0, SRCCOPY);
}
