// The shared object that every host loads. The engine lives in the module libraries linked in
// whole; this file only gives the object a version function that tools and hosts can call.
#include "nv_ingest.h"
#include "nv_version.h"

extern "C" const char* nv_ingest_version(void) { return NV_INGEST_VERSION; }
