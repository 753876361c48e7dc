#ifndef KEPLO_KEPLO_H
#define KEPLO_KEPLO_H
/*
 * Keplo: the flat C interface of the Nalto SDK.
 *
 * One global instrument per process, created by Keplo_Init and destroyed by
 * Keplo_Deinit (or when the library is unloaded). Every function other than
 * the target selection, Keplo_Init, Keplo_Deinit and Keplo_GetVersion first
 * checks that the instrument exists and returns its documented
 * "no instrument" result when it does not.
 *
 * Return codes used across the functions: -1 no instrument, null argument or
 * refused; -2 invalid argument (resolution, null record); -3 busy or no
 * background; -4 no data to return or background resolution mismatch;
 * -5 no background for a live spectrum; -9 array too small; -11 not
 * connected and ready. The result readers return 0 (not -1) when there is
 * no instrument.
 *
 * Usable from C and C++. Network targets and names are UTF-16 text
 * (16-bit code units, NUL-terminated): build them as arrays of uint16_t.
 *
 * Known behaviour kept for existing callers: Keplo_GetVersion reports the
 * constants 1522 and 12345 in its second and third outputs; reading a status
 * of 4096 (shutting down) through Keplo_GetStatusEx or Keplo_GetStatus turns
 * the stored status into 256 (connection lost).
 *
 * This SDK's extensions (not part of the classic 62 functions) are marked
 * "Extension" below: handles a C, ctypes or other foreign caller can create,
 * wait on and destroy (events, notification windows), an emulator target and
 * the emulated sample, and serial targets given as device paths.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KEPLO_BUILDING)
#define KEPLO_API __attribute__((visibility("default")))
#else
#define KEPLO_API
#endif

/* Opaque handles. A KeploWindow is a notification window: a thread-safe
 * queue of posted messages that the caller pumps with Keplo_WindowGetMessage.
 * A KeploEvent is an auto-reset event backed by an eventfd. */
typedef struct KeploWindow KeploWindow;
typedef struct KeploEvent KeploEvent;

/* Status codes posted as WPARAM of the "WM_FTIR_STATUS" message and
 * returned in the status records. */
#define KEPLO_STATUS_NOT_CONNECTED 1
#define KEPLO_STATUS_READY 2
#define KEPLO_STATUS_CONNECTION_LOST 256
#define KEPLO_STATUS_SHUTTING_DOWN 4096
#define KEPLO_STATUS_SPLTECH_CHANGED 0x8000
/* Status details with KEPLO_STATUS_SHUTTING_DOWN. */
#define KEPLO_DETAIL_USER_BUTTON 1
#define KEPLO_DETAIL_BATTERY_CRITICAL 16

/* Collection states (Keplo_CheckProgressEx, the progress record). */
#define KEPLO_STATE_INIT 0
#define KEPLO_STATE_COLLECTING 1
#define KEPLO_STATE_DATA_READY 2
#define KEPLO_STATE_ABORTING 3
#define KEPLO_STATE_ERROR 4

/* Spectrum modes. */
#define KEPLO_MODE_ABSORBANCE 2
#define KEPLO_MODE_TRANSMITTANCE 128
#define KEPLO_MODE_TRANSMITTANCE2 129

/* Status record (Keplo_GetStatusEx). Set Version first (100..103; any other
 * value is treated as 102). Fields beyond the version are neither read nor
 * written. */
typedef struct KeploStatusRec {
  int32_t Version;
  int32_t IrLevel;
  int32_t LaserLevel;
  int32_t Constant4;
  int32_t BatteryMinutes;
  int32_t BatteryChargePct;
  int32_t BatteryStatus;
  float IrSrcCurrent;
  float IrSrcVoltage;
  float TecDeviceTemp;
  float CpuBoardTemp;
  float PowerBoardTemp;
  float TecDeviceTemp2;
  float ExtTemp0;
  /* Version 102 and above. */
  int32_t Status;
  int32_t StatusDetail;
  /* Version 103. */
  int32_t Battery2Minutes;
  int32_t Battery2ChargePct;
} KeploStatusRec;

