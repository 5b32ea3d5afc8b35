/*
 * Hands the command line to the application and returns its exit status.
 */
#include "app.h"

int main(int argc, char** argv) { return qm::app::run(argc, argv); }
