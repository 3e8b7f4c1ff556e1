/*
 * Hands control to velk::run and exits with status zero once it returns.
 */
#include "lib.hpp"

int main() { velk::run(); }
