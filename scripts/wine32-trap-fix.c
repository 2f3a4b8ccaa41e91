/* Preloaded into the emulated 32-bit Wine processes of the test runner.
 *
 * qemu's i386 user-mode emulation leaves the trap number of the signal frame at -1.
 * Wine's fault handlers decide by that number what happened, so every page fault then
 * became "unexpected trap -1" and an illegal-instruction exception: guard pages, write
 * watches and access violations all went wrong. This library puts its own handler in
 * front of each fault handler that Wine installs and fills in the trap number that the
 * signal and its code imply, before Wine's handler reads it.
 *
 * Built with -m32 -nostdlib and no system headers (the machine has no 32-bit C library
 * headers): the few types needed are spelled out for i386 Linux. The same file built for
 * x86_64 (-DNO_OP) does nothing, so that LD_PRELOAD with $LIB stays quiet in the native
 * 64-bit processes. */
#ifndef NO_OP

typedef unsigned int size_t;

enum { kSigIll = 4, kSigTrap = 5, kSigBus = 7, kSigFpe = 8, kSigSegv = 11, kSignals = 65 };
enum { kSaSiginfo = 4 };
enum { kSegvMapErr = 1, kSegvAccErr = 2, kFpeIntDiv = 1, kFpeIntOvf = 2, kTrapTrace = 2 };
/* x86 exception vectors, as Wine's TRAP_x86_* names them. */
enum {
  kDivide = 0,
  kTraceTrap = 1,
  kBreakpoint = 3,
  kOverflow = 4,
  kInvalidOpcode = 6,
  kProtection = 13,
  kPageFault = 14,
  kFpuError = 16
};
/* i386 ucontext_t: flags, link, 12 bytes of stack_t, then gregs[]; REG_TRAPNO is gregs[12]. */
enum { kTrapNumberOffset = 4 + 4 + 12 + 12 * 4 };

struct SigInfo {
  int signo, error, code;
};
typedef void (*Handler)(int, struct SigInfo *, void *);
/* glibc's struct sigaction on i386: the handler comes first. */
struct SigAction {
  Handler handler;
};

extern void *dlsym(void *, const char *);
#define RTLD_NEXT ((void *)-1l)

static Handler g_wineHandlers[kSignals];
static int (*g_realSigaction)(int, const struct SigAction *, struct SigAction *);

static int TrapNumber(int signal, int code) {
  switch (signal) {
    case kSigSegv:
      return code == kSegvMapErr || code == kSegvAccErr ? kPageFault : kProtection;
    case kSigBus:
      return kProtection;
    case kSigIll:
      return kInvalidOpcode;
    case kSigFpe:
      return code == kFpeIntDiv ? kDivide : code == kFpeIntOvf ? kOverflow : kFpuError;
    case kSigTrap:
      return code == kTrapTrace ? kTraceTrap : kBreakpoint;
  }
  return -1;
}

static void FillTrapNumber(int signal, struct SigInfo *info, void *context) {
  int *trap = (int *)((char *)context + kTrapNumberOffset);
  if (*trap == -1) *trap = TrapNumber(signal, info ? info->code : 0);
  g_wineHandlers[signal](signal, info, context);
}

static int Wrapped(int signal) {
  return signal == kSigSegv || signal == kSigBus || signal == kSigIll || signal == kSigFpe ||
         signal == kSigTrap;
}

int sigaction(int signal, const struct SigAction *action, struct SigAction *old) {
  if (!g_realSigaction)
    g_realSigaction =
        (int (*)(int, const struct SigAction *, struct SigAction *))dlsym(RTLD_NEXT, "sigaction");
  if (!Wrapped(signal) || !action) return g_realSigaction(signal, action, old);
  /* Copy the caller's structure (handler, mask, flags, restorer) and swap the handler. */
  char copy[140];
  for (size_t i = 0; i < sizeof copy; ++i) copy[i] = ((const char *)action)[i];
  struct SigAction *ours = (struct SigAction *)copy;
  int flags = *(int *)(copy + 4 + 128);
  Handler previous = g_wineHandlers[signal];
  if (flags & kSaSiginfo) {
    g_wineHandlers[signal] = action->handler;
    ours->handler = FillTrapNumber;
  }
  int result = g_realSigaction(signal, ours, old);
  if (old && old->handler == FillTrapNumber) old->handler = previous;
  return result;
}

#endif
