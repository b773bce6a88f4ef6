#include "diagnostics.h"
#include "drivers.h"

// The reading modes arrive with the reading driver.
void run_list(run_settings *) { fail_message(1, 0, "List mode (-t) is not available in this build yet"); }

void run_extract(run_settings *) { fail_message(1, 0, "Extract mode (-x) is not available in this build yet"); }
