"""ctypes bindings of libkeplo and the Pythonic instrument over them."""
import ctypes
import os
import time

import numpy as np

from . import _paths

# ---------------------------------------------------------------- records

class VersionRec(ctypes.Structure):
    _fields_ = [
        ("Version", ctypes.c_int32), ("FirmwareVersion", ctypes.c_uint32),
        ("NaltoVersion", ctypes.c_uint32), ("SerialNumber", ctypes.c_int32),
        ("InstrumentType", ctypes.c_int32), ("SplTechCode", ctypes.c_int32),
        ("AtrCode", ctypes.c_int32), ("Reserved", ctypes.c_int32),
        ("LaserWavenumber", ctypes.c_double), ("PathLength", ctypes.c_double),
        ("PathLengthAdjust", ctypes.c_double), ("SerialText", ctypes.c_uint16 * 17),
        ("BoardRevs", ctypes.c_int32 * 4), ("UpdateVersion", ctypes.c_int32),
        ("BootVersion", ctypes.c_int32), ("FpgaVersion", ctypes.c_int32),
    ]


class StatusRec(ctypes.Structure):
    _fields_ = [
        ("Version", ctypes.c_int32), ("IrLevel", ctypes.c_int32), ("LaserLevel", ctypes.c_int32),
        ("Constant4", ctypes.c_int32), ("BatteryMinutes", ctypes.c_int32),
        ("BatteryChargePct", ctypes.c_int32), ("BatteryStatus", ctypes.c_int32),
        ("IrSrcCurrent", ctypes.c_float), ("IrSrcVoltage", ctypes.c_float),
        ("TecDeviceTemp", ctypes.c_float), ("CpuBoardTemp", ctypes.c_float),
        ("PowerBoardTemp", ctypes.c_float), ("TecDeviceTemp2", ctypes.c_float),
        ("ExtTemp0", ctypes.c_float), ("Status", ctypes.c_int32), ("StatusDetail", ctypes.c_int32),
        ("Battery2Minutes", ctypes.c_int32), ("Battery2ChargePct", ctypes.c_int32),
    ]


class ProgressRec(ctypes.Structure):
    _fields_ = [(n, ctypes.c_int32) for n in (
        "Size", "State", "CurrentScan", "TotalScans", "RejectedOfLast10", "LastScanState",
        "LastScanStateCount")]


class SystemTime(ctypes.Structure):
    _fields_ = [(n, ctypes.c_uint16) for n in (
        "Year", "Month", "DayOfWeek", "Day", "Hour", "Minute", "Second", "Milliseconds")]


class GpsRec(ctypes.Structure):
    _fields_ = [
        ("Version", ctypes.c_int32), ("Key1E01Low", ctypes.c_int32), ("Key1E01High", ctypes.c_int32),
        ("Time", SystemTime), ("Unset1", ctypes.c_int32), ("Value1", ctypes.c_double),
        ("Value2", ctypes.c_double), ("Value3", ctypes.c_float), ("Value4", ctypes.c_float),
        ("Bits0to3", ctypes.c_int32), ("Bits4to7", ctypes.c_int32), ("Bits8to13", ctypes.c_int32),
        ("Bits14to19", ctypes.c_int32), ("Value5", ctypes.c_float), ("Unset2", ctypes.c_int32),
    ]


# The record sizes are part of the C interface.
assert ctypes.sizeof(VersionRec) == 120
assert ctypes.sizeof(ProgressRec) == 28
assert ctypes.sizeof(GpsRec) == 80

# ---------------------------------------------------------------- library

_lib = ctypes.CDLL(_paths.library())

