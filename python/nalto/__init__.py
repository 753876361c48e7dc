"""Python face of the Nalto FTIR spectrometer SDK.

Built on the flat C library (libkeplo) with ctypes and numpy only::

    import nalto
    with nalto.Instrument("emulator", sample="polystyrene") as ins:
        bg = ins.background(coadds=8)
        sp = ins.spectrum(coadds=8)
        print(sp.wavenumbers[:3], sp.absorbance[:3])

Targets: "emulator", "usb", "tcp:HOST[:PORT]", "serial:PATH" (or
"serial:N" for a port number), or "settings" to use the nalto.txt file
beside the program. One instrument may be open in a process at a time.
"""
from ._keplo import NaltoError, SingleBeam, Spectrum, Interferogram, Instrument

__all__ = ["NaltoError", "SingleBeam", "Spectrum", "Interferogram", "Instrument"]
