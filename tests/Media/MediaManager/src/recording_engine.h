// A voice engine that records every call as a line ("StartSend 0") and answers each
// operation with a result the test chooses (1 by default).
#pragma once
#include <map>
#include <string>
#include <vector>

#include <cehost/host.h>
#include <voiceengine.h>

namespace imstest {

class RecordingEngine final : public GipsPocketPcVoiceEngine {
 public:
  std::vector<std::string> calls;
  std::map<std::string, int> results;  // operation name (without prefix) -> result
  VeCodecRecord sendCodec{};
  VeCodecRecord recvCodec{};
  GipsVoiceEngineObserver* observer = nullptr;

  void clear() {
    calls.clear();
    results.clear();
  }
  bool called(const std::string& line) const {
    for (const std::string& c : calls) {
      if (c == line) return true;
    }
    return false;
  }
  bool any_called(const std::string& name) const {
    for (const std::string& c : calls) {
      if (c == name || c.rfind(name + " ", 0) == 0) return true;
    }
    return false;
  }

  int GIPS_PPC_VE_Init(int a, int b, int c) override { return rec("Init", {a, b, c}); }
  int GIPS_PPC_VE_Close() override { return rec("Close", {}); }
  int GIPS_PPC_VE_SetObserver(GipsVoiceEngineObserver* o) override {
    observer = o;
    return rec("SetObserver", {});
  }
  int GIPS_PPC_VE_SetSendCodec(const VeCodecRecord* codec, int ch) override {
    sendCodec = *codec;
    return rec("SetSendCodec", {codec->pltype, ch});
  }
  int GIPS_PPC_VE_SetRecPayloadType(const VeCodecRecord* codec, int ch) override {
    recvCodec = *codec;
    return rec("SetRecPayloadType", {codec->pltype, ch});
  }
  int GIPS_PPC_VE_SetDTMFPayloadType(int pt, int ch) override { return rec("SetDTMFPayloadType", {pt, ch}); }
  int GIPS_PPC_VE_SetDestinationIp(const WCHAR* address, int ch) override {
    return rec("SetDestinationIp " + cehost::to_utf8(address), {ch});
  }
  int GIPS_PPC_VE_SetDestinationUdpPort(int port, int ch, int rtcp) override {
    return rec("SetDestinationUdpPort", {port, ch, rtcp});
  }
  int GIPS_PPC_VE_SetReceivingUdpPort(int port, int ch, int a, int b) override {
    return rec("SetReceivingUdpPort", {port, ch, a, b});
  }
  int GIPS_PPC_VE_StartSend(int ch) override { return rec("StartSend", {ch}); }
  int GIPS_PPC_VE_StopSend(int ch) override { return rec("StopSend", {ch}); }
  int GIPS_PPC_VE_StartReceiving(int ch) override { return rec("StartReceiving", {ch}); }
  int GIPS_PPC_VE_StopReceiving(int ch) override { return rec("StopReceiving", {ch}); }
  int GIPS_PPC_VE_StartPlayOut(int ch) override { return rec("StartPlayOut", {ch}); }
  int GIPS_PPC_VE_StopPlayOut(int ch) override { return rec("StopPlayOut", {ch}); }
  int GIPS_PPC_VE_MuteRecord() override { return rec("MuteRecord", {}); }
  int GIPS_PPC_VE_UnMuteRecord() override { return rec("UnMuteRecord", {}); }
  int GIPS_PPC_VE_MutePlayOut() override { return rec("MutePlayOut", {}); }
  int GIPS_PPC_VE_UnMutePlayOut() override { return rec("UnMutePlayOut", {}); }
  int GIPS_PPC_VE_SetWaveOutVolume(int v) override { return rec("SetWaveOutVolume", {v}); }
  int GIPS_PPC_VE_GetWaveOutHandle(HANDLE* h) override {
    *h = 0;
    return rec("GetWaveOutHandle", {});
  }
  int GIPS_PPC_VE_EnableRTCP(int on, int ch) override { return rec("EnableRTCP", {on, ch}); }
  int GIPS_PPC_VE_SetRTCPCNAME(const WCHAR* name, int ch) override {
    return rec("SetRTCPCNAME " + cehost::to_utf8(name), {ch});
  }
  int GIPS_PPC_VE_SetPacketTimeout(int e, int s, int ch) override { return rec("SetPacketTimeout", {e, s, ch}); }
  int GIPS_PPC_VE_SetDTMFFeedbackStatus(int on, int ch) override {
    return rec("SetDTMFFeedbackStatus", {on, ch});
  }
  int GIPS_PPC_VE_SendDTMF(int ev, int inBand, int ch) override { return rec("SendDTMF", {ev, inBand, ch}); }
  int GIPS_PPC_VE_SetVADStatus(int on) override { return rec("SetVADStatus", {on}); }
  int GIPS_PPC_VE_SetVADType(int t) override { return rec("SetVADType", {t}); }
  int GIPS_PPC_VE_SetNRStatus(int on, int side) override { return rec("SetNRStatus", {on, side}); }
  int GIPS_PPC_VE_SetNRPolicy(int p, int side) override { return rec("SetNRPolicy", {p, side}); }
  int GIPS_PPC_VE_SetECStatus(int on) override { return rec("SetECStatus", {on}); }
  int GIPS_PPC_VE_SetECType(int t) override { return rec("SetECType", {t}); }
  int GIPS_PPC_VE_SetECAttenuation(int a) override { return rec("SetECAttenuation", {a}); }
  int GIPS_PPC_VE_SetAGCStatus(int on) override { return rec("SetAGCStatus", {on}); }
  int GIPS_PPC_VE_SetPlayOutScaling(float s) override {
    char text[32];
    snprintf(text, sizeof text, "SetPlayOutScaling %.2f", s);
    return rec(text, {});
  }

 private:
  int rec(const std::string& name, std::initializer_list<int> args) {
    std::string line = name;
    for (int a : args) line += " " + std::to_string(a);
    calls.push_back(line);
    const std::string op = name.substr(0, name.find(' '));
    auto found = results.find(op);
    return found == results.end() ? 1 : found->second;
  }
};

}  // namespace imstest