_D = ctypes.POINTER(ctypes.c_double)
_I = ctypes.POINTER(ctypes.c_int)
_F = ctypes.POINTER(ctypes.c_float)
_U16 = ctypes.POINTER(ctypes.c_uint16)
_signatures = {
    "Keplo_SetTargetDeviceUsb": [],
    "Keplo_SetTargetDeviceSerialPort": [ctypes.c_int],
    "Keplo_SetTargetDeviceNetwork": [_U16],
    "Keplo_SetTargetDeviceEmulator": [],
    "Keplo_SetTargetDeviceSerialPath": [ctypes.c_char_p],
    "Keplo_SetEmulatedSample": [ctypes.c_int],
    "Keplo_Init": [],
    "Keplo_Deinit": [],
    "Keplo_GetVersion": [_I, _I, _I],
    "Keplo_GetVersionEx": [ctypes.POINTER(VersionRec)],
    "Keplo_dptrStartSingleBeam": [ctypes.c_int, _D, _D, ctypes.c_int, ctypes.c_int, ctypes.c_int],
    "Keplo_dptrStartSpectrum": [ctypes.c_int, _D, _D, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int],
    "Keplo_StartCoaddedIgram": [ctypes.c_int, ctypes.c_int, ctypes.c_int],
    "Keplo_KillCollection": [],
    "Keplo_dptrGetSingleBeam": [_D, ctypes.c_int, _D, _D, _I],
    "Keplo_dptrGetBackground": [_D, ctypes.c_int, _D, _D, _I],
    "Keplo_dptrGetSpectrum": [_D, ctypes.c_int, _D, _D, _I],
    "Keplo_dptrGetCoaddedIgram": [_D, ctypes.c_int],
    "Keplo_dptrGetLiveSingleBeam": [ctypes.c_int, _D, ctypes.c_int, _D, _D, _I],
    "Keplo_dptrGetLiveSpectrum": [_D, _D, ctypes.c_int, ctypes.c_int, ctypes.c_int, _D, ctypes.c_int, _D, _D, _I],
    "Keplo_CheckProgressStruct": [ctypes.POINTER(ProgressRec)],
    "Keplo_GetStatusEx": [ctypes.POINTER(StatusRec)],
    "Keplo_GetGpsData": [ctypes.POINTER(GpsRec)],
}
for _name, _args in _signatures.items():
    _fn = getattr(_lib, _name)
    _fn.argtypes = _args
    _fn.restype = ctypes.c_int

_MESSAGES = {
    -1: "no instrument, a null argument, or the request was refused",
    -2: "invalid argument (resolution must be 2, 4, 8 or 16) or the connection failed",
    -3: "the instrument is busy, or there is no background yet",
    -4: "no data to return, or the background has another resolution",
    -5: "a live spectrum needs a background first",
    -9: "the array is too small",
    -11: "the instrument is not connected and ready",
}

_SAMPLES = {None: 0, "none": 0, "polystyrene": 1}
_MODES = {"absorbance": 2, "transmittance": 128}


class NaltoError(RuntimeError):
    """A failure reported by the SDK: the function, its code and its meaning."""

    def __init__(self, function, code, detail=None):
        self.function = function
        self.code = code
        text = detail or _MESSAGES.get(code, "failed")
        super().__init__(f"{function}: {text} (code {code})")


class _Curve:
    def __init__(self, wavenumbers, values, resolution):
        self.wavenumbers = wavenumbers
        self.values = values
        self.resolution = resolution

    def __len__(self):
        return len(self.values)


class SingleBeam(_Curve):
    """A coadded single-beam spectrum: wavenumbers (cm-1) and intensities."""


class Spectrum(_Curve):
    """A spectrum ratioed against the background."""

    def __init__(self, wavenumbers, values, resolution, mode):
        super().__init__(wavenumbers, values, resolution)
        self.mode = mode

    @property
    def absorbance(self):
        if self.mode != "absorbance":
            raise NaltoError("Spectrum.absorbance", -1, "this spectrum holds transmittance")
        return self.values

    @property
    def transmittance(self):
        if self.mode != "transmittance":
            raise NaltoError("Spectrum.transmittance", -1, "this spectrum holds absorbance")
        return self.values


class Interferogram:
    """A coadded interferogram: its points as a numpy array."""

    def __init__(self, values):
        self.values = values


