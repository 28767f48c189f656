// The QoS controller: the figures of each received RTCP report per session, and the rate
// steps of an H.263 session's encoder parameters.
#include "qos_controller.h"

#include "media_mngr.h"
#include "media_trace.h"

namespace {

constexpr const char* kFile = "qos_controller";
constexpr uint32_t kLevel = QEL_TRACE_LEVEL_PLATFORM;
constexpr int16_t kVideo = 34;
constexpr int32_t kCongestedJitter = 100;
constexpr int32_t kCongestedLoss = 7;
constexpr int32_t kCalmJitter = 10;
constexpr int32_t kHalfUtilisation = 128;

bool is_audio(int16_t payloadType) { return payloadType == 0 || payloadType == 8; }

bool within(const QosKeyParam* param) { return param->value >= param->best && param->value <= param->worst; }

bool at_worst(const QosKeyParam& param) { return param.value == param.worst; }
bool at_best(const QosKeyParam& param) { return param.value == param.best; }

void pack_and_call(QosVideoControl* control) {
  Pack_QoS_Parameters(control);
  if (control->hook) control->hook(0, &control->packed);
}

int degrade_step(QosVideoControl* control) {
  if (at_worst(control->i_period) && at_worst(control->qp)) {
    if (at_worst(control->skip_frames)) return QOS_ERR_VIDEO_LOWEST;
    if (QoS_Degrade(&control->skip_frames) != 1) return QOS_ERR_VIDEO_LOWEST;
    if (QoS_SetBest(&control->i_period) != 1) return QOS_ERR_IPERIOD_RESET;
    if (QoS_SetBest(&control->qp) != 1) return QOS_ERR_QP_RESET;
  } else if (!at_worst(control->qp)) {
    if (QoS_Degrade(&control->qp) != 1) return QOS_ERR_QP_DEGRADE;
  } else {
    if (QoS_Degrade(&control->i_period) != 1) return QOS_ERR_IPERIOD_DEGRADE;
    if (QoS_SetBest(&control->qp) != 1) return QOS_ERR_QP_RESET;
  }
  pack_and_call(control);
  return QOS_DONE;
}

int improve_step(QosVideoControl* control) {
  if (at_best(control->i_period) && at_best(control->qp)) {
    if (at_best(control->skip_frames)) return QOS_ERR_SKIP_BEST;
    if (QoS_Improve(&control->skip_frames) != 1) return QOS_ERR_SKIP_IMPROVE;
    if (QoS_SetWorst(&control->i_period) != 1) return QOS_ERR_IPERIOD_RESET;
    if (QoS_SetWorst(&control->qp) != 1) return QOS_ERR_QP_RESET;
  } else if (!at_best(control->qp)) {
    if (QoS_Improve(&control->qp) != 1) return QOS_ERR_QP_IMPROVE;
  } else {
    if (QoS_Improve(&control->i_period) != 1) return QOS_ERR_IPERIOD_IMPROVE;
    if (QoS_SetWorst(&control->qp) != 1) return QOS_ERR_QP_RESET;
  }
  pack_and_call(control);
  return QOS_DONE;
}

}  // namespace

