#include "dialer_app.h"

#include "dialer_session.h"

DialerApp& App() {
  static DialerApp app;
  return app;
}

bool CreateDialerObjects(const ImsApi& ims) {
  DialerApp& app = App();
  app.ims = ims;
  app.view = std::make_unique<VoipCallView>(ims);
  app.ringTone = std::make_unique<VoipRingTone>();
  app.callLog = std::make_unique<VoipCallLog>();
  app.adapter = std::make_unique<VoipQelIMSStackAdapter>(ims, HangupWcdmaCall);
  app.adapter->Start();
  app.contacts = std::make_unique<VoipContactFinder>();
  if (!app.contacts->Open()) {
    app.contacts.reset();
    return false;
  }
  app.callMgr = std::make_unique<VoipCallMgr>(app.ringTone.get(), app.view.get(), app.callLog.get(),
                                              app.adapter.get(), app.contacts.get(), &app.ticks);
  return true;
}

void DestroyDialerObjects() {
  DialerApp& app = App();
  if (app.adapter) {
    // Nothing of the stack reaches the call manager once it goes.
    app.adapter->DetachCallback();
    app.adapter->StopRetries();
  }
  app.callMgr.reset();
  app.contacts.reset();
  app.adapter.reset();
  app.callLog.reset();
  app.ringTone.reset();
  app.view.reset();
}
