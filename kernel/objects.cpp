// The kernel's drawing-object calls: they create and delete the objects of
// the drawing surface (platform/gdi.cpp builds them) and account for them
// like allocations, so that each counts as live at the line that made it
// until it is deleted, and so that the allocation fault reaches them too.
// A delete of an object the kernel did not hand out, or through the wrong
// call (a context to kernDeleteObject), does nothing.
#include <strings.h>

#include "gdi.h"
#include "kern_internal.h"
#include "kernel.h"

using pellkern::Held;

namespace {

// Accounts a freshly made object, or deletes it again when that fails.
template <class Delete>
void* account(void* object, Held kind, const char* file, int32_t line, Delete del) {
  if (!object) return nullptr;
  if (!pellkern::track(object, kind, 0, file, line)) {
    del(object);
    return nullptr;
  }
  return object;
}

}  // namespace

extern "C" {

KernObject kernCreateBitmap(int32_t width, int32_t height, int32_t planes, int32_t bitsPerPixel,
                            const void* bits, const char* file, int32_t line) {
  if (pellkern::allocationFails()) return nullptr;
  // Only monochrome bitmaps without initial bits are drawn on here.
  if (planes != 1 || bitsPerPixel != 1 || bits) return nullptr;
  return account(pellgdi::createMonoBitmap(width, height), Held::Object, file, line,
                 pellgdi::deleteObject);
}

KernObject kernCreateFont(int32_t height, int32_t width, int32_t, int32_t, int32_t, int32_t,
                          int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                          const wchar_t*, const char* file, int32_t line) {
  // Every font is the built-in fixed-pitch face at the asked cell; the
  // other members of the logical font change nothing.
  if (pellkern::allocationFails()) return nullptr;
  return account(pellgdi::createFixedFont(height, width), Held::Object, file, line,
                 pellgdi::deleteObject);
}

KernContext kernCreateDC(const char* driver, const char*, const char*, const void*,
                         const char* file, int32_t line) {
  if (pellkern::allocationFails()) return nullptr;
  if (!driver || strcasecmp(driver, "DISPLAY") != 0) return nullptr;
  return account(pellgdi::createScreenContext(), Held::Context, file, line, pellgdi::deleteContext);
}

KernContext kernCreateCompatibleDC(KernContext context, const char* file, int32_t line) {
  if (pellkern::allocationFails()) return nullptr;
  return account(pellgdi::createMemoryContext(context), Held::Context, file, line,
                 pellgdi::deleteContext);
}

void kernDeleteDC(KernContext context, const char*, int32_t) {
  if (pellkern::untrack(context, Held::Context)) pellgdi::deleteContext(context);
}

void kernDeleteObject(KernObject object, const char*, int32_t) {
  if (pellkern::untrack(object, Held::Object)) pellgdi::deleteObject(object);
}

}  // extern "C"
