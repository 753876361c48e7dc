/*
 * A value list of fixed capacity; all behaviour comes from `ValList`.
 */
#include <nalto/SystemVals.h>

SystemVals::SystemVals() : ValList(kCapacity) {}

SystemVals::~SystemVals() = default;
