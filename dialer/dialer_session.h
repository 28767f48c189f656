// The dialer's use of IMS as Wi-Fi allows it: the start when Wi-Fi is connected, the
// log-off, the end of the use at the window's destruction and the hang-up of a cellular
// call before a VoIP call.
#pragma once

// Starts IMS when Wi-Fi is connected and the dialer is not registered; otherwise writes
// REG_FAILURE_NO = 1 when Wi-Fi is not connected.
void CheckWifiAndStartIms();
// When registered or logging in: hangs up the call and de-initialises IMS.
void VoipLogOff();
// The end of the dialer's use of IMS, whatever its state: retries stop, a start under way
// gets kStartReportWaitMs to report, the call is hung up and IMS de-initialised; callbacks
// after it only return, and the initialisation thread is joined.
void EndImsUse();
// Ends a cellular or video call before a VoIP call is placed or answered: 1 when it ended
// one through the telephony library ("ortellib.dll" OrtelHangup), 0 when there was none or
// the platform's End key had to end it. In video-call mode it then waits 3000 ms.
int HangupWcdmaCall();