/* Version record (Keplo_GetVersionEx, 120 bytes; Version 100..103). */
typedef struct KeploVersionRec {
  int32_t Version;
  uint32_t FirmwareVersion; /* major << 24 | minor << 16 | build << 8 | revision */
  uint32_t NaltoVersion;
  int32_t SerialNumber;
  int32_t InstrumentType;
  int32_t SplTechCode;
  int32_t AtrCode;
  int32_t Reserved;
  double LaserWavenumber;
  double PathLength;
  double PathLengthAdjust;
  /* Version 101 and above: the serial text, UTF-16. */
  uint16_t SerialText[17];
  /* Version 102 and above: the four board revision bytes, high byte first. */
  int32_t BoardRevs[4];
  /* Version 103: major * 100 + minor each. */
  int32_t UpdateVersion;
  int32_t BootVersion;
  int32_t FpgaVersion;
} KeploVersionRec;

/* Instrument information record (Keplo_GetInstrumentInfo; Version 100 or
 * 101). */
typedef struct KeploInstrumentInfoRec {
  int32_t Version;
  int32_t InstrumentType;
  int32_t ModulatorType;
  int32_t Key1161Low;
  int32_t Key1161Byte1;
  int32_t Key1171;
  int32_t Key1181;
  int32_t Key1191;
  float LaserWavenumber;
  float LaserTempSlope;
  float LaserTempIntercept;
  int32_t TechSerialNumber;
  int32_t TechType;
  int32_t TechSubField1;
  int32_t TechSubField2;
  int32_t TechSubField3;
  int32_t Reserved;
  int32_t Key1351;
  float PathLength0;
  float PathLength1;
  float PathLength2;
  float TechFloat1;
  float TechFloat2;
  float TechFloat3;
} KeploInstrumentInfoRec;

/* Sampling-technique record (Keplo_SetSplTechInfo; Version 100 or 101). */
typedef struct KeploSplTechRec {
  int32_t Version;
  int32_t SerialNumber;
  int32_t Type;
  int32_t SubField1;
  int32_t SubField2;
  int32_t SubField3;
  int32_t Unused;
  int32_t Key1351;
  float Float1;
  float Float2;
  float Float3;
} KeploSplTechRec;
/* Flags of Keplo_SetSplTechInfo: which fields replace the instrument's. */
#define KEPLO_SPLTECH_SERIAL 0x1
#define KEPLO_SPLTECH_TYPE 0x2
#define KEPLO_SPLTECH_SUB1 0x10
#define KEPLO_SPLTECH_SUB2 0x20
#define KEPLO_SPLTECH_SUB3 0x40
#define KEPLO_SPLTECH_KEY1351 0x100
#define KEPLO_SPLTECH_FLOAT1 0x1000
#define KEPLO_SPLTECH_FLOAT2 0x2000
#define KEPLO_SPLTECH_FLOAT3 0x4000

/* Progress record (Keplo_CheckProgressStruct, 28 bytes). */
typedef struct KeploProgressRec {
  int32_t Size;
  int32_t State;
  int32_t CurrentScan;
  int32_t TotalScans;
  int32_t RejectedOfLast10;
  int32_t LastScanState;
  int32_t LastScanStateCount;
} KeploProgressRec;

/* Synchronised values record (Keplo_GetSyncdVals; Version at least 101). */
typedef struct KeploSyncdValsRec {
  int32_t Version;
  int32_t Valid;
  float Value1;
  float AdjLaserFreq;
  float Value3;
  float Value4;
  /* Version 102 and above. */
  int32_t HwFeatureBit0;
} KeploSyncdValsRec;

/* Calendar time in the classic 16-bit-field layout. */
typedef struct KeploSystemTime {
  uint16_t Year;
  uint16_t Month;
  uint16_t DayOfWeek;
  uint16_t Day;
  uint16_t Hour;
  uint16_t Minute;
  uint16_t Second;
  uint16_t Milliseconds;
} KeploSystemTime;

/* GPS record (Keplo_GetGpsData, 80 bytes). */
typedef struct KeploGpsRec {
  int32_t Version;
  int32_t Key1E01Low;
  int32_t Key1E01High;
  KeploSystemTime Time;
  int32_t Unset1;
  double Value1;
  double Value2;
  float Value3;
  float Value4;
  int32_t Bits0to3;
  int32_t Bits4to7;
  int32_t Bits8to13;
  int32_t Bits14to19;
  float Value5;
  int32_t Unset2;
} KeploGpsRec;

/* ---- Target selection and life cycle ---- */
KEPLO_API int Keplo_SetTargetDeviceUsb(void);
KEPLO_API int Keplo_SetTargetDeviceSerialPort(int port);
KEPLO_API int Keplo_SetTargetDeviceNetwork(const uint16_t* address);
KEPLO_API int Keplo_SetTargetDeviceRidgel(const uint16_t* name);
KEPLO_API int Keplo_Init(void);
KEPLO_API int Keplo_Deinit(void);
KEPLO_API int Keplo_GetVersion(int* naltoVersion, int* a, int* b);
KEPLO_API int Keplo_GetVersionEx(KeploVersionRec* rec);

