/* Leaves main with the instrument connected and a collection running: the
 * library's teardown at exit must end it before the instrument library's
 * own objects are gone. Exit status 0 when the process ended cleanly. */
#include <keplo/Keplo.h>

#include <time.h>

int main(void) {
  Keplo_SetTargetDeviceEmulator();
  if (Keplo_Init() != 0) return 2;
  double start = 400.0, end = 4000.0;
  if (Keplo_dptrStartSingleBeam(4, &start, &end, 4, 1, 0) <= 0) return 3;
  struct timespec t = {0, 600 * 1000 * 1000};
  nanosleep(&t, NULL);
  return 0;
}
