// The RTCP report timer of each enabled media session and the QoS controller that every
// received RTCP report feeds: the figures of the latest report per session, and for an
// H.263 session three encoder parameters stepped towards lower quality under congestion
// and back on recovery.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// QosError
#define QOS_DONE 1
// Failures are negative while QOS_DONE is 1, so both count as true in a plain condition; compare a
// result that carries these codes with QOS_DONE.
#define QOS_ERR_VALIDATE (-9001)
#define QOS_ERR_NO_RATE_STEP (-9002)
#define QOS_ERR_VIDEO_LOWEST (-9005)
#define QOS_ERR_IPERIOD_DEGRADE (-9006)
#define QOS_ERR_QP_DEGRADE (-9007)
#define QOS_ERR_SKIP_IMPROVE (-9008)
#define QOS_ERR_SKIP_BEST (-9009)
#define QOS_ERR_IPERIOD_IMPROVE (-9010)
#define QOS_ERR_QP_IMPROVE (-9011)
#define QOS_ERR_OTHER_SSRC (-9016)
#define QOS_ERR_VIDEO_STEP (-9018)
#define QOS_ERR_AUDIO_STEP (-9019)
#define QOS_ERR_OUT_OF_BOUNDS_IMPROVE (-9020)
#define QOS_ERR_OUT_OF_BOUNDS_DEGRADE (-9021)
#define QOS_ERR_IPERIOD_RESET (-9022)
#define QOS_ERR_QP_RESET (-9023)

// Both limits are signed and the type sets no order between them, so the better end may be the
// smaller number.
typedef struct QosKeyParam {
  int32_t value;
  int32_t worst;
  int32_t best;
  int32_t step;
} QosKeyParam;

// The field order differs from the skip_frames, i_period, qp order in QosVideoControl, so values
// have to be matched by name, not by position.
typedef struct QosPackedParams {
  int32_t i_period;
  int32_t skip_frames;
  int32_t qp;
} QosPackedParams;

typedef void (*QosCodecControlHook)(int32_t code, const QosPackedParams* params);

typedef struct QosVideoControl {
  int32_t jitter;
  int32_t fraction_lost;
  int32_t utilisation;
  QosPackedParams packed;
  QosCodecControlHook hook;
  QosKeyParam skip_frames;
  QosKeyParam i_period;
  QosKeyParam qp;
} QosVideoControl;

typedef struct QosAudioRecord {
  int32_t jitter;
  int32_t fraction_lost;
  int32_t utilisation;
  int32_t rate;
} QosAudioRecord;

typedef struct QosState {
  uint32_t video_enabled;
  // A separate flag, since zero is as possible an SSRC as any other 32-bit number.
  uint32_t video_ssrc_known;
  uint32_t video_ssrc;
  QosVideoControl video;
  uint32_t audio_enabled;
  uint32_t audio_ssrc_known;
  uint32_t audio_ssrc;
  QosAudioRecord audio;
  int32_t p_frame_size;
  int32_t i_frame_size;
  uint32_t bandwidth;
  int32_t utilisation;
} QosState;

struct MediaSession;

// Does nothing without a session, its report_timer record or a timer context; otherwise it arms
// under a new generation, which voids an expiry of an earlier arming.
void Generate_Report_Timer(struct MediaSession* session);
// The argument is the token of session index and generation built when the timer is armed, not a
// MediaSession pointer. A stale token also gives 0.
int RTCP_Generate_Report(void* session);
int Initialize_QoS_Controller(struct MediaSession* session);
int MultiMedia_QoS_Controller(struct MediaSession* session);
int Validate_Receiver(struct MediaSession* session);
int Bandwidth_Utilization(struct MediaSession* session);
int Get_Monitor_Parameters(struct MediaSession* session);
int MultiMedia_Video_Rate_Controller(QosVideoControl* control);
int MultiMedia_Audio_Rate_Controller(QosAudioRecord* audio);
int Pack_QoS_Parameters(QosVideoControl* control);
int QoS_Degrade(QosKeyParam* param);
int QoS_Improve(QosKeyParam* param);
int QoS_SetWorst(QosKeyParam* param);
int QoS_SetBest(QosKeyParam* param);

#ifdef __cplusplus
}
#endif