extern "C" {

int QoS_Degrade(QosKeyParam* param) {
  if (!within(param)) return QOS_ERR_OUT_OF_BOUNDS_DEGRADE;
  param->value = param->value + param->step < param->worst ? param->value + param->step : param->worst;
  return 1;
}

int QoS_Improve(QosKeyParam* param) {
  if (!within(param)) return QOS_ERR_OUT_OF_BOUNDS_IMPROVE;
  param->value = param->value - param->step > param->best ? param->value - param->step : param->best;
  return 1;
}

int QoS_SetWorst(QosKeyParam* param) {
  if (!within(param)) return QOS_ERR_OUT_OF_BOUNDS_DEGRADE;
  param->value = param->worst;
  return 1;
}

int QoS_SetBest(QosKeyParam* param) {
  if (!within(param)) return QOS_ERR_OUT_OF_BOUNDS_IMPROVE;
  param->value = param->best;
  return 1;
}

int Initialize_QoS_Controller(MediaSession* session) {
  QosState& qos = session->qos;
  if (session->payload_type == kVideo) {
    qos.video_enabled = 1;
    qos.video_ssrc_known = 0;
    qos.video.skip_frames = QosKeyParam{0, 15, 0, 1};
    qos.video.i_period = QosKeyParam{5, 15, 1, 1};
    qos.video.qp = QosKeyParam{10, 20, 6, 2};
    qos.video.hook = session->codec_control;
  }
  if (is_audio(session->payload_type)) {
    qos.audio_enabled = 1;
    qos.audio_ssrc_known = 0;
    qos.audio.rate = 1;
  }
  qos.p_frame_size = 300;
  qos.i_frame_size = 1200;
  qos.bandwidth = session->bandwidth;
  qos.utilisation = 0;
  return 1;
}

int Validate_Receiver(MediaSession* session) {
  QosState& qos = session->qos;
  uint32_t sender = session->rtcp_recv ? session->rtcp_recv->ssrc : 0;
  uint32_t* known = nullptr;
  uint32_t* ssrc = nullptr;
  if (is_audio(session->payload_type)) {
    known = &qos.audio_ssrc_known;
    ssrc = &qos.audio_ssrc;
  } else if (session->payload_type == kVideo) {
    known = &qos.video_ssrc_known;
    ssrc = &qos.video_ssrc;
  } else {
    return QOS_DONE;
  }
  if (!*known) {
    *ssrc = sender;
    *known = 1;
    return QOS_DONE;
  }
  return *ssrc == sender ? QOS_DONE : QOS_ERR_OTHER_SSRC;
}

int Bandwidth_Utilization(MediaSession* session) {
  QosState& qos = session->qos;
  int32_t mediaRate = 0;
  if (session->payload_type == kVideo) {
    int32_t frameRate = 15 / (qos.video.skip_frames.value + 1);
    int32_t iFactor = frameRate / (qos.video.i_period.value + 1);
    int32_t videoBytes = iFactor >= 1 ? iFactor * qos.i_frame_size + (frameRate - iFactor) * qos.p_frame_size
                                      : frameRate * qos.p_frame_size + qos.i_frame_size;
    mediaRate = videoBytes * 8;
  } else {
    mediaRate = qos.audio.rate == 0 ? 6300 : 5300;
  }
  if (session->bandwidth == 0) session->bandwidth = 1;
  uint32_t utilisation = (static_cast<uint32_t>(mediaRate) * 256u) / session->bandwidth;
  qos.utilisation = static_cast<int32_t>(utilisation);
  if (session->payload_type == kVideo)
    qos.video.utilisation = qos.utilisation;
  else
    qos.audio.utilisation = qos.utilisation;
  return QOS_DONE;
}

int Get_Monitor_Parameters(MediaSession* session) {
  const RtcpContext* report = session->rtcp_recv;
  if (!report) return QOS_DONE;
  if (is_audio(session->payload_type)) {
    session->qos.audio.jitter = static_cast<int32_t>(report->jitter[0]);
    session->qos.audio.fraction_lost = report->fraction_lost[0];
  } else {
    session->qos.video.jitter = static_cast<int32_t>(report->jitter[0]);
    session->qos.video.fraction_lost = report->fraction_lost[0];
  }
  return QOS_DONE;
}

int Pack_QoS_Parameters(QosVideoControl* control) {
  control->packed.i_period = control->i_period.value;
  control->packed.skip_frames = control->skip_frames.value;
  control->packed.qp = control->qp.value;
  return QOS_DONE;
}

int MultiMedia_Video_Rate_Controller(QosVideoControl* control) {
  int32_t jitter = control->jitter, loss = control->fraction_lost, use = control->utilisation;
  if (jitter > kCongestedJitter || loss > kCongestedLoss) {
    int rc = degrade_step(control);
    if (rc != QOS_DONE) return rc;
  }
  if (jitter >= kCalmJitter && use >= kHalfUtilisation) return QOS_DONE;
  return improve_step(control);
}

int MultiMedia_Audio_Rate_Controller(QosAudioRecord*) { return QOS_DONE; }

int MultiMedia_QoS_Controller(MediaSession* session) {
  if (!session) return QOS_ERR_VALIDATE;
  if (Validate_Receiver(session) != QOS_DONE) {
    MEDIA_TRACE(kFile, kLevel, "QOS CONTROLLER: Validating Receiver Failed... Returning\n");
    return QOS_ERR_VALIDATE;
  }
  Bandwidth_Utilization(session);
  Get_Monitor_Parameters(session);
  if (session->payload_type == kVideo) {
    if (MultiMedia_Video_Rate_Controller(&session->qos.video) != QOS_DONE) return QOS_ERR_VIDEO_STEP;
  } else if (is_audio(session->payload_type)) {
    if (MultiMedia_Audio_Rate_Controller(&session->qos.audio) != QOS_DONE) return QOS_ERR_AUDIO_STEP;
  } else {
    return QOS_ERR_NO_RATE_STEP;
  }
  return QOS_DONE;
}

}  // extern "C"