/* ---- Notification registration ---- */
KEPLO_API int Keplo_RegisterStatus(KeploWindow* window, unsigned int* message);
KEPLO_API int Keplo_RegisterStatusEvents(KeploEvent* event);
KEPLO_API int Keplo_RegisterButton1(KeploWindow* window, unsigned int* message);
KEPLO_API int Keplo_RegisterButton2(KeploWindow* window, unsigned int* message);

/* ---- Collections and results ----
 * The start functions return the point count of the range at half the
 * resolution (|end - start| / (resolution / 2) + 1). The instrument's own
 * grid is usually finer: ask a reader with a null array for the exact count
 * of what it will copy, then pass an array at least that long (a shorter one
 * gives -9 and nothing is copied). */
KEPLO_API int Keplo_dptrStartSingleBeam(int coadds, double* start, double* end, int resolution,
                                        int background, int clean);
KEPLO_API int Keplo_dptrStartSpectrum(int coadds, double* start, double* end, int resolution, int ignored,
                                      int spectrumMode, int flag);
KEPLO_API int Keplo_StartCoaddedIgram(int coadds, int resolution, int phasePoints);
KEPLO_API int Keplo_StartCoaddedIgramNotify(int coadds, int resolution, int phasePoints, KeploEvent* event);
KEPLO_API int Keplo_KillCollection(void);
KEPLO_API int Keplo_dptrGetSingleBeam(double* array, int length, double* start, double* end, int* resolution);
KEPLO_API int Keplo_dptrGetBackground(double* array, int length, double* start, double* end, int* resolution);
KEPLO_API int Keplo_dptrGetClean(double* array, int length, double* start, double* end, int* resolution);
KEPLO_API int Keplo_dptrGetSpectrum(double* array, int length, double* start, double* end, int* resolution);
KEPLO_API int Keplo_dptrSetBackground(double* data, int count, double* start, double* end, int resolution);
KEPLO_API int Keplo_dptrGetCoaddedIgram(double* array, int length);
KEPLO_API int Keplo_dptrGetRatioSpectrum(double* a, double* b, double* out, int count, int mode);

/* ---- Live data (each call blocks until data arrives) ---- */
KEPLO_API int Keplo_dptrGetLiveSingleBeam(int resolution, double* array, int length, double* start,
                                          double* end, int* outResolution);
KEPLO_API int Keplo_dptrGetLiveSpectrum(double* start, double* end, int resolution, int ignored,
                                        int spectrumMode, double* array, int length, double* outStart,
                                        double* outEnd, int* outResolution);
KEPLO_API int Keplo_dptrGetLiveIGram(int resolution, double* array, int length, int* firstIndex,
                                     int* lastIndex, int* outResolution);
KEPLO_API int Keplo_GetLiveRawData(int resolution, int* irArray, int* irLength, int* laserArray,
                                   int* laserLength);
KEPLO_API int Keplo_GetDbgData2(int resolution, int* irArray, int* irLength, int* laserArray,
                                int* laserLength, int* encoderArray, int* encoderLength, int* encoderExtra);

/* ---- Progress and status ---- */
KEPLO_API int Keplo_CheckProgress(int* current, int* total);
KEPLO_API int Keplo_CheckProgressEx(int* current, int* total, int* rejects);
KEPLO_API int Keplo_CheckProgressStruct(KeploProgressRec* rec);
KEPLO_API int Keplo_GetStatus(int* irLevel, float* batteryMinutes, float* irSrcCurrent, float* irSrcVoltage,
                              int* laserLevel, float* tecTemp);
KEPLO_API int Keplo_GetStatusEx(KeploStatusRec* rec);
KEPLO_API int Keplo_GetSyncdVals(KeploSyncdValsRec* rec);

/* ---- Settings and hardware ---- */
KEPLO_API int Keplo_SetComputeParams(int phasePoints, int phaseType, int phaseApod, int apod, int zeroFill,
                                     int offsetCorr);
