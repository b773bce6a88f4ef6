// The queue of -C directories: later ones are joined to earlier ones, and the
// drivers enter the result before they touch an operand's file.
#ifndef FENNOX_DIRECTORY_QUEUE_H
#define FENNOX_DIRECTORY_QUEUE_H

#include "settings.h"

void queue_directory(run_settings *settings, const char *directory);
// Changes into the queued directory, if any, and empties the queue.
void enter_queued_directory(run_settings *settings);
// 0, or -1 with errno; names too long for the plain call are retried in
// their long form.
int change_directory_long(const char *path);

#endif
