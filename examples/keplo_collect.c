/* Collects a background and a polystyrene absorbance spectrum from the
 * built-in emulated instrument through the flat C interface alone. */
#include <keplo/Keplo.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static void Sleep100ms(void) {
  struct timespec t = {0, 100 * 1000 * 1000};
  nanosleep(&t, NULL);
}

/* Waits until the running collection has its result: 0, or -1. */
static int WaitForResult(void) {
  KeploProgressRec progress;
  for (int i = 0; i < 1200; ++i) {
    Keplo_CheckProgressStruct(&progress);
    if (progress.State == KEPLO_STATE_DATA_READY) return 0;
    if (progress.State != KEPLO_STATE_COLLECTING) return -1;
    Sleep100ms();
  }
  return -1;
}

int main(void) {
  Keplo_SetTargetDeviceEmulator();
  if (Keplo_Init() != 0) {
    fprintf(stderr, "cannot connect to the emulated instrument\n");
    return 1;
  }
  double start = 400.0, end = 4000.0;
  /* Empty beam: the background, 8 scans coadded at 4 cm-1. */
  Keplo_SetEmulatedSample(0);
  int points = Keplo_dptrStartSingleBeam(8, &start, &end, 4, 1, 0);
  if (points <= 0 || WaitForResult() != 0) {
    fprintf(stderr, "background failed (%d)\n", points);
    Keplo_Deinit();
    return 2;
  }
  /* A polystyrene film in the beam: the sample, ratioed into absorbance. */
  Keplo_SetEmulatedSample(1);
  points = Keplo_dptrStartSpectrum(8, &start, &end, 4, 0, KEPLO_MODE_ABSORBANCE, 0);
  if (points <= 0 || WaitForResult() != 0) {
    fprintf(stderr, "spectrum failed (%d)\n", points);
    Keplo_Deinit();
    return 3;
  }
  /* A null array asks for the exact count of the spectrum's range. */
  double first = 0.0, last = 0.0;
  int resolution = 0;
  int n = Keplo_dptrGetSpectrum(NULL, 0, &first, &last, &resolution);
  double* absorbance = n > 1 ? malloc((size_t)n * sizeof(double)) : NULL;
  if (absorbance) n = Keplo_dptrGetSpectrum(absorbance, n, &first, &last, &resolution);
  if (!absorbance || n < 2) {
    fprintf(stderr, "no spectrum (%d)\n", n);
    free(absorbance);
    Keplo_Deinit();
    return 4;
  }
  const double step = (last - first) / (n - 1);
  const int at1601 = (int)((1601.2 - first) / step + 0.5);
  printf("%d points, %.1f to %.1f cm-1 at %d cm-1; absorbance at 1601.2 cm-1: %.4f\n", n, first,
         last, resolution, absorbance[at1601]);
  free(absorbance);
  Keplo_Deinit();
  return 0;
}
