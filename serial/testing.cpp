#include "serial/testing.h"

void serial_reset_for_tests() {
    reset_ticks_for_tests();
    reset_link_for_tests();
    reset_queues_for_tests();
}
