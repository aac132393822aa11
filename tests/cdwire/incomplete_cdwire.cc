// A libcdwire.so that lacks most entry points, for the binding test.
#include "bridges/cdwire/cdwire.h"

extern "C" int32_t CIMDSetDebugMode(int32_t flag) { return flag; }
