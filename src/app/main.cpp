/*
 * Passes the platform's command-line arguments to runMain and returns its exit code.
 */
#include <string>
#include <vector>

#include "app/app.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    return vd::runMain(vd::platform::commandLine(argc, argv));
}
