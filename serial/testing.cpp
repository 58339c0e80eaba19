// The link's process-wide data put back to its start values, for tests.
#include "serial/testing.h"

void serial_reset_for_tests() {
    reset_ticks_for_tests();
    reset_link_for_tests();
    reset_queues_for_tests();
}
