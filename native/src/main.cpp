/*
 * Program entry: control passes straight to run(), which never returns.
 */
#include "app_main.h"

int main() {
    run();
}
