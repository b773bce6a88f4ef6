#include "diagnostics.h"
#include "drivers.h"

// The writing modes arrive with the writing driver.
void run_create(run_settings *) { fail_message(1, 0, "Create mode (-c) is not available in this build yet"); }

void run_append(run_settings *) { fail_message(1, 0, "Append mode (-r) is not available in this build yet"); }

void run_update(run_settings *) { fail_message(1, 0, "Update mode (-u) is not available in this build yet"); }
