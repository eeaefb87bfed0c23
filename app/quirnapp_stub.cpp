/*
 * Provides a RunServerMode that starts nothing and returns failure status 1.
 */
#include "app/quirnapp.h"
int RunServerMode() { return 1; }
