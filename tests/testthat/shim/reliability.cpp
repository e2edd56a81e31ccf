// Test shim: the depth of R's protection stack.
//
// R keeps the top of its pointer-protection stack in R_PPStackTop, a variable
// that libR exports but no header declares. The tests read it, looked up at
// run time so that the shim still loads where it is not exported, to see
// that a native entry leaves the stack as it found it, after a normal return
// and after an error raised inside it.
#include "lormet.h"

#include <dlfcn.h>

extern "C" SEXP shim_protect_depth(void)
{
    const int *top = static_cast<const int *>(dlsym(RTLD_DEFAULT, "R_PPStackTop"));
    return Rf_ScalarInteger(top ? *top : NA_INTEGER);
}
