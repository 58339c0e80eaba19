// gev's executable: the program's main, started the DOS way.
#include "driver/main_sequence.h"
#include "platform/dos.h"

int main(int argc, char** argv) {
    return dos::start(argc, argv, gev_main);
}
