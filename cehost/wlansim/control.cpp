// The control functions of cehost/wlansim.h: each runs on the shared simulation under its lock.
#include <cstring>

#include "board.h"
#include "cehost/wlansim.h"
#include "firmware_format.h"
#include "sim_state.h"
#include "sim_view.h"

namespace cehost::wlansim {

namespace {

// Runs a step of the module and delivers the interrupt it raised.
bool module_step(const std::function<void(Sim*, const Env&, Effects*)>& work) {
  return with_sim([&](Sim* sim, const Env& env) {
    Effects moduleFx;
    if (sim->module.phase == Phase::Firmware) firmware_tick(&sim->module, &sim->journal, env, &moduleFx);
    work(sim, env, &moduleFx);
    BoardEffects fx;
    board_take_module_effects(sim, env, moduleFx, &fx);
    deliver(fx);
  });
}

}  // namespace

bool reset() {
  return with_sim([&](Sim* sim, const Env& env) {
    bool enable = false, released = false;
    gpio_lines(&enable, &released);
    sim_init(sim);
    BoardEffects fx;
    fx.repeatChange = true;  // nothing is held back any more
    fx.repeatMs = 0;
    board_lines(sim, env, enable, released, &fx);
    deliver(fx);
  });
}

bool status(Status* out) {
  return with_sim([&](Sim* sim, const Env&) { sim_status(*sim, out); });
}

bool regs_lines(std::vector<std::string>* out) {
  return with_sim([&](Sim* sim, const Env&) { sim_lines(*sim, out); });
}

bool journal_lines(uint64_t after, std::vector<std::string>* out, uint64_t* newest) {
  std::vector<JournalEntry> entries;
  bool ok = with_sim([&](Sim* sim, const Env&) {
    journal_after(sim->journal, after, &entries);
    if (newest) *newest = sim->journal.nextSeq;
  });
  out->clear();
  for (const JournalEntry& e : entries) out->push_back(journal_line(e));
  return ok;
}

bool arm_fault(Fault fault, uint32_t after, uint32_t count, uint32_t value) {
  if (fault >= Fault::Count) return false;
  return with_sim([&](Sim* sim, const Env& env) { module_arm_fault(&sim->module, &sim->journal, env, fault, after, count, value); });
}

bool clear_faults() {
  return with_sim([](Sim* sim, const Env&) {
    module_clear_faults(&sim->module);
    sim->board.stuckUntil = 0;
  });
}

bool set_wiring(bool enableWired, bool resetWired) {
  return module_step([&](Sim* sim, const Env& env, Effects* fx) {
    module_set_wiring(&sim->module, &sim->journal, env, enableWired, resetWired, fx);
  });
}

bool set_load_select(LoadSelect mode) {
  return with_sim([&](Sim* sim, const Env&) { module_set_load_select(&sim->module, mode); });
}

bool set_stub_start_reads(uint32_t reads) {
  return with_sim([&](Sim* sim, const Env&) { module_set_stub_start_reads(&sim->module, reads); });
}

bool queue_frame_to_host(const uint8_t* bytes, size_t size) {
  if (!bytes || size == 0 || size > kFrameToHostMax) return false;
  bool queued = false;
  bool ok = module_step([&](Sim* sim, const Env& env, Effects* fx) {
    queued = module_queue_to_host(&sim->module, &sim->journal, env, bytes, static_cast<uint32_t>(size), fx);
  });
  return ok && queued;
}

bool take_frame_from_host(std::vector<uint8_t>* out) {
  out->assign(kFrameFromHostMax, 0);
  uint32_t size = 0;
  bool taken = false;
  bool ok = with_sim([&](Sim* sim, const Env&) { taken = module_take_from_host(&sim->module, out->data(), kFrameFromHostMax, &size); });
  out->resize(ok && taken ? size : 0);
  return ok && taken;
}

bool preset_firmware_running() {
  bool done = false;
  bool ok = with_sim([&](Sim* sim, const Env& env) { done = module_preset_running(&sim->module, &sim->journal, env); });
  return ok && done;
}

bool inject_event(uint8_t code) {
  bool done = false;
  bool ok = module_step([&](Sim* sim, const Env& env, Effects* fx) {
    done = firmware_inject_event(&sim->module, &sim->journal, env, code, fx);
  });
  return ok && done;
}

bool set_associated(bool associated) {
  bool done = false;
  bool ok = module_step([&](Sim* sim, const Env& env, Effects* fx) {
    done = firmware_set_associated(&sim->module, &sim->journal, env, associated, fx);
  });
  return ok && done;
}

bool set_rssi(int32_t dBm) {
  return with_sim([&](Sim* sim, const Env&) { sim->module.fw.rssi = dBm; });
}

bool set_queue_full(uint8_t mask) {
  bool done = false;
  bool ok = module_step([&](Sim* sim, const Env& env, Effects* fx) {
    done = firmware_set_queue_full(&sim->module, &sim->journal, env, mask, fx);
  });
  return ok && done;
}

bool set_mib(uint16_t id, const uint8_t* value, size_t size) {
  if ((!value && size) || size > kMibValueMax) return false;
  bool done = false;
  bool ok = with_sim([&](Sim* sim, const Env&) {
    done = firmware_set_mib(&sim->module, id, value, static_cast<uint32_t>(size));
  });
  return ok && done;
}

bool firmware_digest(const uint8_t* image, size_t size, uint8_t digest[32]) {
  std::string error;
  return image && image_digest(image, size, digest, &error);
}

}  // namespace cehost::wlansim
