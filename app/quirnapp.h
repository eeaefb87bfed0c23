// Server mode: start-up, the main message loop and the orderly shutdown.
#pragma once

// Runs QUIRN as the serving copy; returns the process exit status.
int RunServerMode();
