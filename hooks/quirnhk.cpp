// Change-notification side of the hook library (exports 1-5).
#include "hooks/quirnhk.h"

QUIRNHK_EXPORT void QX_SetHooksProps(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
QUIRNHK_EXPORT int QX_InputHook(uint32_t, void*) { return 0; }
QUIRNHK_EXPORT void QX_SendMsgHook(uint32_t, void*) {}
QUIRNHK_EXPORT void QX_SetHMQ(uint32_t) {}
QUIRNHK_EXPORT void QX_UnSetHMQ(void) {}
