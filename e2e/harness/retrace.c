/* A display retrace for the native 64-bit Wine on Xvfb, loaded with LD_PRELOAD.
 *
 * The program presents once per vertical retrace, but Xvfb has no retrace: its swaps
 * return at once and the 64-bit build draws as many frames as the machine allows, each
 * on every core through the software renderer, while a test needs a few. Here each swap
 * returns no sooner than one period after the last one, as on a display of that rate.
 *
 * Wine takes glXGetProcAddressARB from the GL library with dlsym on the library's handle,
 * past any preloaded definition, and looks glXSwapBuffers up with it. So dlsym is taken
 * over for those two names, and defers to the real one for every other. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <time.h>

typedef void (*SwapFunction)(void *display, unsigned long drawable);
typedef void *(*DlsymFunction)(void *handle, const char *name);
typedef void *(*GetProcAddressFunction)(const unsigned char *name);

static SwapFunction g_realSwap;
static GetProcAddressFunction g_realGetProcAddress;
static struct timespec g_nextSwap;

static DlsymFunction RealDlsym(void) {
  static DlsymFunction real;
  if (!real) real = (DlsymFunction)dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34");
  if (!real) real = (DlsymFunction)dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5");
  return real;
}

/* A slow display's rate: enough for every wait of the tests (a few frames each), and it
 * leaves the cores to the emulated program and the other runs. */
static const long kPeriodNanoseconds = 1000000000L / 20;

static void PacedSwap(void *display, unsigned long drawable) {
  g_realSwap(display, drawable);
  /* Frames never bunch up after a slow one: the next swap is due one period from the
   * later of this one and its due time. */
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (now.tv_sec > g_nextSwap.tv_sec ||
      (now.tv_sec == g_nextSwap.tv_sec && now.tv_nsec > g_nextSwap.tv_nsec))
    g_nextSwap = now;
  else
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &g_nextSwap, NULL);
  long nanoseconds = g_nextSwap.tv_nsec + kPeriodNanoseconds;
  g_nextSwap.tv_sec += nanoseconds / 1000000000L;
  g_nextSwap.tv_nsec = nanoseconds % 1000000000L;
}

static void *Paced(const char *name, void *found) {
  if (!found || strcmp(name, "glXSwapBuffers") != 0) return found;
  g_realSwap = (SwapFunction)found;
  return (void *)PacedSwap;
}

static void *PacedGetProcAddress(const unsigned char *name) {
  return Paced((const char *)name, g_realGetProcAddress(name));
}

void *dlsym(void *handle, const char *name) {
  DlsymFunction real = RealDlsym();
  void *found = real ? real(handle, name) : NULL;
  if (found && strcmp(name, "glXGetProcAddressARB") == 0) {
    g_realGetProcAddress = (GetProcAddressFunction)found;
    return (void *)PacedGetProcAddress;
  }
  return Paced(name, found);
}
