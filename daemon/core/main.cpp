/*
 * The process entry point hands control to morvaneMain and exits with its result.
 */
#include "MorvaneMain.h"

int main() { return morvaneMain(); }
