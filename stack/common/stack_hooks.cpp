/*
 * Answers three hook calls with constants, ignoring the handle argument.
 */
#include "stack/common/stack_hooks.h"

int dmConnectionOpenedHook(uint16_t handle)
{
    return 1;
}

int dmParkExitHook()
{
    return 0;
}

int dmParkExitCheckHook()
{
    return 0;
}