def _utf16(text):
    units = text.encode("utf-16-le")
    arr = (ctypes.c_uint16 * (len(units) // 2 + 1))()
    for i in range(len(units) // 2):
        arr[i] = units[2 * i] | (units[2 * i + 1] << 8)
    return arr


class Instrument:
    """One instrument, opened with `with` (or open()/close())."""

    def __init__(self, target="emulator", sample=None, start=400.0, end=4000.0, timeout=300.0):
        if sample not in _SAMPLES:
            raise ValueError(f"sample must be one of {sorted(k for k in _SAMPLES if k)}")
        self.target = target
        self.sample = sample
        self.start = float(start)
        self.end = float(end)
        self.timeout = float(timeout)
        self._open = False
        self._keep = None

    # -- life cycle
    def open(self):
        t = self.target
        if t == "emulator":
            _lib.Keplo_SetTargetDeviceEmulator()
        elif t == "usb":
            _lib.Keplo_SetTargetDeviceUsb()
        elif t.startswith("tcp:"):
            self._keep = _utf16(t[4:])
            _lib.Keplo_SetTargetDeviceNetwork(self._keep)
        elif t.startswith("serial:"):
            where = t[7:]
            if where.isdigit():
                _lib.Keplo_SetTargetDeviceSerialPort(int(where))
            elif _lib.Keplo_SetTargetDeviceSerialPath(where.encode()) != 0:
                raise ValueError("serial: needs a device path or a port number")
        elif t != "settings":
            raise ValueError(f"unknown target {t!r}: emulator, usb, tcp:HOST[:PORT], serial:PATH, settings")
        _lib.Keplo_SetEmulatedSample(_SAMPLES[self.sample])
        rc = _lib.Keplo_Init()
        if rc != 0:
            _lib.Keplo_Deinit()
            raise NaltoError("Keplo_Init", rc, f"cannot connect to {t}")
        self._open = True
        return self

    def close(self):
        if self._open:
            _lib.Keplo_Deinit()
            self._open = False

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.close()
        return False

    # -- what is in the beam (the emulated instrument only)
    def set_sample(self, sample):
        if sample not in _SAMPLES:
            raise ValueError(f"sample must be one of {sorted(k for k in _SAMPLES if k)}")
        self.sample = sample
        _lib.Keplo_SetEmulatedSample(_SAMPLES[sample])

    # -- collections
    def _wait(self, what):
        rec = ProgressRec()
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            _lib.Keplo_CheckProgressStruct(ctypes.byref(rec))
            if rec.State == 2:
                return
            if rec.State == 4:
                raise NaltoError(what, -4, "the collection ended in error")
            if rec.State == 0:
                raise NaltoError(what, -1, "the collection was stopped")
            time.sleep(0.05)
        _lib.Keplo_KillCollection()
        raise NaltoError(what, -4, f"no result within {self.timeout:.0f} s")

    def _read(self, reader, name, cls, *extra):
        n = reader(None, 0, None, None, None)
        if n <= 0:
            raise NaltoError(name, n if n < 0 else -4)
        values = np.empty(n, dtype=np.float64)
        first, last, res = ctypes.c_double(), ctypes.c_double(), ctypes.c_int()
        got = reader(values.ctypes.data_as(_D), n, ctypes.byref(first), ctypes.byref(last), ctypes.byref(res))
        if got < 0:
            raise NaltoError(name, got)
        values = values[:got]
        x = np.linspace(first.value, last.value, got)
        return cls(x, values, res.value, *extra)

    def _collect_single_beam(self, coadds, resolution, background):
        s, e = ctypes.c_double(self.start), ctypes.c_double(self.end)
        rc = _lib.Keplo_dptrStartSingleBeam(coadds, ctypes.byref(s), ctypes.byref(e), resolution,
                                             1 if background else 0, 0)
        if rc < 0:
            raise NaltoError("Keplo_dptrStartSingleBeam", rc)
        self._wait("Keplo_dptrStartSingleBeam")

    def background(self, coadds=8, resolution=4):
        """Collects a coadded background single beam and keeps it for spectra."""
        self._collect_single_beam(coadds, resolution, True)
        return self._read(_lib.Keplo_dptrGetBackground, "Keplo_dptrGetBackground", SingleBeam)

    def single_beam(self, coadds=8, resolution=4):
        self._collect_single_beam(coadds, resolution, False)
        return self._read(_lib.Keplo_dptrGetSingleBeam, "Keplo_dptrGetSingleBeam", SingleBeam)

    def spectrum(self, coadds=8, resolution=4, mode="absorbance"):
        """Collects a coadded sample and ratios it against the background."""
        if mode not in _MODES:
            raise ValueError("mode is 'absorbance' or 'transmittance'")
        s, e = ctypes.c_double(self.start), ctypes.c_double(self.end)
        rc = _lib.Keplo_dptrStartSpectrum(coadds, ctypes.byref(s), ctypes.byref(e), resolution, 0,
                                           _MODES[mode], 0)
        if rc < 0:
            raise NaltoError("Keplo_dptrStartSpectrum", rc)
        self._wait("Keplo_dptrStartSpectrum")
        return self._read(_lib.Keplo_dptrGetSpectrum, "Keplo_dptrGetSpectrum", Spectrum, mode)

    def interferogram(self, coadds=8, resolution=4, phase_points=512):
        rc = _lib.Keplo_StartCoaddedIgram(coadds, resolution, phase_points)
        if rc != 0:
            raise NaltoError("Keplo_StartCoaddedIgram", rc if rc < 0 else -3)
        self._wait("Keplo_StartCoaddedIgram")
        n = _lib.Keplo_dptrGetCoaddedIgram(None, 0) - 100
        values = np.empty(max(n, 0), dtype=np.float64)
        got = _lib.Keplo_dptrGetCoaddedIgram(values.ctypes.data_as(_D), len(values))
        if got < 0:
            raise NaltoError("Keplo_dptrGetCoaddedIgram", got)
        return Interferogram(values[:got])

    # -- live data
    def live_single_beams(self, resolution=4, count=None):
        """Yields the single beam of every scan as it arrives."""
        # The instrument's grid can be finer than half the resolution: room
        # for any single beam.
        n_max = 1 << 16
        i = 0
        while count is None or i < count:
            values = np.empty(n_max, dtype=np.float64)
            s, e, res = ctypes.c_double(self.start), ctypes.c_double(self.end), ctypes.c_int()
            got = _lib.Keplo_dptrGetLiveSingleBeam(resolution, values.ctypes.data_as(_D), n_max,
                                                   ctypes.byref(s), ctypes.byref(e), ctypes.byref(res))
            if got < 0:
                raise NaltoError("Keplo_dptrGetLiveSingleBeam", got)
            yield SingleBeam(np.linspace(s.value, e.value, got), values[:got], res.value)
            i += 1

    def live_spectra(self, resolution=4, count=None, mode="absorbance"):
        """Yields a spectrum of every scan against the background."""
        n_max = 1 << 16
        i = 0
        while count is None or i < count:
            values = np.empty(n_max, dtype=np.float64)
            s, e = ctypes.c_double(self.start), ctypes.c_double(self.end)
            os_, oe, res = ctypes.c_double(), ctypes.c_double(), ctypes.c_int()
            got = _lib.Keplo_dptrGetLiveSpectrum(ctypes.byref(s), ctypes.byref(e), resolution, 0, _MODES[mode],
                                                 values.ctypes.data_as(_D), n_max, ctypes.byref(os_),
                                                 ctypes.byref(oe), ctypes.byref(res))
            if got < 0:
                raise NaltoError("Keplo_dptrGetLiveSpectrum", got)
            yield Spectrum(np.linspace(os_.value, oe.value, got), values[:got], res.value, mode)
            i += 1

    # -- identity and status
    def version(self):
        rec = VersionRec()
        rec.Version = 103
        rc = _lib.Keplo_GetVersionEx(ctypes.byref(rec))
        if rc != 0:
            raise NaltoError("Keplo_GetVersionEx", rc)
        serial = "".join(chr(c) for c in rec.SerialText if c)
        return {"firmware": rec.FirmwareVersion, "library": rec.NaltoVersion, "serial": serial,
                "instrument_type": rec.InstrumentType, "laser_wavenumber": rec.LaserWavenumber}

    def status(self):
        rec = StatusRec()
        rec.Version = 103
        rc = _lib.Keplo_GetStatusEx(ctypes.byref(rec))
        if rc < 0:
            raise NaltoError("Keplo_GetStatusEx", rc)
        return {name: getattr(rec, name) for name, _ in StatusRec._fields_ if name != "Version"}
