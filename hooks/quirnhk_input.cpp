// Input-injection side of the hook library (exports 6 and 7).
#include "hooks/quirnhk.h"

QUIRNHK_EXPORT uint32_t QX_mouse_event(uint32_t, uint32_t, int32_t, int32_t) { return 0; }
QUIRNHK_EXPORT uint32_t QX_keyb_event(uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
