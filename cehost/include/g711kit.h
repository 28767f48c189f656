// The G.711 codec kit: a memory-table codec interface. The caller asks for the number of
// tables and their sizes, allocates them, and hands them to init; the tables hold the whole
// codec state and the kit allocates nothing. Every operation returns a negative value for
// failure.
//
// Encoding takes 20 ms of 16-bit PCM (320 bytes) and gives 160 bytes of G.711; with voice
// activity detection on, silence gives an 11-byte RFC 3389 comfort-noise frame (SID) when it
// starts and every 500 ms, and 0 bytes in between. Decoding always gives 320 bytes of PCM:
// speech for a G.711 payload (missing samples of a short payload concealed), comfort noise
// for a SID, and for an empty payload either more comfort noise (after a SID) or loss
// concealment (after speech).
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define G711KIT_VERSION "2.0"
#define G711KIT_NUM_MEMTABS 3

// Laws of the control records.
#define G711KIT_LAW_ALAW 1
#define G711KIT_LAW_ULAW 2

// Frames per call: two 10 ms frames, one 20 ms packet.
#define G711KIT_FRAMES_PER_CALL 2
#define G711KIT_PCM_BYTES 320  // 160 samples of 16-bit PCM
#define G711KIT_FRAME_BYTES 160
#define G711KIT_SID_BYTES 11   // level and ten reflection coefficients

// Failure results.
#define G711KIT_ERR_ARGUMENT (-1)  // a null pointer or a handle that is not the kit's
#define G711KIT_ERR_VERSION (-2)   // interface version other than "2.0"
#define G711KIT_ERR_LAW (-3)       // law other than 1 (A) or 2 (µ)
#define G711KIT_ERR_FRAMES (-4)    // frames per call other than 2
#define G711KIT_ERR_TABLE (-5)     // a memory table missing, too small or misaligned
#define G711KIT_ERR_LENGTH (-6)    // input length the operation does not take
#define G711KIT_ERR_CAPACITY (-7)  // output buffer too small
#define G711KIT_ERR_LIBRARY (-8)   // the codec library cannot be loaded

// Frame kinds written to G711DecoderControl.frame_kind by each decode.
#define G711KIT_FRAME_SPEECH 0
#define G711KIT_FRAME_CONCEALED 1
#define G711KIT_FRAME_COMFORT_NOISE 2

typedef void* G711KitHandle;

typedef struct G711KitMemTable {
  int32_t size;       // bytes
  int32_t alignment;  // bytes, a power of two
  void* base;         // memory the caller allocated
} G711KitMemTable;

typedef struct G711KitBuffer {
  int32_t length;    // bytes held (input) or produced (output)
  int32_t capacity;  // bytes the data can hold
  uint8_t* data;
} G711KitBuffer;

typedef struct G711EncoderControl {
  int32_t law;              // G711KIT_LAW_ALAW or G711KIT_LAW_ULAW
  int32_t vad;              // 1: voice activity detection and comfort noise on
  int32_t frames_per_call;  // 2
  int32_t frame_flag;       // written by encode: 1 speech, 0 not speech
} G711EncoderControl;

typedef struct G711DecoderControl {
  int32_t frame_flag;       // 1 for a gap (lost) frame, 0 otherwise; set before each decode
  int32_t law;              // G711KIT_LAW_ALAW or G711KIT_LAW_ULAW
  int32_t frames_per_call;  // 2
  int32_t frame_kind;       // written by decode: G711KIT_FRAME_*
  int32_t concealed;        // written by decode: samples made up by concealment
} G711DecoderControl;

// Number of memory tables (3).
int32_t G711Kit_NumMemTabs(void);
// Fill in size and alignment of the three tables of an encoder or a decoder; 0 or negative.
int32_t G711Kit_EncMemTabs(G711KitMemTable* tables);
int32_t G711Kit_DecMemTabs(G711KitMemTable* tables);
// Set up a codec in the caller's tables; 0 and *handle, or negative.
int32_t G711Kit_EncInit(const char* version, G711KitHandle* handle, G711EncoderControl* control,
                        G711KitMemTable* tables);
int32_t G711Kit_DecInit(const char* version, G711KitHandle* handle, G711DecoderControl* control,
                        G711KitMemTable* tables);
// Encode 320 bytes of PCM; returns the bytes produced (160, 11 or 0) or negative.
int32_t G711Kit_Encode(G711KitHandle handle, G711EncoderControl* control, const G711KitBuffer* in,
                       G711KitBuffer* out);
// Decode a payload of 0 to 160 bytes; returns 320 (bytes of PCM produced) or negative.
int32_t G711Kit_Decode(G711KitHandle handle, G711DecoderControl* control, const G711KitBuffer* in,
                       G711KitBuffer* out);
// End a codec; its tables may be freed afterwards. 0 or negative.
int32_t G711Kit_EncFree(G711KitHandle handle);
int32_t G711Kit_DecFree(G711KitHandle handle);

#ifdef __cplusplus
}  // extern "C"
#endif
