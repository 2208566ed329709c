#include "run/update.h"

int main(int argc, char** argv) {
    return UPDATE_Main(argc, argv);
}
