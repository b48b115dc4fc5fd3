#include "lib.h"

int main() {
    run();
}
