"""The Python package against the built-in emulated instrument."""
import ctypes

import numpy as np
import pytest

import nalto
from nalto import _keplo

# Certified band positions of the polystyrene wavenumber standard (cm-1).
POLYSTYRENE = [3060.0, 2849.5, 1942.9, 1601.2, 1583.0, 1154.5, 1028.3, 906.7]


def test_record_layouts_match_the_c_interface():
    assert ctypes.sizeof(_keplo.VersionRec) == 120
    assert ctypes.sizeof(_keplo.ProgressRec) == 28
    assert ctypes.sizeof(_keplo.GpsRec) == 80
    assert ctypes.sizeof(_keplo.StatusRec) == 72


def test_targets_are_utf16_code_units():
    arr = _keplo._utf16("127.0.0.1:10001")
    assert ctypes.sizeof(type(arr)._type_) == 2
    assert [arr[i] for i in range(3)] == [ord("1"), ord("2"), ord("7")]
    assert arr[len("127.0.0.1:10001")] == 0


def test_bad_arguments_raise_at_once():
    with pytest.raises(ValueError):
        nalto.Instrument("carrier-pigeon").open()
    with pytest.raises(ValueError):
        nalto.Instrument("emulator", sample="granite")


def test_polystyrene_bands_at_their_certified_positions():
    with nalto.Instrument("emulator", sample=None) as ins:
        bg = ins.background(coadds=4)
        assert isinstance(bg.wavenumbers, np.ndarray) and isinstance(bg.values, np.ndarray)
        assert len(bg) == len(bg.wavenumbers) and bg.resolution == 4
        ins.set_sample("polystyrene")
        sp = ins.spectrum(coadds=4)
        step = abs(sp.wavenumbers[1] - sp.wavenumbers[0])
        a = sp.absorbance
        for band in POLYSTYRENE:
            near = np.abs(sp.wavenumbers - band) <= 6.0
            peak = sp.wavenumbers[near][np.argmax(a[near])]
            assert abs(peak - band) <= step, f"band {band}: peak at {peak}"
        with pytest.raises(nalto.NaltoError):
            sp.transmittance


def test_live_single_beams_and_errors_carry_the_sdk_message():
    with nalto.Instrument("emulator") as ins:
        beams = list(ins.live_single_beams(resolution=8, count=2))
        assert len(beams) == 2 and all(b.resolution == 8 for b in beams)
        with pytest.raises(nalto.NaltoError) as err:
            ins.spectrum(coadds=2, resolution=8)  # no background yet
        assert "no background" in str(err.value) and err.value.code == -3


def test_a_connection_that_fails_raises():
    # Nothing listens on this loopback port.
    with pytest.raises(nalto.NaltoError) as err:
        nalto.Instrument("tcp:127.0.0.1:1", timeout=5).open()
    assert err.value.function == "Keplo_Init"
