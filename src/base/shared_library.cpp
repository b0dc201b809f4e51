/*
 * Loads a system library at run time and looks up its functions by name, turning either failure
 * into a message for the user.
 */
#include <dlfcn.h>

#include "base/base.h"

namespace velquin {

Result<SharedLibrary> SharedLibrary::open(const std::string& soname) {
  // RTLD_NOW makes unresolved symbols fail here, not at a later call.
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = dlerror();
    return fail(fmt::format("the system library {} could not be loaded ({}); install it and try again", soname,
                            why ? why : "not found"));
  }
  return SharedLibrary(handle, soname);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  dlerror();
  void* found = dlsym(handle_, name);
  if (!found)
    return fail(fmt::format("the system library {} has no {}; it is older than this program needs", soname_, name));
  return found;
}

}  // namespace velquin
