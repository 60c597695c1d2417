// The process entry: one process serves one client connection.
#include "session/startup.h"

int main(int argc, char** argv) {
    return session::start(argc, argv);
}
