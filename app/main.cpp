/*
 * Runs the application and returns its result as exit code.
 */
#include "app/demarrer.hpp"

int main() { return vrix::main::demarrer(); }
