// The shared object that every host loads. The engine lives in the module libraries linked in
// whole; this file only gives the object a version symbol that tools can read.
extern "C" const char* nv_ingest_version() { return "0.1.0"; }