KEPLO_API int Keplo_SetBandwidthMode(int mode);
KEPLO_API int Keplo_GetInstrumentInfo(KeploInstrumentInfoRec* rec);
KEPLO_API int Keplo_SetSplTechInfo(KeploSplTechRec* rec, int flags);
KEPLO_API int Keplo_GetLaserWaveNumber(float* wavenumber);
KEPLO_API int Keplo_SetLaserWaveNumber(float* wavenumber);
KEPLO_API int Keplo_GetLaserTempCompVals(float* slope, float* intercept);
KEPLO_API int Keplo_SetLaserTempCompVals(float* slope, float* intercept);
KEPLO_API int Keplo_EnableLaserTempCompensation(int enable);
KEPLO_API int Keplo_SetLaserStandardizationType(int type);
KEPLO_API int Keplo_SetPathlen(float* length);
KEPLO_API int Keplo_SetPathlenByIndex(int index, float* length);
KEPLO_API int Keplo_GetPathlenEx(int* version, double* length);
KEPLO_API int Keplo_GetIrGain(int* gain);
KEPLO_API int Keplo_SetIrGain(int gain, int persist);
KEPLO_API int Keplo_SetAppLedState(int state);
/* The five network configuration sections, in their wire order; a null
 * pointer skips its section on read. Layouts: <nalto/InstrumentRecords.h>
 * (NetConfig records); C callers pass buffers of those sizes. */
KEPLO_API int Keplo_GetNetConfig(void* netSettings, void* addr1, void* addr2, void* wifiSecurity,
                                 void* wifiEnterprise);
KEPLO_API int Keplo_SetNetConfig(void* netSettings, void* addr1, void* addr2, void* wifiSecurity,
                                 void* wifiEnterprise);
KEPLO_API int Keplo_GetOemNvmemData(unsigned char* data, int length);
KEPLO_API int Keplo_SetOemNvmemData(unsigned char* data, int length);
KEPLO_API int Keplo_I2cAdc_GetReadings(int* values);
KEPLO_API int Keplo_I2cIo_SetPinDirs(int value);
KEPLO_API int Keplo_I2cIo_SetPinVals(int value);
KEPLO_API int Keplo_I2cIo_GetPinVals(int* value);
KEPLO_API int Keplo_GetExtTemps(float* t0, float* t1, float* t2, float* t3);
KEPLO_API int Keplo_GetExtTemp(float* t);
KEPLO_API int Keplo_GetGpsData(KeploGpsRec* rec);

/* ---- Extension: handles for foreign callers ---- */
/* Creates an auto-reset event (initially not set); null on failure. */
KEPLO_API KeploEvent* Keplo_EventCreate(void);
/* Sets the event; waking one wait. */
KEPLO_API int Keplo_EventSet(KeploEvent* event);
/* Waits up to timeoutMs (negative: without limit); 1 when the event was set
 * (and is now reset), 0 on timeout, -1 for a null event. */
KEPLO_API int Keplo_EventWait(KeploEvent* event, int timeoutMs);
/* The event's file descriptor, readable while the event is set (for poll or
 * select); -1 for a null event. */
KEPLO_API int Keplo_EventFd(KeploEvent* event);
KEPLO_API void Keplo_EventDestroy(KeploEvent* event);

/* Creates a notification window; null on failure. */
KEPLO_API KeploWindow* Keplo_WindowCreate(void);
/* Takes the oldest posted message, waiting up to timeoutMs (negative:
 * without limit): 1 with the message, 0 on timeout, -1 for a null window.
 * Any output may be null. */
KEPLO_API int Keplo_WindowGetMessage(KeploWindow* window, int timeoutMs, unsigned int* message,
                                     uintptr_t* wParam, intptr_t* lParam);
KEPLO_API void Keplo_WindowDestroy(KeploWindow* window);
/* The number of a registered message name ("WM_FTIR_STATUS",
 * "WM_Q8VOR_BUTTON1", "WM_Q8VOR_BUTTON2"); 0 for a null name. */
KEPLO_API unsigned int Keplo_RegisterWindowMessage(const char* name);

/* ---- Extension: targets ---- */
/* Pending target: the built-in emulated instrument (the settings-file form is
 * "if = emulator"). */
KEPLO_API int Keplo_SetTargetDeviceEmulator(void);
/* Pending target: a serial or Bluetooth port given by its device path
 * (for example /dev/rfcomm0 or /dev/ttyUSB0); -1 for a null or empty path. */
KEPLO_API int Keplo_SetTargetDeviceSerialPath(const char* path);
/* What the emulated instrument has in its beam: 0 nothing, 1 a polystyrene
 * film. Applies at once and to later connections; -1 for an unknown sample. */
KEPLO_API int Keplo_SetEmulatedSample(int sample);

#ifdef __cplusplus
}
#endif

#endif /* KEPLO_KEPLO_H */
